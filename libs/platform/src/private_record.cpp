#include "velto/platform/private_record.h"

#include "velto/platform/atomic_file.h"
#include "velto/platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <cerrno>
#include <string>
#include <vector>

namespace velto::platform {
namespace {

constexpr const char* kUnavailable = "private_record_unavailable";
constexpr int kReopenAttempts = 4;

bool valid_name(std::string_view name) {
  // An empty name would make the record the directory itself.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  // "." and ".." pass the character test but name folders, not files.
  return name != "." && name != "..";
}

bool private_to_me(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Status ensure_private_dir(const std::filesystem::path& directory, std::string_view name) {
  const std::string& dir_text = directory.native();
  if (dir_text.empty() || dir_text.front() != '/' || !valid_name(name)) return fail(kUnavailable);

  // Every existing ancestor must be a real folder: a link anywhere above would let
  // whoever owns it move the records elsewhere.
  for (std::filesystem::path p = directory;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(kUnavailable);
    } else if (!S_ISDIR(st.st_mode)) {
      return fail(kUnavailable);
    }
    if (p == p.parent_path()) break;
  }

  // Missing folders are made 0700 from the start, so none is ever open to others,
  // not even for a moment.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = directory; p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(kUnavailable);
  }
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_me(st)) {
    return fail(kUnavailable);
  }
  return {};
}

Result<std::optional<SecretBytes>> read_private_record(const std::filesystem::path& directory,
                                                       std::string_view name) {
  VELTO_TRY(ensure_private_dir(directory, name));
  const std::filesystem::path file = directory / std::string(name);
  // A file with no link left was replaced by a writer's rename after the open; the
  // name then holds the new record, so open it again rather than refuse a good record.
  std::optional<UniqueFd> fd;
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    fd.emplace(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd->valid()) {
      if (errno == ENOENT) return std::optional<SecretBytes>{};
      return fail(kUnavailable);
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_me(st)) {
      return fail(kUnavailable);
    }
    if (st.st_nlink == 1) break;
    if (st.st_nlink != 0 || attempt + 1 == kReopenAttempts) return fail(kUnavailable);
  }

  SecretBytes out(kPrivateRecordReadLimit + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kUnavailable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  fd->reset();
  if (got == 0 || got > kPrivateRecordReadLimit) return fail(kUnavailable);
  SecretBytes record(out.data(), got);
  return std::optional<SecretBytes>(std::move(record));
}

Status write_private_record(const std::filesystem::path& directory, std::string_view name,
                            std::span<const std::uint8_t> bytes) {
  VELTO_TRY(ensure_private_dir(directory, name));
  if (bytes.empty() || bytes.size() > kPrivateRecordWriteLimit) return fail(kUnavailable);
  const std::filesystem::path file = directory / std::string(name);

  struct stat existing {};
  if (::lstat(file.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return fail(kUnavailable);
  }

  // After the rename the temporary name is no longer ours: another writer of this
  // process may already hold it, so a failed directory sync unlinks nothing. The new
  // record is in place, but not yet known to be durable, hence the failure.
  if (!write_file_atomic(file, bytes, 0600)) return fail(kUnavailable);
  return {};
}

}  // namespace velto::platform
