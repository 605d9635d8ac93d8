#pragma once
// File transfer's process-wide state: the per-session file leases, the one transfer
// claim and one slot for each record of a transfer in progress. Each record exists at
// most once in the process, so only one session at a time moves files.
//
// Lock order, for a thread that holds several: operation, staged file, outgoing
// batch, receive plan, active receive, received paths, checksum transfer, folder
// choice, claim, leases, then LAN mode's session state (inside the LAN check while a
// gate holds the leases). Record slots are otherwise taken alone. Nothing that waits
// for the GTK main thread may run under any of them: the claim and the send-target
// listing run there.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_transfer/descriptor.h"
#include "file_transfer/destination.h"
#include "host_input/clock.h"
#include "host_input/state.h"
#include "velto/common/mutex.h"
#include "velto/crypto/sha256.h"
#include "velto/common/result.h"

namespace velto::file_transfer {

using host_input::Instant;

inline constexpr const char* kSessionUnavailable = "file_session_unavailable";
inline constexpr const char* kTransferBusy = "file_transfer_busy";
inline constexpr const char* kSizeLimit = "file_size_limit";
inline constexpr const char* kIoUnavailable = "file_io_unavailable";
inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

inline constexpr std::uint64_t kMaxLeaseMs = 35000;
inline constexpr std::uint64_t kMaxBatchBytes = 262144000;
inline constexpr std::size_t kMaxBatchFiles = 16;

struct FileSessionLease {
  std::string session_id;  // as the front end sent it
  std::string role;        // "controller" or "host"
  Instant deadline{};      // live while the clock reads earlier
  std::uint64_t max_file_bytes = 0;
};

struct TransferClaim {
  std::string session_id;
  std::string reservation_id;  // as received, not normalised
};

// The records whose own work lands with the sending and receiving roads; the release
// of a session's state reads only whose they are.
struct ChecksumTransfer {
  std::string session_id;
  std::string transfer_id{};  // as received, not normalised
  std::uint64_t size = 0;   // 1 to kMaxBatchBytes
  std::uint64_t hashed = 0; // the only offset the next chunk may have
  crypto::Sha256 hasher{};  // over bytes 0 .. hashed - 1
};
class OwnedFd;
struct StagedFile {
  std::optional<std::string> session_id;  // none: staged for no session yet
  std::shared_ptr<OwnedFd> file{};        // opened read-only; closed with the last copy
  std::string transfer_id{};
  std::uint64_t size = 0;
  std::uint64_t bytes_read = 0;  // the only offset the next read may have
  crypto::Sha256 hasher{};       // over the bytes handed out, in order
};
struct OutgoingBatch {
  std::optional<std::string> session_id;
  std::string batch_id;
  std::deque<std::string> pending;     // the paths not yet staged; the front is next
  std::vector<std::string> names;      // every path's final component, in order
  std::vector<FileDescriptor> files;   // the manifest, fixed when the batch is made
  std::uint64_t generation = 0;        // the staging generation it was made in
  std::size_t total = 0;
  std::size_t next_index = 0;          // pending.size() + next_index == total
};
// A descriptor that closes itself.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What an incoming file is held by: the receive folder, opened once, and the part file
// in it, both kept open while the record lives so that every later step acts on these
// very objects, whatever is renamed or linked in at their names meanwhile. Dropping it
// deletes the part file's entry, when the entry still names the file written.
struct ReceiveHandles {
  ReceiveHandles() = default;
  ReceiveHandles(ReceiveHandles&&) noexcept = default;
  ReceiveHandles& operator=(ReceiveHandles&&) noexcept;
  ~ReceiveHandles() { drop(); }
  void drop();

