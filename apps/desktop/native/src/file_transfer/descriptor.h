#pragma once
// FileDescriptor: one file of a batch as it crosses between the two sides.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velto/common/result.h"

namespace velto::file_transfer {

struct FileDescriptor {
  std::string name;    // final path component; passes the file-name rule
  std::string folder;  // final component of the sending folder, or ""
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_at;  // milliseconds since the epoch
  bool operator==(const FileDescriptor&) const = default;
};

// Reads one descriptor strictly: "name", "folder" and "size" required, sizes and times
// non-negative JSON integers (5.0 is refused), "modifiedAt" null or absent for none,
// other keys ignored. The failure is a short reason for the argument error.
Result<FileDescriptor> read_file_descriptor(const nlohmann::json& value);
// A JSON array of descriptors.
Result<std::vector<FileDescriptor>> read_file_descriptors(const nlohmann::json& value);

// Keys in the order name, folder, size, modifiedAt.
nlohmann::ordered_json write_file_descriptor(const FileDescriptor& descriptor);

// The size limits of a batch: 1 to 16 files, each of at least 1 byte, together at most
// 262144000 bytes without overflow. The total, or "file_size_limit".
Result<std::uint64_t> batch_total(const std::vector<std::uint64_t>& sizes);

}  // namespace velto::file_transfer
