#include "velto/tuf/client.h"

#include "http.h"
#include "velto/common/encoding.h"
#include "velto/platform/atomic_file.h"
#include "velto/platform/fd.h"
#include "velto/tuf/metadata.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace velto::tuf {

using detail::Metadata;
using detail::Root;

struct Repository::State {
  Settings settings;
  std::map<std::string, TargetInfo, std::less<>> targets;
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr const char* kTimestampFile = "timestamp.json";
constexpr const char* kSnapshotFile = "snapshot.json";
constexpr const char* kTargetsFile = "targets.json";
constexpr const char* kTimeFile = "latest-known-time";

// OpenSSL: several times faster than libsodium's SHA-2 on this hardware, which counts
// for large targets.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  return hex_encode(std::span<const std::uint8_t>(out, n));
}

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string sha512_hex(std::string_view data) { return digest_hex(EVP_sha512(), data); }

bool is_lower_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Percent-encodes a path below a base URL, keeping its "/" separators.
std::string url_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> read_store_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// The length and hashes a listing names for a file.
struct Listed {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> length;
  std::optional<std::string> sha256;
  std::optional<std::string> sha512;
};

Result<Listed> read_listed(const nlohmann::json& entry, bool needs_version) {
  if (!entry.is_object()) return fail("tuf_malformed");
  Listed l;
  if (needs_version) {
    const auto v = entry.find("version");
    if (v == entry.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() < 1) return fail("tuf_malformed");
    l.version = v->get<std::uint64_t>();
  }
  if (const auto len = entry.find("length"); len != entry.end()) {
    if (!len->is_number_unsigned()) return fail("tuf_malformed");
    l.length = len->get<std::uint64_t>();
  }
  if (const auto hashes = entry.find("hashes"); hashes != entry.end()) {
    if (!hashes->is_object() || hashes->empty()) return fail("tuf_malformed");
    for (const auto& [alg, value] : hashes->items()) {
      if (!value.is_string()) return fail("tuf_malformed");
      const auto& hex = value.get_ref<const std::string&>();
      if (alg == "sha256") {
        if (!is_lower_hex(hex, 64)) return fail("tuf_malformed");
        l.sha256 = hex;
      } else if (alg == "sha512") {
        if (!is_lower_hex(hex, 128)) return fail("tuf_malformed");
        l.sha512 = hex;
      }
    }
  }
  return l;
}

Status check_hashes(std::string_view data, const Listed& listed) {
  if (listed.sha256 && sha256_hex(data) != *listed.sha256) return fail("tuf_hash_mismatch");
  if (listed.sha512 && sha512_hex(data) != *listed.sha512) return fail("tuf_hash_mismatch");
  return {};
}

class Load {
 public:
  explicit Load(const Settings& s) : s_(s) {}

  Result<std::shared_ptr<Repository::State>> run();

 private:
  Clock::time_point clock() const { return s_.clock ? s_.clock() : Clock::now(); }

  http::Request request(std::string url, std::size_t max_bytes) const {
    http::Request r;
    r.url = std::move(url);
    r.ca_file = s_.ca_file;
    r.timeout = s_.request_timeout;
    r.connect_timeout = s_.connect_timeout;
    r.max_bytes = max_bytes;
    return r;
  }

  // A metadata file: exactly `listed.length` bytes when listed, else at most `cap`.
  Result<std::string> fetch_metadata(const std::string& name, std::size_t cap,
                                     const std::optional<std::uint64_t>& length) const {
    const std::size_t limit = length ? static_cast<std::size_t>(*length) : cap;
    auto response = http::get(request(s_.metadata_base_url + url_path(name), limit));
    if (response.over_limit) return fail(length ? "tuf_length_mismatch" : "tuf_too_large");
    if (!response.complete) return fail("tuf_fetch_failed");
    if (length && response.body.size() != *length) return fail("tuf_length_mismatch");
    return std::move(response.body);
  }

  Status store(const char* name, std::string_view bytes) const {
    // An unchanged file is not written again: each write waits for the disk twice.
    if (const auto old = read_store_file(s_.store / name); old && *old == bytes) return {};
    auto written = platform::write_file_atomic(s_.store / name, bytes);
    if (!written) return fail("tuf_store_failed");
    return {};
  }

  void drop(const char* name) const {
    std::error_code ec;
    fs::remove(s_.store / name, ec);
  }

  bool expired(const Metadata& m) const { return m.expires <= now_; }

  Status update_root();
  Status update_timestamp();
  Status update_snapshot();
  Status update_targets();

  // A stored document of `type` that still verifies under the current root, else
  // nothing (and the file is removed).
  std::optional<Metadata> stored(const char* name, std::string_view type, std::string_view role);

  const Settings& s_;
  std::chrono::sys_seconds now_;
  std::optional<Root> root_;
  std::optional<Metadata> timestamp_;
  std::optional<Metadata> snapshot_;
  std::optional<Metadata> targets_;
};

