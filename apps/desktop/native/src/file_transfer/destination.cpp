#include "file_transfer/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_transfer/file_name.h"
#include "velto/common/encoding.h"

namespace velto::file_transfer {
namespace {

// Whether a name is taken, judged as the commit judges it: the entry itself, a link
// not followed, so a dangling link is taken. A name the file system refuses as too long
// can never be saved under, so it is taken too; any other failure leaves it free.
bool name_taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno == ENAMETOOLONG;
}

// Bytes of the longest prefix of `text` that a well-formed sequence could start with
// (at least 1): one U+FFFD stands for all of them, as UTF-8 decoders replace maximal
// subparts.
std::size_t invalid_prefix(std::string_view text) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need && i < text.size(); ++i) {
    const unsigned char c = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  return i;
}

}  // namespace

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

Result<std::optional<DestinationSnapshot>> destination_snapshot(const std::filesystem::path& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return std::optional<DestinationSnapshot>{};
    return fail(os_error_text(errno));
  }
  if (!S_ISREG(before.st_mode)) return fail(kNotRegular);
  // Whatever stands at the name now is opened without following a link and without
  // waiting for a writer, so a pipe swapped in cannot hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(kNotRegular);
    return fail(os_error_text(errno));
  }
  struct stat st {};
  const int stat_result = ::fstat(fd, &st);
  const int stat_error = errno;
  ::close(fd);
  if (stat_result != 0) return fail(os_error_text(stat_error));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  DestinationSnapshot snapshot;
  snapshot.device = static_cast<std::uint64_t>(st.st_dev);
  snapshot.inode = static_cast<std::uint64_t>(st.st_ino);
  snapshot.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000) {
    snapshot.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                 static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  return std::optional<DestinationSnapshot>(snapshot);
}

Result<std::filesystem::path> free_destination_name(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path candidate = folder / std::string(name);
  if (!name_taken(candidate)) return candidate;
  auto split = stem_and_extension(name);
  if (!split) return fail(kSelectionUnsupported);
  for (unsigned n = 1; n <= 999; ++n) {
    auto alternative = numbered_name(*split, n);
    if (!alternative) break;
    candidate = folder / *alternative;
    if (!name_taken(candidate)) return candidate;
  }
  return fail(kNoFreeName);
}

std::string display_path(const std::filesystem::path& path) {
  std::string_view bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(invalid_prefix(bytes));
    }
  }
  if (out.starts_with("\\\\?\\")) out.erase(0, 4);
  return out;
}

}  // namespace velto::file_transfer
