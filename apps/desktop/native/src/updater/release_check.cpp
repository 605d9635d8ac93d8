// unity: own
#include "updater/release_check.h"

#include "updater/release_document.h"
#include "updater/system_paths.h"

#include "velto/tuf/client.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

namespace velto::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalid = "update_invalid";
constexpr const char* kUnavailable = "update_unavailable";

// A symbolic link on the store's path would let another program decide where the
// verified metadata lives: every existing entry from the store up to "/" must be no link.
bool linked_on_path(const fs::path& store) {
  std::error_code ec;
  fs::path p = fs::absolute(store, ec);
  if (ec) p = store;
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return false;
    p = std::move(parent);
  }
}

// Creates the store and restricts it to its owner, without following a link at its
// own name.
Status prepare_store(const fs::path& store) {
  std::error_code ec;
  fs::create_directories(store, ec);
  if (ec) return fail(kUnavailable);
  int fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(kUnavailable);
  const int rc = ::fchmod(fd, 0700);
  ::close(fd);
  if (rc != 0) return fail(kUnavailable);
  return {};
}

// host[:port]: a DNS name or IPv4 address, and a port of 1 to 65535.
bool valid_authority(std::string_view authority) {
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port[0] == '0') return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
  }
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-' || host.back() == '-') {
    return false;
  }
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return host.find("..") == std::string_view::npos;
}

}  // namespace

Result<std::optional<Descriptor>> fetch_verified_release(const fs::path& store, std::string_view running_version) {
  if (linked_on_path(store)) return fail(kInvalid);
  VELTO_TRY(prepare_store(store));

  const SystemPaths& paths = system_paths();
  if (!valid_authority(paths.update_host)) return fail(kInvalid);
  const std::string base = "https://" + paths.update_host + "/downloads/tuf/linux/";

  tuf::Settings settings;
  settings.metadata_base_url = base + "metadata/";
  settings.targets_base_url = base + "targets/";
  settings.trusted_root = paths.root_document;
  settings.store = store;
  settings.ca_file = paths.ca_file;
  // The updater's own limits, whatever the client's defaults become.
  settings.root_max_bytes = 16384;
  settings.timestamp_max_bytes = 16384;
  settings.snapshot_max_bytes = 16384;
  settings.targets_max_bytes = 32768;
  settings.max_root_rotations = 32;
  settings.request_timeout = std::chrono::seconds(15);
  settings.connect_timeout = std::chrono::seconds(5);
  // Every failure of the repository, the network's included, is one answer: the release
  // cannot be believed.
  auto repository = tuf::Repository::load(settings);
  if (!repository) return fail(kInvalid);

  auto listed = repository->find_target("release.json");
  if (!listed || listed->length > kMaxReleaseDocumentBytes) return fail(kInvalid);
  auto bytes = repository->read_target("release.json");
  if (!bytes) return fail(kInvalid);

  auto document = read_release_document(*bytes);
  if (!document) return fail(kInvalid);
  const tuf::Repository& verified = *repository;
  auto targets = [&verified](std::string_view name) -> std::optional<TargetFacts> {
    if (!tuf::is_valid_target_name(name)) return std::nullopt;
    auto target = verified.find_target(name);
    if (!target) return std::nullopt;
    return TargetFacts{target->length, target->sha256_hex};
  };
  VELTO_TRY(check_release_files(*document, targets));
  return evaluate_release_descriptor(document->descriptor, running_version, kReleasePlatform);
}

}  // namespace velto::updater