std::optional<Metadata> Load::stored(const char* name, std::string_view type, std::string_view role) {
  const auto bytes = read_store_file(s_.store / name);
  if (!bytes) return std::nullopt;
  auto m = detail::parse_metadata(*bytes, type);
  if (!m || !detail::verify_role(*root_, role, *m)) {
    drop(name);
    return std::nullopt;
  }
  return std::move(m).value();
}

Status Load::update_root() {
  auto builtin_meta = detail::parse_metadata(s_.trusted_root, "root");
  if (!builtin_meta) return builtin_meta.failure();
  VELTO_TRY_ASSIGN(auto builtin, detail::read_root(std::move(builtin_meta).value()));
  VELTO_TRY(detail::verify_role(builtin, "root", builtin.metadata));
  root_ = std::move(builtin);

  // Roots from earlier loads: checked again from the built-in one, not counted as new.
  // One that no longer follows ends the stored chain; the network then goes on from
  // the last good one.
  auto accept_next = [&](std::string_view bytes) -> Status {
    VELTO_TRY_ASSIGN(auto meta, detail::parse_metadata(bytes, "root"));
    VELTO_TRY_ASSIGN(auto next, detail::read_root(std::move(meta)));
    VELTO_TRY(detail::verify_role(*root_, "root", next.metadata));
    VELTO_TRY(detail::verify_role(next, "root", next.metadata));
    if (next.metadata.version != root_->metadata.version + 1) return fail("tuf_version_mismatch");
    root_ = std::move(next);
    return {};
  };
  while (true) {
    const auto name = std::to_string(root_->metadata.version + 1) + ".root.json";
    const auto bytes = read_store_file(s_.store / name);
    if (!bytes || !accept_next(*bytes)) break;
  }

  for (int i = 0; i < s_.max_root_rotations; ++i) {
    const auto name = std::to_string(root_->metadata.version + 1) + ".root.json";
    auto response = http::get(request(s_.metadata_base_url + name, s_.root_max_bytes));
    if (response.status == 403 || response.status == 404) break;
    if (response.over_limit) return fail("tuf_too_large");
    if (!response.complete) return fail("tuf_fetch_failed");
    VELTO_TRY(accept_next(response.body));
    VELTO_TRY(store(name.c_str(), response.body));
  }
  if (expired(root_->metadata)) return fail("tuf_expired");
  return {};
}

Status Load::update_timestamp() {
  const auto trusted = stored(kTimestampFile, "timestamp", "timestamp");
  VELTO_TRY_ASSIGN(auto bytes, fetch_metadata(kTimestampFile, s_.timestamp_max_bytes, std::nullopt));
  VELTO_TRY_ASSIGN(auto m, detail::parse_metadata(bytes, "timestamp"));
  VELTO_TRY(detail::verify_role(*root_, "timestamp", m));
  const auto& meta = m.signed_part().find("meta");
  if (meta == m.signed_part().end() || !meta->is_object() || !meta->contains("snapshot.json")) {
    return fail("tuf_malformed");
  }
  VELTO_TRY_ASSIGN(auto listed, read_listed(meta->at("snapshot.json"), true));
  if (trusted) {
    if (m.version < trusted->version) return fail("tuf_rollback");
    const auto& old_body = trusted->signed_part();
    const auto old_meta = old_body.find("meta");
    if (old_meta != old_body.end() && old_meta->is_object() && old_meta->contains("snapshot.json")) {
      auto old = read_listed(old_meta->at("snapshot.json"), true);
      if (old && listed.version < old->version) return fail("tuf_rollback");
    }
  }
  if (expired(m)) return fail("tuf_expired");
  VELTO_TRY(store(kTimestampFile, bytes));
  timestamp_ = std::move(m);
  return {};
}

Status Load::update_snapshot() {
  const auto trusted = stored(kSnapshotFile, "snapshot", "snapshot");
  const auto listed = read_listed(timestamp_->signed_part().at("meta").at("snapshot.json"), true).value();
  const auto name = std::to_string(listed.version) + ".snapshot.json";
  VELTO_TRY_ASSIGN(auto bytes, fetch_metadata(name, s_.snapshot_max_bytes, listed.length));
  VELTO_TRY(check_hashes(bytes, listed));
  VELTO_TRY_ASSIGN(auto m, detail::parse_metadata(bytes, "snapshot"));
  VELTO_TRY(detail::verify_role(*root_, "snapshot", m));
  if (m.version != listed.version) return fail("tuf_version_mismatch");
  const auto meta = m.signed_part().find("meta");
  if (meta == m.signed_part().end() || !meta->is_object()) return fail("tuf_malformed");
  for (const auto& [file, entry] : meta->items()) {
    VELTO_TRY(read_listed(entry, true));
  }
  // Compared with the trusted snapshot first: a listing that drops a file the trusted
  // one listed, "targets.json" included, is a rollback, not a malformed document.
  if (trusted) {
    const auto old_meta = trusted->signed_part().find("meta");
    if (old_meta != trusted->signed_part().end() && old_meta->is_object()) {
      for (const auto& [file, entry] : old_meta->items()) {
        const auto old = read_listed(entry, true);
        if (!old) continue;
        const auto now = meta->find(file);
        if (now == meta->end()) return fail("tuf_rollback");
        if (read_listed(*now, true).value().version < old->version) return fail("tuf_rollback");
      }
    }
  }
  if (!meta->contains("targets.json")) return fail("tuf_malformed");
  if (expired(m)) return fail("tuf_expired");
  VELTO_TRY(store(kSnapshotFile, bytes));
  snapshot_ = std::move(m);
  return {};
}

