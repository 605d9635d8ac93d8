#include "velto/platform/file_helpers.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velto::platform {
namespace {

constexpr const char* kBlocked = "file_security_blocked";

bool has_nul(const std::filesystem::path& p) {
  return p.native().find('\0') != std::string::npos;
}

}  // namespace

Result<void, std::error_code> exchange_paths(const std::filesystem::path& a,
                                             const std::filesystem::path& b) {
  if (has_nul(a) || has_nul(b)) return fail(std::make_error_code(std::errc::invalid_argument));
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return fail(std::error_code(errno, std::generic_category()));
  }
  return {};
}

Status harden_received_file(const std::filesystem::path& path) {
  if (has_nul(path)) return fail(kBlocked);
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return fail(kBlocked);

  // Non-blocking and without a controlling terminal, so whatever may be swapped in
  // before the open (a FIFO, a device) cannot hang or take over the process; the
  // descriptor is then checked to be the very file looked at above.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  bool by_path_descriptor = false;
  if (fd < 0 && errno == EACCES) {
    // A file its owner may not read (mode 0100, 0000) is still the owner's to change:
    // hold it by a path-only descriptor, which opens nothing, and change it through
    // the descriptor's entry in /proc, which names that very file.
    fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    by_path_descriptor = true;
  }
  if (fd < 0) return fail(kBlocked);

  struct stat opened {};
  bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  const mode_t mode = (opened.st_mode & 07777) & ~static_cast<mode_t>(0111);
  if (ok && by_path_descriptor) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ok = ::chmod(self.c_str(), mode) == 0;
  } else if (ok) {
    ok = ::fchmod(fd, mode) == 0;
  }
  ::close(fd);
  if (!ok) return fail(kBlocked);
  return {};
}

std::string_view windows_only_error() noexcept { return "Windows only"; }

}  // namespace velto::platform
