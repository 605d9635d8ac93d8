#pragma once
// What may happen at a destination on the receiving side: the identity of a regular
// file standing there, the first free name in a folder, and how a path is shown to the
// front end. Nothing here changes the file system or keeps state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velto/common/result.h"

namespace velto::file_transfer {

inline constexpr const char* kNotRegular = "Destination is not a regular file";
inline constexpr const char* kNoFreeName = "No free destination name";
inline constexpr const char* kSelectionUnsupported = "file_selection_unsupported";

struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 10^9
  bool operator==(const FileTime&) const = default;
};

// The identity and state of a regular file, taken from the open file.
struct DestinationSnapshot {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;  // none when the nanoseconds are out of range
  bool operator==(const DestinationSnapshot&) const = default;
};

// "{message} (os error {n})" for a system error number.
std::string os_error_text(int error);

// Absent when nothing exists at `path`; "Destination is not a regular file" for
// anything but a regular file, before or after opening it (opened without following
// a link and without blocking, so a pipe or link swapped in after the look is refused
// at once); else the system's error text.
Result<std::optional<DestinationSnapshot>> destination_snapshot(const std::filesystem::path& path);

// `folder`/`name` when nothing stands there (a dangling link stands there; a name too
// long for the file system counts as taken), else the first free numbered alternative
// "stem (n).ext", n = 1 to 999, its stem cut to fit 255 bytes: "No free destination
// name" when all are taken, "file_selection_unsupported" for a name without a stem.
// Only looks.
Result<std::filesystem::path> free_destination_name(const std::filesystem::path& folder, std::string_view name);

// The path's bytes as UTF-8, each invalid sequence shown as U+FFFD, without a leading
// "\\?\".
std::string display_path(const std::filesystem::path& path);

}  // namespace velto::file_transfer
