#pragma once
// This device's long-term key for the peer channel and the keys of the devices it has
// met, kept in the private record "peer-trust-v1". A device seen once is recognised by
// its key later; one that turns up with another key is refused.
//
// No lock of its own: the owner serialises every call. Every change is written to disk
// before it is applied in memory.
//
// Errors: "peer_store_invalid", "peer_key_unavailable", "peer_store_unavailable",
// "peer_store_full", "peer_key_changed", and "private_record_unavailable" from the
// record reader and writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/result.h"
#include "velto/common/secret.h"
#include "velto/common/uuid.h"
#include "velto/crypto/noise.h"

namespace velto::crypto {

inline constexpr const char kTrustStoreFolder[] = "peer-security";
inline constexpr const char kTrustStoreName[] = "peer-trust-v1";
inline constexpr std::size_t kMaxPins = 128;
inline constexpr std::size_t kMaxPinName = 256;

struct PeerPin {
  Uuid id;
  std::string name;
  std::string public_key;  // 64 hex digits, kept exactly as read or written
  std::int64_t trusted_at = 0;
};

class PeerTrustStore {
 public:
  // The store in `dir`: read when the record exists, else created with a fresh key and
  // saved; a store that cannot be saved is not kept.
  static Result<PeerTrustStore> load_or_create(const std::filesystem::path& dir);
  // The record's text, checked by every rule of the file format.
  static Result<PeerTrustStore> parse(const std::filesystem::path& dir, std::span<const std::uint8_t> text);

  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::vector<PeerPin> pins() const { return pins_; }
  const SecretArray<noise::kKeyLen>& private_key() const noexcept { return private_key_; }
  bool require_first_use_code() const noexcept { return require_first_use_code_; }
  std::string public_key_hex() const;

  // The key pinned for `id`, if any.
  Result<std::optional<noise::PublicKey>> find_pin(const Uuid& id) const;
  // Writes the file with the store's key and flag and `pins`; the store's own pins stay.
  Status save(const std::vector<PeerPin>& pins) const;
  Status set_require_first_use_code(bool value);
  Status forget(const Uuid& id);
  // Trust on first use: pins `key` for `id` unless it is pinned already with that key.
  Status pin(const Uuid& id, std::string_view name, const noise::PublicKey& key, std::int64_t now_unix);

  // The compact JSON text of the file with `pins`; the caller wipes it.
  Result<std::string> serialise(const std::vector<PeerPin>& pins) const;

 private:
  PeerTrustStore() = default;
  std::filesystem::path dir_;
  std::vector<PeerPin> pins_;
  SecretArray<noise::kKeyLen> private_key_;
  bool require_first_use_code_ = false;
};

}  // namespace velto::crypto
