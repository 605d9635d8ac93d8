/*
 * Renders a connection record as one JSON document and moves data towards the front end. A primary
 * record's document contains those of its peers, built by the same function under each peer's
 * lock, while a peer's document lists no peers of its own. Emitting a state first raises the
 * revision, so the document carries the new number, and tells the change watchers last. Session
 * data takes another path: it is wrapped as an event and queued on the record's link, within a
 * slot limit and a byte budget. Time left on a lease comes from the session clock, whereas the
 * timestamps made here come from the wall clock.
 */
#include "local_lan/snapshot.h"

#include <limits>
#include <string>

#include "local_lan/wire.h"
#include "velto/common/json.h"

namespace velto::local_lan {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A reader that holds JSON numbers as doubles still gets each integer up to this one exactly.
constexpr std::uint64_t kMaxMs = 9007199254740991ULL;
// 15 minutes.
constexpr std::uint64_t kLoginWindowMs = 900000;

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Indexed by the numeric value of the session state, so the order of the names must follow that
// enum. snapshot() also uses 0 for a record with nothing going on and 1 for a share without a
// session. Other numbers read as "idle".
const char* phase_name(int phase) {
  static constexpr const char* kNames[] = {"idle", "sharing", "pending", "preparing", "active", "ended"};
  return phase >= 0 && phase <= 5 ? kNames[phase] : "idle";
}

json device(const std::string& id, const std::string& name, const std::optional<std::string>& ip) {
  return json{{"id", id}, {"name", name}, {"ip", text_or_null(ip)}};
}

// The record must have a session; it is dereferenced unchecked, and snapshot() tests for it first.
json session_json(const LanConnection& record) {
  const auto& s = *record.host_state.session;
  const bool host = s.role == LanRole::Host;
  const std::string peer_name = record.peer_name.value_or("");
  json out = json::object();
  out["id"] = s.session_id;
  out["hostLoginId"] = s.host_login_id;
  out["controllerLoginId"] = s.controller_login_id;
  out["mode"] = "lan";
  out["lanAccess"] = record.request_mode ? "request" : "password";
  // Coarser than the snapshot's "phase": whatever is neither ended nor active, an approved session
  // included, reads "pending".
  out["state"] = s.state == LanSessionState::Ended ? "ended" : s.state == LanSessionState::Active ? "active" : "pending";
  // Held back until the session has ended, while the snapshot's "error" shows the same reason in
  // any state.
  out["reason"] = s.state == LanSessionState::Ended && record.end_reason ? json(std::string(*record.end_reason))
                                                                         : json(nullptr);
  out["createdAt"] = s.created_at_ms;
  out["expiresAt"] = s.expires_at_ms;
  // The record knows itself by name and local address, and the other side by peer name and
  // address. The role decides which goes where: on a controller, hostDevice gets the peer's
  // details and controllerDevice its own.
  out["hostDevice"] = host ? device(s.host_login_id, record.name, record.local_address)
                           : device(s.host_login_id, peer_name, record.peer_address);
  out["controllerDevice"] = host ? device(s.controller_login_id, peer_name, record.peer_address)
                                 : device(s.controller_login_id, record.name, record.local_address);
  out["hostAccessMode"] = "interactive";
  out["inputAllowed"] = s.permissions.input;
  out["clipboardAllowed"] = s.permissions.text;
  out["imageAllowed"] = s.permissions.image;
  out["fileAllowed"] = s.permissions.file;
  return out;
}

}  // namespace

bool is_peer_record(const LanConnection& record) {
  // An owner once set marks the record for good, even after the primary is gone.
  const std::weak_ptr<ConnectionCell> none;
  // owner_before compares control blocks, which an expired weak_ptr still holds, so this differs
  // from a test with lock() or expired(). Both directions are needed because a set owner may sort
  // on either side of the empty one.
  return record.owner.owner_before(none) || none.owner_before(record.owner);
}

std::uint64_t lease_ms(const LanConnection& record, Instant now) {
  const auto& s = record.host_state.session;
  if (!s || s->state == LanSessionState::Ended) return 0;
  // Whichever limit comes first ends the lease; extending the deadline past the hard limit gains
  // nothing.
  const Instant until = std::min(s->deadline, s->hard_limit);
  if (until <= now) return 0;
  const auto remaining = until - now;
  // An approved session may show up to 120000 ms, one in another live state up to 8000 ms.
  const std::chrono::nanoseconds cap = s->state == LanSessionState::Approved ? 120s : 8s;
  if (remaining > cap) return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(cap).count()) * 1000;
  // Part milliseconds are dropped: 7999600000 ns gives 7 * 1000 + 999 = 7999. Less than one
  // millisecond left reads 0, like an ended lease.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
  return static_cast<std::uint64_t>(ns / 1000000000) * 1000 + static_cast<std::uint64_t>(ns % 1000000000) / 1000000;
}

