#pragma once
// A client of The Update Framework (TUF 1.0): from a trusted root document and a local
// store of the last verified metadata, it refreshes root, timestamp, snapshot and
// targets metadata from a repository over HTTPS, checking signatures and thresholds,
// versions, expiry, lengths and hashes, and then reads targets that the verified
// targets metadata lists. Top-level targets only. Synchronous: callers run it on a
// blocking pool.
//
// Errors are the codes "tuf_fetch_failed", "tuf_too_large", "tuf_length_mismatch",
// "tuf_hash_mismatch", "tuf_malformed", "tuf_signature_threshold",
// "tuf_version_mismatch", "tuf_rollback", "tuf_expired", "tuf_target_missing" and
// "tuf_store_failed".

#include "velto/common/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto::tuf {

struct Settings {
  // Base URLs, each "https://" ... "/"; metadata file names and target paths are appended.
  std::string metadata_base_url;
  std::string targets_base_url;
  // The trusted root document's bytes (version 1 or any later root the caller trusts).
  std::string trusted_root;
  // The local store: a folder that exists; the client keeps its metadata and the latest
  // known time there, written whole, and locks it for the length of a load.
  std::filesystem::path store;
  // The CA bundle the repository's certificate is checked against.
  std::string ca_file;
  // Size limits in bytes: root and timestamp always, snapshot and targets when the
  // metadata above does not list their length.
  std::size_t root_max_bytes = 16384;
  std::size_t timestamp_max_bytes = 16384;
  std::size_t snapshot_max_bytes = 16384;
  std::size_t targets_max_bytes = 32768;
  // New root versions followed in one load.
  int max_root_rotations = 32;
  // Per request; one try each.
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds connect_timeout{5000};
  // Wall clock for expiry; unset means the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// A target as the verified targets metadata lists it.
struct TargetInfo {
  std::uint64_t length = 0;
  std::string sha256_hex;                 // 64 lower-case hex digits
  std::optional<std::string> sha512_hex;  // when listed
};

// The verified state of one load.
class Repository {
 public:
  // Runs the client workflow once against the repository, from the store's last state.
  static Result<Repository> load(const Settings& settings);

  // The target of that name in the verified targets metadata, or nothing.
  std::optional<TargetInfo> find_target(std::string_view name) const;

  // Fetches the target (from the targets base + sha256 hex + "." + name) and returns its
  // bytes once their length and hashes match; "tuf_target_missing" when it is not listed.
  Result<std::string> read_target(std::string_view name) const;

  struct State;

 private:
  explicit Repository(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// The target-name rule: no control character, no "\", no leading or trailing "/", no
// empty, "." or ".." part, and not empty.
bool is_valid_target_name(std::string_view name);

// Canonical JSON bytes of a value: object keys in byte order, no white space, strings
// with only '"' and '\' escaped, integers only.
std::string encode_canonical(const nlohmann::json& value);

// Initialises libcurl once; call before other threads start.
void global_init();

}  // namespace velto::tuf
