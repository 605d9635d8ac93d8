#include "file_transfer/session.h"

#include <chrono>
#include <utility>

#include "file_transfer/descriptor.h"
#include "file_transfer/part_record.h"
#include "local_lan/lease.h"
#include "velto/common/uuid.h"

namespace velto::file_transfer {

FileTransferState::FileTransferState(FileTransferOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = host_input::steady_clock();
  part_records_ = options_.part_record_dir.empty() ? part_record_dir() : options_.part_record_dir;
}

Result<Instant> FileTransferState::check_lan(const std::string& session_id, const std::string& role,
                                             Instant deadline) const {
  if (options_.lan_check) return options_.lan_check(session_id, role, host_input::LanUse::files, deadline);
  return local_lan::check_session_use(session_id, role, local_lan::LanUseKind::File, deadline);
}

bool is_uuid_text(const std::string& text) { return static_cast<bool>(Uuid::parse(text)); }

Status check_file_session(FileTransferState& state, const std::string& session_id) {
  auto leases = state.leases.lock();
  if (!leases) return fail(kPoisoned);
  auto it = (*leases)->find(session_id);
  if (it == (*leases)->end()) return fail(kSessionUnavailable);
  const FileSessionLease& lease = it->second;
  if (state.clock().now() >= lease.deadline) return fail(kSessionUnavailable);
  // With the lease map held, so that a lease cannot change under the check.
  auto allowed = state.check_lan(session_id, lease.role, lease.deadline);
  if (!allowed) return fail(allowed.error());
  return {};
}

namespace {

Status check_claim_holder(FileTransferState& state, const std::string& session_id,
                          const std::string* reservation_id) {
  VELTO_TRY(check_file_session(state, session_id));
  auto claim = state.claim.lock();
  if (!claim) return fail(kSessionUnavailable);
  const auto& held = **claim;
  if (held && held->session_id == session_id && (reservation_id == nullptr || held->reservation_id == *reservation_id)) {
    return {};
  }
  return fail(kTransferBusy);
}

// Takes the slot's record out when it belongs to the session. The record is dropped
// by the caller after the slot's lock is let go: dropping it may close files.
template <class Record, class Owns>
std::optional<Record> take_if(PoisonMutex<std::optional<Record>>& slot, Owns owns) {
  auto guard = slot.lock();
  if (!guard) return std::nullopt;
  auto& record = **guard;
  if (!record || !owns(*record)) return std::nullopt;
  return std::exchange(record, std::nullopt);
}

template <class Record, class Owns>
bool release_slot(PoisonMutex<std::optional<Record>>& slot, Owns owns) {
  return take_if(slot, owns).has_value();
}

}  // namespace

Status check_claim_session(FileTransferState& state, const std::string& session_id) {
  return check_claim_holder(state, session_id, nullptr);
}

Status check_claim(FileTransferState& state, const std::string& session_id, const std::string& reservation_id) {
  return check_claim_holder(state, session_id, &reservation_id);
}

Status check_session_file_size(FileTransferState& state, const std::string& session_id, std::uint64_t bytes) {
  VELTO_TRY(check_file_session(state, session_id));
  auto leases = state.leases.lock();
  if (!leases) return fail(kSessionUnavailable);
  auto it = (*leases)->find(session_id);
  if (it == (*leases)->end()) return fail(kSessionUnavailable);
  if (bytes > it->second.max_file_bytes) return fail(kSizeLimit);
  return {};
}

Status check_plan_batch_size(FileTransferState& state, const std::string& session_id,
                             const std::vector<std::uint64_t>& sizes) {
  VELTO_TRY_ASSIGN(std::uint64_t total, batch_total(sizes));
  return check_session_file_size(state, session_id, total);
}

std::vector<std::string> list_file_sessions(FileTransferState& state) {
  std::vector<std::string> ids;
  {
    auto leases = state.leases.lock();
    if (!leases) return {};
    for (const auto& [id, lease] : **leases) ids.push_back(id);
  }
  std::vector<std::string> live;
  for (std::string& id : ids) {
    if (check_file_session(state, id)) live.push_back(std::move(id));
  }
  return live;
}

void close_file_session(FileTransferState& state, const std::string& session_id) {
  auto operation = state.operation.lock();
  if (!operation) return;
  remove_file_session(state, session_id);
}

void remove_file_session(FileTransferState& state, const std::string& session_id) {
  if (auto leases = state.leases.lock()) (*leases)->erase(session_id);
  release_session_state(state, session_id);
}

void release_session_state(FileTransferState& state, const std::string& session_id) {
  auto same = [&](const auto& record) { return record.session_id == session_id; };
  auto same_optional = [&](const auto& record) { return record.session_id && *record.session_id == session_id; };
  bool cleared = release_slot(state.claim, same);
  (void)release_slot(state.checksum_transfer, same);
  (void)release_slot(state.active_receive, same);
  cleared = release_slot(state.staged_file, same_optional) || cleared;
  cleared = release_slot(state.outgoing_batch, same_optional) || cleared;
  (void)release_slot(state.receive_plan, same);
  (void)release_slot(state.folder_choice, same);
  if (cleared) state.staging_generation.fetch_add(1);
}

void release_all_file_transfers(FileTransferState& state) {
  auto operation = state.operation.lock();
  if (!operation) return;
  auto any = [](const auto&) { return true; };
  (void)release_slot(state.claim, any);
  // Whatever staging still runs stops at its next comparison.
  state.staging_generation.fetch_add(1);
  if (auto leases = state.leases.lock()) (*leases)->clear();
  (void)release_slot(state.active_receive, any);
  (void)release_slot(state.staged_file, any);
  (void)release_slot(state.checksum_transfer, any);
  (void)release_slot(state.outgoing_batch, any);
  (void)release_slot(state.receive_plan, any);
  (void)release_slot(state.folder_choice, any);
}

Result<Instant> check_file_session_request(FileTransferState& state, const FileSessionRequest& r) {
  if (!is_uuid_text(r.session_id)) return fail(kSessionUnavailable);
  if ((r.role != "controller" && r.role != "host") || r.lease_ms > kMaxLeaseMs) return fail(kSessionUnavailable);
  if (r.max_file_bytes != 20971520 && r.max_file_bytes != 157286400 && r.max_file_bytes != 262144000) {
    return fail(kSizeLimit);
  }
  Instant deadline = state.clock().now() + std::chrono::milliseconds(r.lease_ms);
  if (r.active && r.file_allowed) {
    VELTO_TRY_ASSIGN(deadline, state.check_lan(r.session_id, r.role, deadline));
  }
  return deadline;
}

Status apply_file_session_request(FileTransferState& state, const FileSessionRequest& r, Instant deadline) {
  auto operation = state.operation.lock();
  if (!operation) return fail(kSessionUnavailable);
  if (r.active && r.file_allowed && r.lease_ms > 0) {
    if (state.clock().now() >= deadline) return fail(kSessionUnavailable);
    auto again = state.check_lan(r.session_id, r.role, deadline);
    if (!again) return fail(again.error());
    auto leases = state.leases.lock();
    if (!leases) return fail(kPoisoned);
    (**leases)[r.session_id] = FileSessionLease{r.session_id, r.role, deadline, r.max_file_bytes};
    return {};
  }
  remove_file_session(state, r.session_id);
  return {};
}

Status claim_file_transfer(FileTransferState& state, const std::string& session_id,
                           const std::string& reservation_id) {
  if (!is_uuid_text(reservation_id)) return fail(kSessionUnavailable);
  auto operation = state.operation.lock();
  if (!operation) return fail(kSessionUnavailable);
  VELTO_TRY(check_file_session(state, session_id));
  auto claim = state.claim.lock();
  if (!claim) return fail(kSessionUnavailable);
  if (**claim) return fail(kTransferBusy);
  **claim = TransferClaim{session_id, reservation_id};
  return {};
}

Status release_file_transfer(FileTransferState& state, const std::string& session_id,
                             const std::string& reservation_id) {
  auto operation = state.operation.lock();
  if (!operation) return fail(kSessionUnavailable);
  {
    auto claim = state.claim.lock();
    if (!claim) return fail(kSessionUnavailable);
    const auto& held = **claim;
    if (!held || held->session_id != session_id || held->reservation_id != reservation_id) return {};
  }
  release_session_state(state, session_id);
  return {};
}

}  // namespace velto::file_transfer
