#pragma once
// Small file operations of the file-transfer commit, and the answer of Windows-only
// features.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "velto/common/result.h"

namespace velto::platform {

// Swaps the two existing directory entries in one atomic step (renameat2 with
// RENAME_EXCHANGE, paths relative to the working directory). Fails with the system's
// error unchanged (ENOENT, EXDEV, EINVAL where the file system cannot exchange); a path
// holding a NUL byte fails with EINVAL before any system call.
Result<void, std::error_code> exchange_paths(const std::filesystem::path& a,
                                             const std::filesystem::path& b);

// Clears the three execute bits of a received regular file, keeping every other bit
// (set-id and sticky bits included). The file is opened without following a link and
// checked and changed through that descriptor, so nothing swapped in at the name can
// be changed instead. Fails with "file_security_blocked".
Status harden_received_file(const std::filesystem::path& path);

// "Windows only".
std::string_view windows_only_error() noexcept;

}  // namespace velto::platform
