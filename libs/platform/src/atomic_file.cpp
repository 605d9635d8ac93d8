#include "velto/platform/atomic_file.h"

#include "velto/platform/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes, unsigned mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec);

  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = dir / ("." + path.filename().string() + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(attempt) + ".tmp");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(last_error());
  }
  if (fd < 0) return fail(std::make_error_code(std::errc::file_exists));

  std::error_code failure;
  if (!write_all(fd, bytes) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) failure = last_error();
  if (::close(fd) != 0 && !failure) failure = last_error();
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) failure = last_error();
  if (failure) {
    ::unlink(temporary.c_str());
    return fail(failure);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(last_error());
  int rc = ::fsync(dfd);
  std::error_code sync_error = rc != 0 ? last_error() : std::error_code();
  ::close(dfd);
  if (sync_error) return fail(sync_error);
  return {};
}

}  // namespace velto::platform