  OwnedFd folder;        // the canonical receive folder
  OwnedFd file;          // the part file, read-write
  std::string part_name; // empty once nothing may be deleted any more
  bool write_open = false;  // false once finish has flushed the file
  // The part file's entry in the record of part files (part_record.h), forgotten when
  // the handles drop; empty while none was recorded.
  std::filesystem::path record_dir;
  std::filesystem::path recorded_folder;
  std::string recorded_part;
};

struct ActiveReceive {
  std::string transfer_id;  // as begin_file_receive was given it
  std::string session_id;
  std::filesystem::path part_path;         // empty after a recovery backup
  std::filesystem::path destination_path;  // the canonical folder and the target name
  std::optional<std::string> verified_digest;
  std::optional<DestinationSnapshot> approved_destination;
  std::uint64_t expected_size = 0;
  std::uint64_t received = 0;
  crypto::Sha256 running_digest;
  ReceiveHandles handles;
};

// Points where the receive road can be interrupted by tests (a swap at a name, a kill);
// empty outside tests.
using ReceiveStepHook = std::function<void(std::string_view step)>;
// The atomic exchange of two entries of a folder; 0 or an error number.
using ExchangeEntries = std::function<int(int folder, const char* a, const char* b)>;

struct ReceivePlanEntry {
  std::string name;         // the sender's name
  std::string target_name;  // the name it is saved under
  // Absent: saved as a new file. Present: an approved overwrite of exactly this file.
  std::optional<DestinationSnapshot> snapshot;
  std::uint64_t size = 0;
  bool approved = false;
};

struct ReceivePlan {
  std::string session_id;
  std::string batch_id;
  std::filesystem::path folder;  // absolute, links resolved
  std::vector<ReceivePlanEntry> entries;
};

struct ReceiveFolderChoice {
  std::string session_id;
  std::filesystem::path folder;
};

struct FileTransferOptions {
  std::shared_ptr<const host_input::Clock> clock = host_input::steady_clock();
  host_input::LanCheck lan_check;  // empty: local_lan::check_session_use
  ReceiveStepHook receive_step;    // empty: no hook
  ExchangeEntries exchange;        // empty: renameat2 with RENAME_EXCHANGE
  std::filesystem::path part_record_dir;  // empty: part_record_dir()
};

class FileTransferState {
 public:
  explicit FileTransferState(FileTransferOptions options = {});
  FileTransferState(const FileTransferState&) = delete;
  FileTransferState& operator=(const FileTransferState&) = delete;

  const host_input::Clock& clock() const { return *options_.clock; }
  void receive_step(std::string_view step) const {
    if (options_.receive_step) options_.receive_step(step);
  }
  int exchange_entries(int folder, const char* a, const char* b) const;
  // Where the part files of receives are recorded.
  const std::filesystem::path& part_records() const { return part_records_; }
  // LAN mode's check for files of `session_id` in `role`.
  Result<Instant> check_lan(const std::string& session_id, const std::string& role, Instant deadline) const;

  // Guards no data: the commands that change leases, the claim or the records hold it
  // for their whole run.
  PoisonMutex<> operation;
  PoisonMutex<std::map<std::string, FileSessionLease>> leases;
  PoisonMutex<std::optional<TransferClaim>> claim;
  PoisonMutex<std::optional<ChecksumTransfer>> checksum_transfer;
  PoisonMutex<std::optional<StagedFile>> staged_file;
  PoisonMutex<std::optional<OutgoingBatch>> outgoing_batch;
  PoisonMutex<std::optional<ReceivePlan>> receive_plan;
  PoisonMutex<std::optional<ActiveReceive>> active_receive;
  PoisonMutex<std::optional<ReceiveFolderChoice>> folder_choice;
  // Files saved in this run; kept for the life of the process.
  PoisonMutex<std::set<std::filesystem::path>> received_paths;
  // Moves whenever a release clears the claim, a staged file or an outgoing batch.
  std::atomic<std::uint64_t> staging_generation{0};
  std::atomic<bool> staging{false};

 private:
  FileTransferOptions options_;
  std::filesystem::path part_records_;
};

}  // namespace velto::file_transfer