Status Load::update_targets() {
  const auto trusted = stored(kTargetsFile, "targets", "targets");
  const auto listed = read_listed(snapshot_->signed_part().at("meta").at("targets.json"), true).value();
  const auto name = std::to_string(listed.version) + ".targets.json";
  VELTO_TRY_ASSIGN(auto bytes, fetch_metadata(name, s_.targets_max_bytes, listed.length));
  VELTO_TRY(check_hashes(bytes, listed));
  VELTO_TRY_ASSIGN(auto m, detail::parse_metadata(bytes, "targets"));
  VELTO_TRY(detail::verify_role(*root_, "targets", m));
  if (m.version != listed.version) return fail("tuf_version_mismatch");
  if (trusted && m.version < trusted->version) return fail("tuf_rollback");
  const auto targets = m.signed_part().find("targets");
  if (targets == m.signed_part().end() || !targets->is_object()) return fail("tuf_malformed");
  for (const auto& [target, entry] : targets->items()) {
    VELTO_TRY_ASSIGN(auto l, read_listed(entry, false));
    if (!l.length || !l.sha256) return fail("tuf_malformed");
  }
  if (expired(m)) return fail("tuf_expired");
  VELTO_TRY(store(kTargetsFile, bytes));
  targets_ = std::move(m);
  return {};
}

Result<std::shared_ptr<Repository::State>> Load::run() {
  if (sodium_init() < 0) return fail("tuf_store_failed");
  const auto starts_https = [](const std::string& u) { return u.rfind("https://", 0) == 0 && u.back() == '/'; };
  if (!starts_https(s_.metadata_base_url) || !starts_https(s_.targets_base_url)) return fail("tuf_fetch_failed");

  // Two sessions of one user share a store: one load at a time.
  platform::UniqueFd dir(::open(s_.store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail("tuf_store_failed");
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("tuf_store_failed");
  }

  now_ = std::chrono::floor<std::chrono::seconds>(clock());
  if (const auto text = read_store_file(s_.store / kTimeFile)) {
    if (const auto latest = detail::parse_time(*text); latest && *latest > now_) now_ = *latest;
  }

  VELTO_TRY(update_root());
  VELTO_TRY(update_timestamp());
  VELTO_TRY(update_snapshot());
  VELTO_TRY(update_targets());
  VELTO_TRY(store(kTimeFile, detail::format_time(now_)));

  auto state = std::make_shared<Repository::State>();
  state->settings = s_;
  for (const auto& [name, entry] : targets_->signed_part().at("targets").items()) {
    if (!is_valid_target_name(name)) continue;
    const auto l = read_listed(entry, false).value();
    TargetInfo info;
    info.length = *l.length;
    info.sha256_hex = *l.sha256;
    info.sha512_hex = l.sha512;
    state->targets.emplace(name, std::move(info));
  }
  return state;
}

}  // namespace

void global_init() {
  http::global_init();
  if (sodium_init() < 0) std::abort();
}

Result<Repository> Repository::load(const Settings& settings) {
  Load load(settings);
  VELTO_TRY_ASSIGN(auto state, load.run());
  return Repository(std::move(state));
}

std::optional<TargetInfo> Repository::find_target(std::string_view name) const {
  if (!is_valid_target_name(name)) return std::nullopt;
  const auto it = state_->targets.find(name);
  if (it == state_->targets.end()) return std::nullopt;
  return it->second;
}

Result<std::string> Repository::read_target(std::string_view name) const {
  const auto info = find_target(name);
  if (!info) return fail("tuf_target_missing");
  // Consistent snapshots: folder + sha256 hex + "." + file name.
  const auto slash = name.rfind('/');
  const std::string folder(slash == std::string_view::npos ? "" : name.substr(0, slash + 1));
  const std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  const auto& s = state_->settings;
  http::Request r;
  r.url = s.targets_base_url + url_path(folder + info->sha256_hex + "." + base);
  r.ca_file = s.ca_file;
  r.timeout = s.request_timeout;
  r.connect_timeout = s.connect_timeout;
  r.max_bytes = static_cast<std::size_t>(info->length);
  auto response = http::get(r);
  if (response.over_limit) return fail("tuf_length_mismatch");
  if (!response.complete) return fail("tuf_fetch_failed");
  if (response.body.size() != info->length) return fail("tuf_length_mismatch");
  if (sha256_hex(response.body) != info->sha256_hex) return fail("tuf_hash_mismatch");
  if (info->sha512_hex && sha512_hex(response.body) != *info->sha512_hex) return fail("tuf_hash_mismatch");
  return std::move(response.body);
}

}  // namespace velto::tuf
