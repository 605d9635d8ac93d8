#pragma once
// Owner-only record files: small files that no other local user may read or plant
// (the peer trust store, the account refresh record). Written atomically and durably,
// read only after the file and its directory were verified on the open descriptor.
// Every failure is "private_record_unavailable", with no cause attached.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "velto/common/result.h"
#include "velto/common/secret.h"

namespace velto::platform {

inline constexpr std::size_t kPrivateRecordWriteLimit = 524288;
inline constexpr std::size_t kPrivateRecordReadLimit = 1048576;

// Checks the location of record `name` in `directory` (absolute; the name only ASCII
// letters, digits, "." and "-"; no ancestor a link or a non-folder), creates the
// directory with mode 0700 when missing, and requires it to be the effective user's
// with no group or other permissions. A directory that fails is never repaired.
Status ensure_private_dir(const std::filesystem::path& directory, std::string_view name);

// The record's bytes; nothing when no file of that name exists. Refuses anything but a
// regular single-link file of the effective user without group or other permissions,
// holding 1 to 1,048,576 bytes.
Result<std::optional<SecretBytes>> read_private_record(const std::filesystem::path& directory,
                                                       std::string_view name);

// Replaces the record with `bytes` (1 to 524,288) through an exclusive temporary file
// ".<name>-<pid>-<n>.tmp" (mode 0600), fsync, rename and an fsync of the directory. A
// failed write leaves the previous record whole.
Status write_private_record(const std::filesystem::path& directory, std::string_view name,
                            std::span<const std::uint8_t> bytes);

}  // namespace velto::platform
