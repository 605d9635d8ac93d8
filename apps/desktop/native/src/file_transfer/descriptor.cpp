/*
 * Converts file descriptors between JSON and FileDescriptor and checks the sizes of a batch.
 * Reading tests presence and type only and stops at the first problem with a short reason; size
 * limits are left to batch_total, which works on plain numbers.
 */
#include "file_transfer/descriptor.h"

#include "velto/common/json.h"

namespace velto::file_transfer {

Result<FileDescriptor> read_file_descriptor(const nlohmann::json& value) {
  if (!value.is_object()) return fail(std::string("expected a file descriptor object"));
  // A null pointer means the key is absent, which differs from a key whose value is JSON null.
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  auto integer = [](const nlohmann::json& v) -> std::optional<std::uint64_t> {
    auto read = json::read_as<std::uint64_t>(v);
    if (!read) return std::nullopt;
    return *read;
  };
  FileDescriptor d;
  const nlohmann::json* name = field("name");
  const nlohmann::json* folder = field("folder");
  const nlohmann::json* size = field("size");
  if (name == nullptr || folder == nullptr || size == nullptr) {
    return fail(std::string("a file descriptor needs \"name\", \"folder\" and \"size\""));
  }
  if (!name->is_string() || !folder->is_string()) return fail(std::string("file names must be strings"));
  d.name = name->get<std::string>();
  d.folder = folder->get<std::string>();
  auto bytes = integer(*size);
  if (!bytes) return fail(std::string("a file size must be a non-negative integer"));
  d.size = *bytes;
  // Absent and null both leave `modified_at` unset, while 0 is kept as a real time.
  if (const nlohmann::json* modified = field("modifiedAt"); modified != nullptr && !modified->is_null()) {
    auto at = integer(*modified);
    if (!at) return fail(std::string("a modification time must be a non-negative integer or null"));
    d.modified_at = *at;
  }
  return d;
}

Result<std::vector<FileDescriptor>> read_file_descriptors(const nlohmann::json& value) {
  if (!value.is_array()) return fail(std::string("expected a list of file descriptors"));
  std::vector<FileDescriptor> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // The first bad item ends the whole read with its reason, and the descriptors read so far are
    // dropped.
    VELTO_TRY_ASSIGN(FileDescriptor d, read_file_descriptor(item));
    out.push_back(std::move(d));
  }
  return out;
}

nlohmann::ordered_json write_file_descriptor(const FileDescriptor& d) {
  nlohmann::ordered_json out;
  out["name"] = d.name;
  out["folder"] = d.folder;
  out["size"] = d.size;
  // An unset time is written as null, not left out, and reads back as unset.
  out["modifiedAt"] = d.modified_at ? nlohmann::ordered_json(*d.modified_at) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<std::uint64_t> batch_total(const std::vector<std::uint64_t>& sizes) {
  if (sizes.empty() || sizes.size() > 16) return fail("file_size_limit");
  std::uint64_t total = 0;
  for (std::uint64_t size : sizes) {
    // Comparing with the room left avoids overflow, and `total` never exceeds the limit, so the
    // subtraction cannot wrap. After 262143000 bytes, a file of 1000 still fits and one of 1001 is
    // refused.
    if (size == 0 || size > 262144000 - total) return fail("file_size_limit");
    total += size;
  }
  return total;
}

}  // namespace velto::file_transfer
