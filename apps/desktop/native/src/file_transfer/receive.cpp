#include "file_transfer/receive.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "file_transfer/destination.h"
#include "file_transfer/file_name.h"
#include "file_transfer/part_record.h"
#include "file_transfer/session.h"
#include "velto/common/encoding.h"
#include "velto/common/uuid.h"

namespace velto::file_transfer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::size_t kReadBack = 65536;
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

std::string io_text(int error) { return os_error_text(error); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The entry `name` of the folder, looked at without following a link.
bool entry_stat(int folder, const std::string& name, struct stat& st) {
  return !name.empty() && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// True when the entry `name` of the folder is the file held by `fd`.
bool names_file(int folder, const std::string& name, int fd) {
  struct stat entry {}, held {};
  return entry_stat(folder, name, entry) && ::fstat(fd, &held) == 0 && S_ISREG(entry.st_mode) && same_file(entry, held);
}

DestinationSnapshot snapshot_of(const struct stat& st) {
  DestinationSnapshot s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000) {
    s.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  return s;
}

// destination_snapshot for an entry of the open folder: the same answers, with no
// name resolved outside the folder.
Result<std::optional<DestinationSnapshot>> snapshot_at(int folder, const std::string& name) {
  struct stat before {};
  if (::fstatat(folder, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<DestinationSnapshot>{};
    return fail(io_text(errno));
  }
  if (!S_ISREG(before.st_mode)) return fail(kNotRegular);
  OwnedFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail(kNotRegular);
    return fail(io_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  return std::optional<DestinationSnapshot>(snapshot_of(st));
}

// True when the snapshot is of the file held by `fd` (its device and inode).
bool is_held_file(const std::optional<DestinationSnapshot>& snapshot, int fd) {
  struct stat held {};
  return snapshot && ::fstat(fd, &held) == 0 && snapshot->device == static_cast<std::uint64_t>(held.st_dev) &&
         snapshot->inode == static_cast<std::uint64_t>(held.st_ino);
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The process's file creation mask, read without changing it.
mode_t process_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

// Lists the part file just created in the record of part files, before its first byte,
// so that a start after a kill finds and deletes it.
Status record_new_part(const FileTransferState& state, ReceiveHandles& h, const fs::path& folder) {
  struct stat st {};
  if (::fstat(h.file.get(), &st) != 0) return fail(io_text(errno));
  PartEntry entry{folder, h.part_name, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), {}};
  VELTO_TRY(record_part_file(state.part_records(), entry));
  h.record_dir = state.part_records();
  h.recorded_folder = folder;
  h.recorded_part = h.part_name;
  return {};
}

// Notes in the record, before the exchange, that the part name is about to hold the
// user's approved file, so that a start after a kill puts that file back in view.
Status record_exchange(ReceiveHandles& h, const DestinationSnapshot& original, const std::string& name) {
  if (h.recorded_part.empty()) return {};
  struct stat st {};
  if (::fstat(h.file.get(), &st) != 0) return fail(io_text(errno));
  PartEntry entry{h.recorded_folder, h.recorded_part, static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino), ExchangedOriginal{name, original.device, original.inode}};
  return record_part_file(h.record_dir, entry);
}

// Links the held file in under `name` of the folder, never replacing an entry: through
// the descriptor's own entry in /proc, so the file linked is the one written whatever
// stands at its part name now.
int link_held_file(int fd, int folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  return 0;
}

bool is_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Opens the plan's folder (absolute, links resolved when the plan was made) so that
// everything after works inside it, creating what is missing on the way: one component
// at a time from the root, never through a link. A folder that someone who can write
// its parent swapped for a link after the plan was approved is refused, not followed.
Result<OwnedFd> open_plan_folder(const fs::path& folder) {
  if (!folder.is_absolute()) return fail(kSecurityBlocked);
  OwnedFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(io_text(errno));
  for (const fs::path& part : folder.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(kSecurityBlocked);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(io_text(errno));
      fd = ::openat(dir.get(), name.c_str(), kFlags);
    }
    if (fd < 0) {
      const int error = errno;
      struct stat entry {};
      const bool link = ::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode);
      return fail(link ? std::string(kSecurityBlocked) : io_text(error));
    }
    dir.reset(fd);
  }
  return dir;
}

auto discard(std::optional<ActiveReceive>& slot, const char* error) {
  slot.reset();
  return fail(std::string(error));
}

// finish steps 7 to 9: the destination's name, the part file still at its name, its
// execute bits cleared and all of it read back through the held descriptor.
Status verify_on_disk(const FileTransferState& state, ActiveReceive& r, const std::string& digest) {
  if (!is_valid_utf8(r.destination_path.filename().native())) return fail(kSecurityBlocked);
  const ReceiveHandles& h = r.handles;
  state.receive_step("finish-verify");
  if (r.part_path.empty() || !h.file || !names_file(h.folder.get(), h.part_name, h.file.get())) {
    return fail(kSecurityBlocked);
  }
  struct stat st {};
  if (::fstat(h.file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kSecurityBlocked);
  if (::fchmod(h.file.get(), (st.st_mode & 07777) & ~static_cast<mode_t>(0111)) != 0) return fail(kSecurityBlocked);
  if (::fstat(h.file.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != r.expected_size) {
    return fail(kSecurityBlocked);
  }
  crypto::Sha256 again;
  std::vector<std::uint8_t> buffer(kReadBack);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(h.file.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kSecurityBlocked);
    }
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    if (offset > r.expected_size) return fail(kSecurityBlocked);
    again.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (offset != r.expected_size || again.hex_digest() != digest) return fail(kSecurityBlocked);
  // Verified: the file takes the mode of a file made here (0666 before the umask), which
  // it kept to its owner while it was being written.
  if (::fchmod(h.file.get(), static_cast<mode_t>(0666) & ~process_umask()) != 0) return fail(kSecurityBlocked);
  return {};
}

// Answers a commit result as finish and resolve do.
Result<Json> answer_commit(FileTransferState& state, std::optional<ActiveReceive>& slot,
                           const Result<CommitResult>& result) {
  if (!result) return fail(result.error());
  if (*result == CommitResult::conflict) return conflict_outcome(*slot);
  ActiveReceive taken = std::move(*slot);
  slot.reset();
  return saved_outcome(state, std::move(taken));
}

bool can_not_exchange(int error) { return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ReceiveHandles& ReceiveHandles::operator=(ReceiveHandles&& other) noexcept {
  if (this != &other) {
    drop();
    folder = std::move(other.folder);
    file = std::move(other.file);
    part_name = std::move(other.part_name);
    write_open = other.write_open;
    record_dir = std::move(other.record_dir);
    recorded_folder = std::move(other.recorded_folder);
    recorded_part = std::exchange(other.recorded_part, std::string());
  }
  return *this;
}

void ReceiveHandles::drop() {
  if (folder && file && names_file(folder.get(), part_name, file.get())) {
    (void)::unlinkat(folder.get(), part_name.c_str(), 0);
  }
  if (file && !recorded_part.empty()) forget_part_file(record_dir, recorded_folder, recorded_part);
  recorded_part.clear();
  file.reset();
  folder.reset();
  part_name.clear();
  write_open = false;
}

int FileTransferState::exchange_entries(int folder, const char* a, const char* b) const {
  if (options_.exchange) return options_.exchange(folder, a, b);
  if (::renameat2(folder, a, folder, b, RENAME_EXCHANGE) != 0) return errno;
  return 0;
}

std::string part_file_name(const std::string& transfer_id) { return "." + transfer_id + ".part"; }

std::string folder_label(const fs::path& folder) {
  const std::string last = folder.filename().native();
  return is_valid_utf8(last) ? last : std::string();
}

Result<Json> begin_file_receive(FileTransferState& state, const BeginReceiveRequest& r) {
  auto operation = state.operation.lock();
  if (!operation) return fail(kSessionUnavailable);
  VELTO_TRY(check_claim_session(state, r.session_id));
  if (!is_uuid_text(r.transfer_id) || !is_uuid_text(r.session_id) || r.size < 1 || r.size > kMaxBatchBytes) {
    return fail("Invalid transfer");
  }
  VELTO_TRY(check_session_file_size(state, r.session_id, r.size));
  VELTO_TRY(validate_file_name(r.name));
  const std::string batch_id = r.batch_id.value_or(r.transfer_id);
  const std::uint64_t batch_index = r.batch_index.value_or(0);
  const std::uint64_t batch_total = r.batch_total.value_or(1);
  if (!is_uuid_text(batch_id) || batch_total < 1 || batch_total > kMaxBatchFiles || batch_index >= batch_total) {
    return fail("Invalid file batch");
  }

  fs::path folder;
  std::string target_name;
  std::optional<DestinationSnapshot> approved;
  {
    auto plan = state.receive_plan.lock();
    if (!plan) return fail(kPoisoned);
    if (!**plan) return fail("No receive plan");
    const ReceivePlan& p = ***plan;
    bool all_approved = true;
    for (const auto& e : p.entries) all_approved = all_approved && e.approved;
    if (p.session_id != r.session_id || p.batch_id != batch_id || p.entries.size() != batch_total || !all_approved) {
      return fail("Receive plan not approved");
    }
    std::vector<std::uint64_t> sizes;
    for (const auto& e : p.entries) sizes.push_back(e.size);
    VELTO_TRY(check_plan_batch_size(state, r.session_id, sizes));
    if (batch_index >= p.entries.size()) return fail("Invalid plan index");
    const ReceivePlanEntry& entry = p.entries[batch_index];
    if (entry.name != r.name || entry.size != r.size) return fail("Receive manifest changed");
    folder = p.folder;
    target_name = entry.target_name;
    approved = entry.snapshot;
  }
  // A target named like the part file would make the two one entry.
  const std::string part_name = part_file_name(r.transfer_id);
  if (target_name == part_name) return fail("Invalid file name");

  auto slot = state.active_receive.lock();
  if (!slot) return fail(kPoisoned);
  if (**slot) return fail("Transfer already active");
  // The plan's folder is already canonical; canonicalising it again would follow a link
  // put in its place since.
  const fs::path& canonical = folder;
  ActiveReceive receive;
  VELTO_TRY_ASSIGN(receive.handles.folder, open_plan_folder(canonical));
  Json answer;
  answer["folder"] = display_path(canonical);
  answer["folderLabel"] = folder_label(canonical);
  // Owner-only until verified: nobody else reads an unfinished, unchecked file.
  receive.handles.file = OwnedFd(::openat(receive.handles.folder.get(), part_name.c_str(),
                                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!receive.handles.file) return fail(io_text(errno));
  receive.handles.part_name = part_name;
  receive.handles.write_open = true;
  VELTO_TRY(record_new_part(state, receive.handles, canonical));
  receive.transfer_id = r.transfer_id;
  receive.session_id = r.session_id;
  receive.part_path = canonical / part_name;
  receive.destination_path = canonical / target_name;
  receive.approved_destination = approved;
  receive.expected_size = r.size;
  // A refusal here drops the record, and with it the part file just created.
  VELTO_TRY(check_file_session(state, r.session_id));
  **slot = std::move(receive);
  return answer;
}

Result<std::uint64_t> append_file_receive(FileTransferState& state, const std::string& transfer_id,
                                          std::uint64_t offset, const std::string& data) {
  if (data.size() > kMaxChunkText) return fail("Chunk too large");
  VELTO_TRY_ASSIGN(std::vector<std::uint8_t> chunk, base64_decode_detailed(data));
  if (chunk.empty() || chunk.size() > kMaxChunkBytes) return fail("Invalid chunk");
  auto slot = state.active_receive.lock();
  if (!slot) return fail(kPoisoned);
  if (!**slot) return fail("No active transfer");
  ActiveReceive& r = ***slot;
  VELTO_TRY(check_session_file_size(state, r.session_id, r.expected_size));
  if (transfer_id != r.transfer_id || offset != r.received || r.expected_size - r.received < chunk.size()) {
    return fail("Unexpected chunk");
  }
  if (!r.handles.write_open) return fail("Closed transfer");
  state.receive_step("append-write");
  // At the offset itself, so a chunk refused below and sent again lands in the same
  // place rather than after its first copy.
  std::size_t done = 0;
  while (done < chunk.size()) {
    const ssize_t n = ::pwrite(r.handles.file.get(), chunk.data() + done, chunk.size() - done,
                               static_cast<off_t>(r.received + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_text(errno));
    }
    if (n == 0) return fail(io_text(EIO));
    done += static_cast<std::size_t>(n);
  }
  VELTO_TRY(check_session_file_size(state, r.session_id, r.expected_size));
  // Each whole step written is handed to the disk at once, without waiting for it, so
  // the flush in finish finds little left: flushing 250 MiB in one go there took about
  // 300 ms of waiting that now overlaps the chunks still arriving. A failure here is
  // the flush's to report.
  const std::uint64_t step_before = r.received / kWritebackStep;
  const std::uint64_t step_after = (r.received + chunk.size()) / kWritebackStep;
  if (step_after > step_before) {
    (void)::sync_file_range(r.handles.file.get(), static_cast<off_t>(step_before * kWritebackStep),
                            static_cast<off_t>((step_after - step_before) * kWritebackStep), SYNC_FILE_RANGE_WRITE);
  }
  r.running_digest.update(chunk);
  r.received += chunk.size();
  return r.received;
}

Result<Json> finish_file_receive(FileTransferState& state, const std::string& transfer_id, const std::string& sha256) {
  auto slot = state.active_receive.lock();
  if (!slot) return fail(kPoisoned);
  if (!**slot) return fail("No active transfer");
  ActiveReceive& r = ***slot;
  VELTO_TRY(check_session_file_size(state, r.session_id, r.expected_size));
  if (transfer_id != r.transfer_id || r.received != r.expected_size) return fail("Incomplete transfer");
  const std::string digest = r.running_digest.hex_digest();
  if (!is_hex64(sha256) || lower_ascii(sha256) != digest) return discard(**slot, "File checksum mismatch");
  if (r.handles.write_open) {
    r.handles.write_open = false;
    if (const int error = fsync_retrying(r.handles.file.get()); error != 0) {
      (**slot).reset();
      return fail(io_text(error));
    }
  }
  if (!verify_on_disk(state, r, digest)) return discard(**slot, kSecurityBlocked);
  r.verified_digest = digest;
  VELTO_TRY(check_session_file_size(state, r.session_id, r.expected_size));
  auto committed = commit_received_file(state, r);
  return answer_commit(state, **slot, committed);
}

void cancel_file_receive(FileTransferState& state, const std::string& transfer_id) {
  auto slot = state.active_receive.lock();
  if (!slot) return;
  if (**slot && (**slot)->transfer_id == transfer_id) (**slot).reset();
}

Result<Json> resolve_file_receive_conflict(FileTransferState& state, const std::string& transfer_id,
                                           const std::string& choice, const std::optional<std::string>& name) {
  auto slot = state.active_receive.lock();
  if (!slot) return fail(kPoisoned);
  if (!**slot) return fail("No active transfer");
  ActiveReceive& r = ***slot;
  VELTO_TRY(check_session_file_size(state, r.session_id, r.expected_size));
  if (transfer_id != r.transfer_id || !r.verified_digest) return fail("Unverified conflict transfer");
  if (choice == "cancel") {
    (**slot).reset();
    return Json{{"state", "cancelled"}};
  }
  if (choice == "rename") {
    if (!name) return fail("Missing new file name");
    VELTO_TRY(validate_file_name(*name));
    if (*name == r.handles.part_name || *name == part_file_name(r.transfer_id)) return fail("Invalid file name");
    if (!r.destination_path.has_parent_path()) return fail("Invalid receive folder");
    r.destination_path = r.destination_path.parent_path() / *name;
    r.approved_destination.reset();
  } else if (choice == "overwrite") {
    VELTO_TRY_ASSIGN(r.approved_destination,
                     snapshot_at(r.handles.folder.get(), r.destination_path.filename().native()));
  } else {
    return fail("Invalid conflict choice");
  }
  VELTO_TRY(check_session_file_size(state, r.session_id, r.expected_size));
  auto committed = commit_received_file(state, r);
  return answer_commit(state, **slot, committed);
}

Result<CommitResult> commit_received_file(const FileTransferState& state, ActiveReceive& r) {
  ReceiveHandles& h = r.handles;
  const int folder = h.folder.get();
  const int fd = h.file.get();
  const std::string d = r.destination_path.filename().native();
  const std::string& p = h.part_name;
  if (r.part_path.empty() || !h.file) return fail(kSecurityBlocked);

  if (!r.approved_destination) {
    struct stat st {};
    if (entry_stat(folder, d, st)) return CommitResult::conflict;
    state.receive_step("commit-link");
    if (const int error = link_held_file(fd, folder, d); error != 0) {
      if (error == EEXIST) return CommitResult::conflict;
      return fail(io_text(error));
    }
    state.receive_step("commit-unlink");
    // Only the entry that names the received file goes; anything put at its name
    // meanwhile is another's and stays.
    if (names_file(folder, p, fd) && ::unlinkat(folder, p.c_str(), 0) != 0) return fail(io_text(errno));
    if (const int error = fsync_retrying(folder); error != 0) return fail(io_text(error));
    return CommitResult::saved;
  }

  auto before = snapshot_at(folder, d);
  if (!before || !*before || !(**before == *r.approved_destination)) return CommitResult::conflict;
  VELTO_TRY_ASSIGN(auto part, snapshot_at(folder, p));
  if (!part) return fail("Verified part missing");
  // Something else at the part name: nothing has changed yet, the user decides again.
  if (!is_held_file(part, fd)) return CommitResult::conflict;

  state.receive_step("commit-exchange");
  VELTO_TRY(record_exchange(h, *r.approved_destination, d));
  if (const int error = state.exchange_entries(folder, p.c_str(), d.c_str()); error != 0) {
    auto again = snapshot_at(folder, p);
    if (!again || !*again || !(**again == *part)) return keep_recovery_backup(r);
    if (error == ENOENT || can_not_exchange(error)) return CommitResult::conflict;
    return fail(io_text(error));
  }
  state.receive_step("commit-exchanged");
  auto displaced = snapshot_at(folder, p);
  auto placed = snapshot_at(folder, d);
  if (displaced && *displaced && **displaced == *r.approved_destination && placed && is_held_file(*placed, fd)) {
    // The replaced file: a failure to delete it leaves it hidden, but the save stands.
    (void)::unlinkat(folder, p.c_str(), 0);
    if (const int error = fsync_retrying(folder); error != 0) return fail(io_text(error));
    return CommitResult::saved;
  }
  // What was swapped out is not what the user approved: swap it back.
  if (state.exchange_entries(folder, p.c_str(), d.c_str()) != 0) return keep_recovery_backup(r);
  auto back = snapshot_at(folder, p);
  if (back && *back && **back == *part && is_held_file(*back, fd)) return CommitResult::conflict;
  return keep_recovery_backup(r);
}

Result<CommitResult> keep_recovery_backup(ActiveReceive& r) {
  ReceiveHandles& h = r.handles;
  if (!r.part_path.empty() && r.part_path.has_parent_path() && h.file && h.folder) {
    const std::string backup = "." + Uuid::random_v4().to_string() + ".approved-backup";
    (void)link_held_file(h.file.get(), h.folder.get(), backup);
    (void)fsync_retrying(h.folder.get());
  }
  // Every file stays where it is, the part name included: a later start leaves it too.
  if (!h.recorded_part.empty()) forget_part_file(h.record_dir, h.recorded_folder, h.recorded_part);
  h.recorded_part.clear();
  r.part_path.clear();
  h.part_name.clear();
  r.verified_digest.reset();
  return fail(kRecoveryBackup);
}

Result<Json> conflict_outcome(const ActiveReceive& r) {
  if (!r.destination_path.has_parent_path()) return fail("Invalid receive folder");
  const fs::path folder = r.destination_path.parent_path();
  const std::string name = r.destination_path.filename().native();
  if (!is_valid_utf8(name)) return fail(kSelectionUnsupported);
  VELTO_TRY_ASSIGN(fs::path free, free_destination_name(folder, name));
  const std::string suggested = free.filename().native();
  if (!is_valid_utf8(suggested)) return fail("Invalid file name");
  Json out;
  out["state"] = "conflict";
  out["transferId"] = r.transfer_id;
  out["name"] = name;
  out["folder"] = display_path(folder);
  out["suggestedName"] = suggested;
  out["size"] = r.expected_size;
  return out;
}

Result<Json> saved_outcome(FileTransferState& state, ActiveReceive receive) {
  // The record (and what is left at its part name) goes however this ends.
  const ActiveReceive r = std::move(receive);
  if (!r.verified_digest) return fail("Unverified file");
  {
    auto paths = state.received_paths.lock();
    if (!paths) return fail(kPoisoned);
    // The folder was canonical and held open; its entry, not a fresh resolution of
    // the name that another could have swapped meanwhile.
    (*paths)->insert(r.destination_path);
  }
  if (!r.destination_path.has_parent_path()) return fail("Invalid receive folder");
  const fs::path folder = r.destination_path.parent_path();
  const std::string name = r.destination_path.filename().native();
  if (!is_valid_utf8(name)) return fail("Invalid file name");
  Json out;
  out["state"] = "saved";
  out["path"] = display_path(r.destination_path);
  out["folder"] = display_path(folder);
  out["folderLabel"] = folder_label(folder);
  out["name"] = name;
  out["size"] = r.expected_size;
  out["sha256"] = *r.verified_digest;
  out["verified"] = true;
  out["clipboardSequence"] = nullptr;
  return out;
}

}  // namespace velto::file_transfer
