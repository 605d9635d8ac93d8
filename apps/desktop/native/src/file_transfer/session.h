#pragma once
// File leases, the transfer claim and the gates every file command runs first. Each
// gate takes the locks it needs itself and lets them go before it answers; a gate's
// error text is the calling command's answer unchanged.

#include <cstdint>
#include <string>
#include <vector>

#include "file_transfer/state.h"
#include "velto/common/result.h"

namespace velto::file_transfer {

// A live lease, and LAN mode still permits files in the session.
Status check_file_session(FileTransferState& state, const std::string& session_id);
// check_file_session, and the claim is held by this session.
Status check_claim_session(FileTransferState& state, const std::string& session_id);
// check_file_session, and the claim is exactly (session id, reservation id).
Status check_claim(FileTransferState& state, const std::string& session_id, const std::string& reservation_id);
// check_file_session, and `bytes` is within the lease's size limit.
Status check_session_file_size(FileTransferState& state, const std::string& session_id, std::uint64_t bytes);
// The batch limits, then check_session_file_size on the total.
Status check_plan_batch_size(FileTransferState& state, const std::string& session_id,
                             const std::vector<std::uint64_t>& sizes);
// The ids of the lease map that pass check_file_session; empty when it is poisoned.
std::vector<std::string> list_file_sessions(FileTransferState& state);

// LAN mode's end of a session's file session. The caller holds no file-transfer lock
// and not LAN mode's session state.
void close_file_session(FileTransferState& state, const std::string& session_id);
// Removes the lease, then release_session_state.
void remove_file_session(FileTransferState& state, const std::string& session_id);
// Empties every slot whose record belongs to the session, one slot at a time.
void release_session_state(FileTransferState& state, const std::string& session_id);
// The application's stop: every slot but the received paths, without regard to
// sessions; nothing when the operation lock is poisoned.
void release_all_file_transfers(FileTransferState& state);

struct FileSessionRequest {
  std::string session_id;
  std::string role;
  bool active = false;
  bool file_allowed = false;
  std::uint64_t lease_ms = 0;
  std::uint64_t max_file_bytes = 0;
};
// set_file_transfer_session for window "main": the checks before the blocking pool
// answer the proposed deadline; the rest runs on the pool under the operation lock.
Result<Instant> check_file_session_request(FileTransferState& state, const FileSessionRequest& request);
Status apply_file_session_request(FileTransferState& state, const FileSessionRequest& request, Instant deadline);

// claim_file_transfer and release_file_transfer for window "main".
Status claim_file_transfer(FileTransferState& state, const std::string& session_id, const std::string& reservation_id);
Status release_file_transfer(FileTransferState& state, const std::string& session_id, const std::string& reservation_id);

// The accepted UUID text forms, checked but never normalised.
bool is_uuid_text(const std::string& text);

}  // namespace velto::file_transfer
