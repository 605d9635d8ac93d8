/*
 * Runs one offered share and one session as a state machine driven wholly by the times the caller
 * passes in. A session enters through accept_session or join_session, which both finish in
 * store_session, and then moves from Pending to Approved to Active. Expiry is never written down
 * as a state: a record whose deadline or hard limit is reached keeps its last state and merely
 * stops counting as live. The transitions look the record up through live_session_of first, so an
 * expired or unknown session is reported before a wrong state. Monotonic instants make the
 * decisions; the millisecond values are only carried along for display.
 */
#include "velto/lan-session/lan_host_state.h"

#include <algorithm>

#include "velto/common/uuid.h"

namespace velto::lan_session {
namespace {

// Strict, so a limit is exclusive: with a 30 s window, 29 s after the start passes and exactly 30
// s does not.
bool before(Instant now, Instant limit) { return now < limit; }

// The state has to be tested as well as the times, because end_session leaves both limits as they
// were and they may still lie ahead.
bool live(const LanSessionRecord& s, Instant now) {
  return s.state != LanSessionState::Ended && before(now, s.deadline) && before(now, s.hard_limit);
}

// Session and HostLease have no flag of their own and come out false, so check_permission must
// settle those two before it asks here.
bool allowed_by(const LocalPermissions& p, LanUseKind use) {
  switch (use) {
    case LanUseKind::Input: return p.input;
    case LanUseKind::Text: return p.text;
    case LanUseKind::Image: return p.image;
    case LanUseKind::File: return p.file;
    default: return false;
  }
}

}  // namespace

// Compares the window with the room left under the cap instead of adding first, so the sum cannot
// wrap. With 10 ms of room a 30000 ms window gives the cap.
std::uint64_t add_display_ms(std::uint64_t now_ms, std::uint64_t window_ms) {
  const std::uint64_t base = std::min(now_ms, kMaxDisplayMs);
  return window_ms >= kMaxDisplayMs - base ? kMaxDisplayMs : base + window_ms;
}

Result<std::string> LanHostState::new_share(Instant now) {
  if (session_live(now)) return fail("lan_busy");
  std::string id = Uuid::random_v4().to_string();
  share = LanShare{id, now + kShareWindow};
  // Whatever is left here is ended or past its limits. Once it is dropped, its connection id names
  // nothing, and end_session answers nothing for it.
  session.reset();
  return id;
}

// Within this class only accept_session asks this, so a stored session outlives its share, and a
// share still in its window can admit another session later.
bool LanHostState::share_valid(std::string_view share_id, Instant now) const {
  return share && share->id == share_id && before(now, share->expires_at);
}

bool LanHostState::session_live(Instant now) const { return session && live(*session, now); }

Result<LanSessionRecord> LanHostState::accept_session(std::string_view share_id, std::string_view host_login_id,
                                                      std::string_view controller_login_id, Instant now,
                                                      std::uint64_t now_ms) {
  // The share is tested before the session, so a wrong share id gets "lan_share_expired" even
  // while another session is live.
  if (!share_valid(share_id, now)) return fail("lan_share_expired");
  if (session_live(now)) return fail("lan_busy");
  const std::string session_id = Uuid::random_v4().to_string();
  const std::string connection_id = Uuid::random_v4().to_string();
  return store_session(session_id, connection_id, host_login_id, controller_login_id, LanRole::Host, now, now_ms);
}

Result<LanSessionRecord> LanHostState::join_session(std::string_view session_id, std::string_view connection_id,
                                                    std::string_view host_login_id,
                                                    std::string_view controller_login_id, Instant now,
                                                    std::uint64_t now_ms) {
  if (session_live(now)) return fail("lan_busy");
  return store_session(session_id, connection_id, host_login_id, controller_login_id, LanRole::Controller, now,
                       now_ms);
}

Result<LanSessionRecord> LanHostState::store_session(std::string_view session_id, std::string_view connection_id,
                                                     std::string_view host_login_id,
                                                     std::string_view controller_login_id, LanRole role,
                                                     Instant now, std::uint64_t now_ms) {
  // Every check comes before the assignment to `session`, so refused ids leave an earlier record
  // in place.
  for (std::string_view id : {session_id, connection_id, host_login_id, controller_login_id}) {
    if (!Uuid::parse(id)) return fail("lan_session_invalid");
  }
  if (host_login_id == controller_login_id) return fail("lan_session_invalid");
  LanSessionRecord record;
  record.session_id.assign(session_id);
  record.connection_id.assign(connection_id);
  record.host_login_id.assign(host_login_id);
  record.controller_login_id.assign(controller_login_id);
  record.deadline = now + kPendingWindow;
  // Provisional: activate sets it again. Until then the much shorter pending and approved
  // deadlines run out first.
  record.hard_limit = now + kHardLimit;
  record.created_at_ms = std::min(now_ms, kMaxDisplayMs);
  // The literal is kPendingWindow in milliseconds; approve_as and activate repeat their windows
  // the same way, so each pair must change together.
  record.expires_at_ms = add_display_ms(now_ms, 30000);
  record.role = role;
  record.state = LanSessionState::Pending;
  session = record;
  return record;
}

// The pointer leads into `session` and is good only until that is reset or replaced. Null stands
// for no session, another connection id or a lapsed one alike.
LanSessionRecord* LanHostState::live_session_of(std::string_view connection_id, Instant now) {
  if (!session || session->connection_id != connection_id || !live(*session, now)) return nullptr;
  return &*session;
}

Status LanHostState::approve_as(LanRole role, std::string_view connection_id, LocalPermissions permissions,
                                Instant now, std::uint64_t now_ms) {
  LanSessionRecord* s = live_session_of(connection_id, now);
  if (s == nullptr) return fail("lan_session_expired");
  // The role keeps the two public entries apart: approve works only on a record made by
  // accept_session, record_approval only on one made by join_session.
  if (s->state != LanSessionState::Pending || s->role != role) return fail("lan_permission_denied");
  s->state = LanSessionState::Approved;
  s->permissions = permissions;
  // Counted from the approval, not from creation: approved 10 s in, the session must be activated
  // before 130 s.
  s->deadline = now + kApprovedWindow;
  s->expires_at_ms = add_display_ms(now_ms, 120000);
  return {};
}

Status LanHostState::approve(std::string_view connection_id, LocalPermissions permissions, Instant now,
                             std::uint64_t now_ms) {
  return approve_as(LanRole::Host, connection_id, permissions, now, now_ms);
}

Status LanHostState::record_approval(std::string_view connection_id, LocalPermissions permissions, Instant now,
                                     std::uint64_t now_ms) {
  return approve_as(LanRole::Controller, connection_id, permissions, now, now_ms);
}

Status LanHostState::activate(std::string_view connection_id, Instant now, std::uint64_t now_ms) {
  LanSessionRecord* s = live_session_of(connection_id, now);
  if (s == nullptr) return fail("lan_session_expired");
  if (s->state != LanSessionState::Approved) return fail("lan_permission_denied");
  s->state = LanSessionState::Active;
  s->hard_limit = now + kHardLimit;
  // The first keepalive must come within 8 s of activation. The display expiry below shows the
  // hard limit instead, so keepalive has no need to touch it.
  s->deadline = now + kHeartbeatWindow;
  s->expires_at_ms = add_display_ms(now_ms, 7200000);
  return {};
}

Status LanHostState::keepalive(std::string_view connection_id, Instant now) {
  LanSessionRecord* s = live_session_of(connection_id, now);
  if (s == nullptr) return fail("lan_session_expired");
  if (s->state != LanSessionState::Active) return fail("lan_permission_denied");
  // Near the end the hard limit wins: 7195 s after activation the sum would be 7203 s, and the
  // deadline becomes 7200 s.
  s->deadline = std::min(s->hard_limit, now + kHeartbeatWindow);
  return {};
}

Status LanHostState::set_permission(std::string_view connection_id, LocalPermissions permissions, LanRole role,
                                    Instant now) {
  LanSessionRecord* s = live_session_of(connection_id, now);
  if (s == nullptr) return fail("lan_session_expired");
  if (s->state != LanSessionState::Active || s->role != role) return fail("lan_permission_denied");
  // Replaces all four flags at once; a caller changing one must pass the other three as they
  // stand.
  s->permissions = permissions;
  return {};
}

Result<Instant> LanHostState::check_permission(std::string_view session_id, LanRole role, LanUseKind use,
                                               Instant now) const {
  // An ended session within its times passes this first test and is refused below.
  if (!session || session->session_id != session_id || session->role != role || !before(now, session->deadline) ||
      !before(now, session->hard_limit)) {
    return fail("lan_session_expired");
  }
  const LanSessionRecord& s = *session;
  bool allowed = false;
  if (s.state == LanSessionState::Approved) {
    // Before activation the host's lease is the one use granted, whatever the permission flags
    // say.
    allowed = use == LanUseKind::HostLease && role == LanRole::Host;
  } else if (s.state == LanSessionState::Active) {
    switch (use) {
      case LanUseKind::Session: allowed = true; break;
      case LanUseKind::HostLease: allowed = role == LanRole::Host; break;
      default: allowed = allowed_by(s.permissions, use); break;
    }
  }
  if (!allowed) return fail("lan_permission_denied");
  // An approved session with 100 s left still answers now + 8 s, so a later change of permissions
  // is noticed at the next query. Asking does not extend the deadline.
  return std::min({now + kHeartbeatWindow, s.deadline, s.hard_limit});
}

std::optional<std::string> LanHostState::end_session(std::optional<std::string_view> connection_id) {
  if (!session) return std::nullopt;
  if (connection_id && *connection_id != session->connection_id) return std::nullopt;
  // The record stays, so a repeated call can still answer its id, while live() now refuses it and
  // a new session may take its place.
  session->state = LanSessionState::Ended;
  session->permissions = LocalPermissions{};
  return session->session_id;
}

}  // namespace velto::lan_session