json snapshot(const LanConnection& record, Instant now) {
  const auto& session = record.host_state.session;
  const bool peer = is_peer_record(record);
  const bool has_share = record.share_settings.has_value();

  json role = nullptr;
  int phase = 0;
  // A session outranks the share settings, so a host that shares and has a session shows the
  // session's phase.
  if (session) {
    role = session->role == LanRole::Host ? "host" : "controller";
    phase = static_cast<int>(session->state);
  } else if (has_share) {
    role = "host";
    phase = 1;
  }

  json out = json::object();
  out["role"] = role;
  out["phase"] = phase_name(phase);
  if (record.sharing) {
    json login = json::object();
    login["id"] = record.login_id;
    login["kind"] = "guest";
    login["ownerId"] = nullptr;
    login["identityId"] = nullptr;
    login["deviceId"] = record.login_id;
    login["name"] = record.name;
    login["epoch"] = 0;
    // Without a session the expiry is counted from now, so it moves forward with each snapshot.
    login["expiresAt"] = session ? session->expires_at_ms : epoch_millis() + kLoginWindowMs;
    login["consent"] = role == "host";
    login["desktopReady"] = true;
    out["login"] = std::move(login);
  } else {
    out["login"] = nullptr;
  }
  out["session"] = session ? session_json(record) : json(nullptr);
  // The password goes in as readable text, so the whole document is as sensitive as the password
  // itself. A peer record shows null here even when it has share settings.
  if (has_share && !peer) {
    const auto& share = *record.share_settings;
    out["share"] = json{{"id", share.id},
                        {"address", share.bind_address},
                        {"port", share.port},
                        {"password", std::string(reinterpret_cast<const char*>(share.password.span().data()), share.password.size())},
                        {"expiresAt", share.expires_at_ms},
                        {"permissions", permissions_json(share.permissions)}};
  } else {
    out["share"] = nullptr;
  }
  json peers = json::array();
  if (!peer) {
    for (const auto& [key, cell] : record.peers) {
      // The caller already holds the primary's lock, so the order is primary first, then peer.
      // Code that held a peer and then locked its primary could deadlock with this loop.
      auto guard = cell->lock();
      if (!guard) continue;
      peers.push_back(snapshot(**guard, now));
    }
  }
  out["peers"] = std::move(peers);
  out["connectionId"] = record.link ? json(record.link->connection_id) : json(nullptr);
  out["operationId"] = text_or_null(record.operation_id);
  out["revision"] = record.revision.load(std::memory_order_acquire);
  out["requestCode"] = text_or_null(record.request_code);
  out["requestListener"] = record.request_listener
                               ? json{{"address", record.request_listener->address}, {"port", kRequestPort}}
                               : json(nullptr);
  out["permissions"] = permissions_json(session ? session->permissions : LocalPermissions{});
  out["leaseMs"] = lease_ms(record, now);
  out["peerName"] = text_or_null(record.peer_name);
  out["error"] = record.end_reason ? json(std::string(*record.end_reason)) : json(nullptr);
  return out;
}

json snapshot(const LanConnection& record) { return snapshot(record, lan_session::Clock::now()); }

void emit_state(const LanShell& shell, LanConnection& record) {
  // fetch_add returns the old value. With a revision of 4 this gives 5, and the snapshot below
  // loads the same 5.
  const std::uint64_t revision = record.revision.fetch_add(1, std::memory_order_acq_rel) + 1;
  const bool peer = is_peer_record(record);
  json document = snapshot(record);
  shell.emit_to_main(peer ? "lan-peer-state" : "lan-state", document);
  // Comes last, so a watcher woken by this revision finds its event already handed to the shell.
  record.changes->set(revision);
}

Status queue_channel_event(LanConnection& record, const json& envelope) {
  if (!record.link) return fail("lan_session_expired");
  LanSessionLink& link = *record.link;
  json event = json::object();
  event["connectionId"] = link.connection_id;
  event["sessionId"] = link.session_id;
  event["kind"] = "data";
  // Written into text of its own size: a megabyte frame is neither grown by doubling
  // nor copied again.
  std::string wire;
  wire.reserve(velto::json::written_size(envelope));
  velto::json::append_sorted(wire, envelope);
  event["wire"] = std::move(wire);
  // The event's size as a poll will write it, counted rather than written.
  const std::uint64_t size = velto::json::written_size(event);
  // The sum stops at the maximum instead of wrapping round to a small number that would pass the
  // budget check.
  const std::uint64_t total =
      link.event_bytes > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                           : link.event_bytes + size;
  // A total of exactly 4194304 still fits. The link is changed only after this check, so a refusal
  // leaves queue and byte count as they were.
  if (link.events.size() >= kChannelEventSlots || total > kChannelEventBudget) return fail("lan_queue_full");
  link.event_bytes = total;
  link.events.push_back(std::move(event));
  // The value grows with each event, so a watcher sees a change even if it missed the one before.
  link.notifier->set(link.notifier->get() + 1);
  return {};
}

std::uint64_t epoch_millis_of(const timespec& clock) {
  if (clock.tv_sec < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(clock.tv_sec);
  // Tested before the multiplication, which could otherwise overflow. Seconds equal to the limit,
  // 9007199254740, can still pass it with 992 ms or more, hence the second clamp below.
  if (seconds > kMaxMs / 1000) return kMaxMs;
  const std::uint64_t ms = seconds * 1000 + static_cast<std::uint64_t>(clock.tv_nsec) / 1000000;
  return ms > kMaxMs ? kMaxMs : ms;
}

std::uint64_t epoch_millis() {
  timespec now{};
  // A clock that cannot be read gives 0, the same as a time before 1970.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return epoch_millis_of(now);
}

}  // namespace velto::local_lan
