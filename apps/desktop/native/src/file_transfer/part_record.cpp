#include "file_transfer/part_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/file_name.h"
#include "file_transfer/state.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/platform/data_dir.h"
#include "velto/platform/private_record.h"

namespace velto::file_transfer {
namespace {

namespace fs = std::filesystem;
using RecordJson = nlohmann::json;

constexpr std::string_view kRecord = "receive-parts-v1";
constexpr const char* kUnavailable = "private_record_unavailable";
constexpr std::size_t kMaxEntries = 64;

// Every change of the record is a read, a change and a whole write under this lock.
std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

RecordJson to_json(const PartEntry& e) {
  RecordJson j = {{"folder", base64_encode(std::string_view(e.folder.native()))},
            {"name", e.name},
            {"device", e.device},
            {"inode", e.inode}};
  if (e.original) {
    j["original"] = {{"name", e.original->name}, {"device", e.original->device}, {"inode", e.original->inode}};
  }
  return j;
}

std::optional<std::uint64_t> number(const RecordJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> text(const RecordJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A name that stands for one entry of a folder: nothing to resolve through.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<PartEntry> from_json(const RecordJson& j) {
  if (!j.is_object()) return std::nullopt;
  auto folder = text(j, "folder");
  auto name = text(j, "name");
  auto device = number(j, "device");
  auto inode = number(j, "inode");
  if (!folder || !name || !device || !inode || !plain_name(*name)) return std::nullopt;
  auto folder_bytes = base64_decode(*folder);
  if (!folder_bytes || folder_bytes->empty() || (*folder_bytes)[0] != '/') return std::nullopt;
  PartEntry e{fs::path(std::string(folder_bytes->begin(), folder_bytes->end())), *name, *device, *inode, {}};
  if (auto it = j.find("original"); it != j.end()) {
    auto oname = it->is_object() ? text(*it, "name") : std::nullopt;
    auto odevice = it->is_object() ? number(*it, "device") : std::nullopt;
    auto oinode = it->is_object() ? number(*it, "inode") : std::nullopt;
    if (!oname || !odevice || !oinode || !plain_name(*oname)) return std::nullopt;
    e.original = ExchangedOriginal{*oname, *odevice, *oinode};
  }
  return e;
}

// The entries of the record; a record that cannot be read or understood holds none
// (nothing it names is touched).
std::vector<PartEntry> read_entries(const fs::path& dir) {
  std::vector<PartEntry> entries;
  auto record = platform::read_private_record(dir, kRecord);
  if (!record || !*record) return entries;
  const std::string_view bytes(reinterpret_cast<const char*>((*record)->data()), (*record)->size());
  auto parsed = json::parse_strict(bytes, {.max_depth = 8, .max_bytes = platform::kPrivateRecordReadLimit});
  if (!parsed || !parsed->is_object()) return entries;
  auto parts = parsed->find("parts");
  if (parts == parsed->end() || !parts->is_array()) return entries;
  for (const RecordJson& j : *parts) {
    if (auto e = from_json(j)) entries.push_back(std::move(*e));
  }
  return entries;
}

Status write_entries(const fs::path& dir, const std::vector<PartEntry>& entries) {
  RecordJson parts = RecordJson::array();
  for (const auto& e : entries) parts.push_back(to_json(e));
  const std::string text = RecordJson{{"parts", std::move(parts)}}.dump();
  if (!platform::write_private_record(dir, kRecord, bytes_of(text))) return fail(kUnavailable);
  return {};
}

bool same_place(const PartEntry& e, const fs::path& folder, const std::string& name) {
  return e.folder == folder && e.name == name;
}

// The canonical folder opened without following a link anywhere along it: the open
// folder must be the one the path names.
int open_recorded_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || opened != folder) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves `from` to `to` in the folder, never replacing anything at `to`: 0, EEXIST when
// `to` is taken, or another error.
int move_without_replacing(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system without the no-replace rename: a second link, which never replaces,
  // then the old name goes.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
  (void)::unlinkat(folder, from.c_str(), 0);
  return 0;
}

enum class Restored { under_its_name, as_recovered, not_moved };

// Puts the original back under its name, else under the first free recovered name.
Restored restore_original(int folder, const PartEntry& e) {
  int error = move_without_replacing(folder, e.name, e.original->name);
  if (error == 0) return Restored::under_its_name;
  for (unsigned n = 0; n <= 999 && (error == EEXIST || error == ENAMETOOLONG); ++n) {
    error = move_without_replacing(folder, e.name, recovered_name(e.original->name, n));
    if (error == 0) return Restored::as_recovered;
  }
  return Restored::not_moved;
}

}  // namespace

fs::path part_record_dir() { return platform::data_dir() / "file-transfer"; }

std::string recovered_name(const std::string& name, unsigned n) {
  const std::string suffix = " (recovered)" + (n > 0 ? " (" + std::to_string(n) + ")" : std::string());
  std::string_view base = name;
  while (!base.empty() && base.size() + suffix.size() > kMaxNameBytes) {
    std::size_t cut = base.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base = base.substr(0, cut);
  }
  return std::string(base) + suffix;
}

Status record_part_file(const fs::path& record_dir, const PartEntry& entry) {
  std::lock_guard lock(record_lock());
  std::vector<PartEntry> entries = read_entries(record_dir);
  std::erase_if(entries, [&](const PartEntry& e) { return same_place(e, entry.folder, entry.name); });
  if (entries.size() >= kMaxEntries) entries.erase(entries.begin());
  entries.push_back(entry);
  return write_entries(record_dir, entries);
}

void forget_part_file(const fs::path& record_dir, const fs::path& folder, const std::string& name) {
  std::lock_guard lock(record_lock());
  std::vector<PartEntry> entries = read_entries(record_dir);
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const PartEntry& e) { return same_place(e, folder, name); });
  if (entries.size() != before) (void)write_entries(record_dir, entries);
}

PartRecovery recover_interrupted_receives(const fs::path& record_dir) {
  std::lock_guard lock(record_lock());
  PartRecovery done;
  std::error_code ec;
  if (!fs::exists(record_dir / std::string(kRecord), ec)) return done;
  const std::vector<PartEntry> entries = read_entries(record_dir);
  std::vector<PartEntry> kept;
  for (const PartEntry& e : entries) {
    OwnedFd folder(open_recorded_folder(e.folder));
    struct stat st {};
    if (!folder || ::fstatat(folder.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      ++done.left;
      continue;
    }
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    // A part file is one this user made; an original is the user's file, whoever owns it.
    if (device == e.device && inode == e.inode && st.st_uid == ::geteuid()) {
      // The unfinished receive's own bytes: the sender still has them.
      if (::unlinkat(folder.get(), e.name.c_str(), 0) == 0) ++done.deleted;
    } else if (e.original && device == e.original->device && inode == e.original->inode) {
      switch (restore_original(folder.get(), e)) {
        case Restored::under_its_name: ++done.restored; break;
        case Restored::as_recovered: ++done.recovered; break;
        case Restored::not_moved:
          // Still hidden but whole: the next start tries again.
          kept.push_back(e);
          continue;
      }
    } else {
      ++done.left;
      continue;
    }
    (void)::fsync(folder.get());
  }
  (void)write_entries(record_dir, kept);
  return done;
}

}  // namespace velto::file_transfer
