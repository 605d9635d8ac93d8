#include "velto/platform/file_helpers.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | flags);
  if (fd < 0) return fail(kBlocked);

  struct stat opened {};
  bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  ok = ok && ::fchmod(fd, (opened.st_mode & 07777) & ~static_cast<mode_t>(0111)) == 0;
  ::close(fd);
  if (!ok) return fail(kBlocked);
  return {};
}

std::string_view windows_only_error() noexcept { return "Windows only"; }

}  // namespace velto::platform
