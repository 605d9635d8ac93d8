#pragma once
// Whole-file replacement that a crash cannot leave half-written: the bytes go to an
// exclusive temporary name beside the target (".<name>-<pid>-<n>.tmp"), are synced,
// renamed over the target, and the directory is synced.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "velto/common/result.h"

namespace velto::platform {

// Creates missing parent directories (mode 0700 before the umask). On failure the old
// file, if any, is untouched and the temporary name is removed.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes, unsigned mode = 0600);
inline Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                       unsigned mode = 0600) {
  return write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace velto::platform
