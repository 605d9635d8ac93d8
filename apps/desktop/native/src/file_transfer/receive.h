#pragma once
// The receiving end of one file of an approved batch: a hidden part file in the
// receive folder, written chunk by chunk at the expected offset while it is hashed,
// verified at the end (size, the announced digest, a flush, a read-back), then put in
// its place without ever replacing anything the user did not approve. One file at a
// time in the whole process.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "file_transfer/state.h"
#include "velto/common/result.h"

namespace velto::file_transfer {

inline constexpr std::uint64_t kMaxChunkBytes = 131072;
inline constexpr std::size_t kMaxChunkText = 174770;
inline constexpr const char* kSecurityBlocked = "file_security_blocked";
inline constexpr const char* kRecoveryBackup = "file_destination_changed_recovery_backup";

struct BeginReceiveRequest {
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> batch_id;
  std::optional<std::uint64_t> batch_index;
  std::optional<std::uint64_t> batch_total;
  std::string session_id;
};

// The command bodies, run on the blocking pool. begin answers {"folder", "folderLabel"};
// append the bytes received so far; finish and resolve a ReceiveOutcome.
Result<nlohmann::ordered_json> begin_file_receive(FileTransferState& state, const BeginReceiveRequest& request);
Result<std::uint64_t> append_file_receive(FileTransferState& state, const std::string& transfer_id,
                                          std::uint64_t offset, const std::string& data);
Result<nlohmann::ordered_json> finish_file_receive(FileTransferState& state, const std::string& transfer_id,
                                                   const std::string& sha256);
void cancel_file_receive(FileTransferState& state, const std::string& transfer_id);
Result<nlohmann::ordered_json> resolve_file_receive_conflict(FileTransferState& state, const std::string& transfer_id,
                                                             const std::string& choice,
                                                             const std::optional<std::string>& name);

// The commit of a verified file, under the active-receive lock.
enum class CommitResult { saved, conflict };
Result<CommitResult> commit_received_file(const FileTransferState& state, ActiveReceive& receive);
// Keeps every file on disk under a second name and forgets the part file; always fails
// with "file_destination_changed_recovery_backup".
Result<CommitResult> keep_recovery_backup(ActiveReceive& receive);
Result<nlohmann::ordered_json> conflict_outcome(const ActiveReceive& receive);
// Drops `receive` in every case.
Result<nlohmann::ordered_json> saved_outcome(FileTransferState& state, ActiveReceive receive);

// The last component of `folder` as text, or "" when there is none or it is not UTF-8.
std::string folder_label(const std::filesystem::path& folder);
// ".{transfer id}.part".
std::string part_file_name(const std::string& transfer_id);

}  // namespace velto::file_transfer
