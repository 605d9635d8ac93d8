#pragma once
// This installation's device identity: a random device id, the display name it was
// created with, the platform and an Ed25519 key pair, kept in "identity.json" in the
// data directory. Created once, then only read; the secret key never leaves here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velto/common/mutex.h"
#include "velto/common/result.h"
#include "velto/common/secret.h"
#include "velto/common/uuid.h"

namespace velto::identity {

struct DeviceIdentity {
  Uuid device_id;
  std::string display_name;
  std::string platform;
  SecretArray<32> seed;
  std::array<std::uint8_t, 32> public_key{};
};

// What callers get: never the secret key.
struct PublicIdentity {
  std::string device_id;  // 36 lower-case hyphenated characters
  std::string display_name;
  std::string platform;
  std::string public_key_hex;

  // {"device_id", "display_name", "platform", "public_key_hex"} in that order.
  nlohmann::ordered_json to_json() const;
};

using IdentitySlot = PoisonMutex<std::optional<DeviceIdentity>>;

// Answers the identity in the slot, else loads "identity.json" from `data_dir`, else
// (only when the file does not exist) creates it with `device_name`. Errors are texts:
// "io error: ...", "serialization error: ...", "crypto error: ...", and
// "poisoned lock: another task failed inside".
Result<PublicIdentity> load_or_create_device_identity(IdentitySlot& slot, std::string_view device_name,
                                                      const std::filesystem::path& data_dir);
// The same in the user's data directory.
Result<PublicIdentity> load_or_create_device_identity(IdentitySlot& slot, std::string_view device_name);

// The file's layout: indented JSON, members in declared order, no final newline.
std::string persisted_identity_text(std::string_view device_id, std::string_view display_name,
                                    std::string_view platform, std::string_view private_key_hex);

// The machine's host name from /proc/sys/kernel/hostname, trimmed; nothing when it is
// unreadable, not UTF-8 or empty.
std::optional<std::string> device_display_name(const std::filesystem::path& hostname_file =
                                                   "/proc/sys/kernel/hostname");

}  // namespace velto::identity
