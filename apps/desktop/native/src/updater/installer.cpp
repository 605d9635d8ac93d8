// unity: own
#include "updater/installer.h"

#include "updater/child_process.h"
#include "updater/preconditions.h"
#include "updater/release_check.h"
#include "updater/system_paths.h"

#include "velto/common/encoding.h"
#include "velto/common/thread.h"
#include "velto/common/uuid.h"
#include "velto/platform/fd.h"

#include "velto/crypto/sha256.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr const char* kInvalid = "update_invalid";
constexpr std::size_t kBlock = 64 * 1024;

// Runs "id -u" and tells whether it reported user id 0; nothing when it cannot start.
std::optional<bool> reports_root() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd out_read(pipe_fds[0]), out_write(pipe_fds[1]);
  ChildSpec check;
  check.program = system_paths().id;
  check.args = {"-u"};
  check.out = out_write.get();
  const pid_t pid = start_child(check);
  if (pid < 0) return std::nullopt;
  out_write.reset();
  // Only "0\n" counts; whatever comes beyond a few bytes is read and dropped, so the
  // child never blocks on a full pipe.
  std::string output;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 16) output.append(buf, static_cast<std::size_t>(n));
  }
  const int status = wait_child(pid);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && output == "0\n";
}

Result<std::optional<Descriptor>> verify_release_again(const fs::path& store) {
  // The repository check runs to its end on a thread of its own.
  auto worker = spawn_joinable("velto-update-verify", [store] {
    return fetch_verified_release(store, system_paths().own_version);
  });
  if (!worker) return fail(kInvalid);
  auto release = worker->join();
  if (!release && release.error() == kJoinFailed) return fail(kInvalid);
  return release;
}

// Opens the package without following a final link and without waiting on a FIFO or
// a device, and keeps it only when it is a regular file; then reads block normally.
Result<UniqueFd> open_package(const std::string& path, struct stat& st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(kInvalid);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kInvalid);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(kInvalid);
  return fd;
}

// Reads up to `size` bytes, retrying after a signal; -1 on an error.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The copy's SHA-256 from its start, when it holds exactly `size` bytes.
std::optional<std::string> sha256_of(int fd, std::uint64_t size) {
  crypto::Sha256 sha;
  std::vector<std::uint8_t> buf(kBlock);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_some(fd, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) return std::nullopt;
    sha.update({buf.data(), static_cast<std::size_t>(n)});
  }
  if (total != size) return std::nullopt;
  return sha.hex_digest();
}

Status run_apt_get(const fs::path& copy) {
  ChildSpec install;
  install.program = system_paths().apt_get;
  install.args = {"install", "-y", copy.string()};
  install.environment = apt_get_environment();
  const pid_t pid = start_child(install);
  if (pid < 0) return fail("update_install_failed");
  const int status = wait_child(pid);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("update_install_failed");
  return {};
}

Status install_package(const std::string& package_path) {
  const SystemPaths& paths = system_paths();
  VELTO_TRY(check_installed_package());
  if (!ensure_root_owned_dir(paths.root_store)) return fail(kInvalid);
  auto verified = verify_release_again(paths.root_store);
  if (!verified) return std::move(verified).failure();
  if (!*verified) return fail("update_expired");
  const Descriptor& release = **verified;

  const std::string name = fs::path(package_path).filename().string();
  if (!package_path.starts_with('/') || !is_valid_utf8(name) || name != release.name) return fail(kInvalid);
  struct stat st {};
  auto package = open_package(package_path, st);
  if (!package) return std::move(package).failure();

  const char* uid_text = std::getenv("PKEXEC_UID");
  const auto uid = uid_text == nullptr ? std::nullopt : parse_uid(uid_text);
  if (!uid) return fail(kInvalid);
  // Only what the open file says counts: its folders are the user's to change.
  if (st.st_nlink != 1 || st.st_uid != *uid || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) != release.size) {
    return fail(kInvalid);
  }

  if (!ensure_root_owned_dir(paths.package_cache)) return fail(kInvalid);
  const fs::path attempt = fs::path(paths.package_cache) / Uuid::random_v4().to_string();
  if (::mkdir(attempt.c_str(), 0700) != 0) return fail(kInvalid);
  const fs::path copy = attempt / release.name;
  Status outcome = copy_and_install_package(copy, package->get(), release);
  // Whatever came of it: the copy and its folder go, the package file is closed.
  (void)::unlink(copy.c_str());
  (void)::rmdir(attempt.c_str());
  package->reset();
  return outcome;
}

}  // namespace

std::vector<std::string> apt_get_environment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"};
}

Status ensure_root_owned_dir(const fs::path& dir) {
  const std::string& text = dir.native();
  if (!text.starts_with('/')) return fail(kInvalid);
  fs::path at = "/";
  bool first = true;
  for (const auto& part : dir) {
    if (first) {  // the root folder itself
      first = false;
    } else if (part.empty()) {
      continue;  // a trailing "/"
    } else {
      at /= part;
    }
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 && ::mkdir(at.c_str(), 0700) != 0) return fail(kInvalid);
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0) {
      return fail(kInvalid);
    }
  }
  return {};
}

Status copy_and_install_package(const fs::path& copy, int package_fd, const Descriptor& release) {
  UniqueFd out(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(kInvalid);
  std::vector<std::uint8_t> buf(kBlock);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = read_some(package_fd, buf.data(), buf.size());
    if (n < 0) return fail(kInvalid);
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    if (copied > release.size) return fail(kInvalid);
    if (!platform::write_all(out.get(), std::span(buf.data(), static_cast<std::size_t>(n)))) return fail(kInvalid);
  }
  while (::fsync(out.get()) != 0) {
    if (errno != EINTR) return fail(kInvalid);
  }
  struct stat st {};
  if (::lseek(out.get(), 0, SEEK_SET) != 0 || ::fstat(out.get(), &st) != 0 || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) != release.size) {
    return fail(kInvalid);
  }
  const auto digest = sha256_of(out.get(), release.size);
  if (!digest || *digest != release.sha256) return fail(kInvalid);
  if (!out.reset()) return fail(kInvalid);
  return run_apt_get(copy);
}

Status install_verified_update(const std::vector<std::string>& args) {
  if (args.size() != 3) return fail(kInvalid);
  const auto root = reports_root();
  if (!root) return fail(kInvalid);
  if (!*root) return fail("update_permission_denied");
  return install_package(args[2]);
}

}  // namespace velto::updater
