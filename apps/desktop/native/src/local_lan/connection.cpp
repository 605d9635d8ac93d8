#include "local_lan/connection.h"

#include <mutex>

#include "local_lan/lan_error.h"

namespace velto::local_lan {
namespace {

// The lease checks find LAN mode here; only the first state made counts.
struct PublishedPrimary {
  std::mutex mutex;
  bool published = false;
  std::weak_ptr<ConnectionCell> primary;
};

PublishedPrimary& published_slot() {
  static PublishedPrimary* slot = new PublishedPrimary();
  return *slot;
}

void publish(const SharedConnection& primary) {
  PublishedPrimary& slot = published_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.published) return;
  slot.published = true;
  slot.primary = primary;
}

void end_session_record(LanHostState& state) {
  if (state.session) {
    state.session->state = LanSessionState::Ended;
    state.session->permissions = LocalPermissions{};
  }
}

void stop_listeners(LanConnection& primary) {
  if (primary.share_listener_stop) {
    primary.share_listener_stop->signal();
    primary.share_listener_stop.reset();
  }
  if (primary.request_listener) {
    primary.request_listener->stop.signal();
    primary.request_listener.reset();
  }
}

}  // namespace

PeerCounts count_peers(const LanConnection& primary) {
  PeerCounts counts;
  for (const auto& [key, record] : primary.peers) {
    auto guard = record->lock();
    bool pending = false;
    if (guard) {
      const LanConnection& c = **guard;
      const auto& session = c.host_state.session;
      pending = c.request_peer &&
                (!session || (session->state != LanSessionState::Approved && session->state != LanSessionState::Active));
    }
    ++(pending ? counts.pending_requests : counts.connected);
  }
  return counts;
}

void LanConnection::note_issued(std::string_view id) {
  if (issued_sessions.size() >= kMaxIssuedSessions) return;
  if (auto uuid = Uuid::parse(id)) issued_sessions.insert(*uuid);
}

SharedConnection published_primary() {
  PublishedPrimary& slot = published_slot();
  std::lock_guard lock(slot.mutex);
  return slot.primary.lock();
}

LocalLanState::LocalLanState() : primary_(std::make_shared<ConnectionCell>()) {
  // Nobody else can hold the new record yet.
  auto guard = primary_->lock();
  (*guard)->login_id = Uuid::random_v4().to_string();
  publish(primary_);
}

Result<SharedConnection> LocalLanState::find_connection(const SharedConnection& primary, std::string_view id) {
  auto guard = primary->lock();
  if (!guard) return fail("lan_native_unavailable");
  for (const auto& [key, peer] : (*guard)->peers) {
    auto peer_guard = peer->lock();
    if (!peer_guard) return fail("lan_native_unavailable");
    const LanConnection& record = **peer_guard;
    const bool by_operation = record.operation_id && *record.operation_id == id;
    const auto& session = record.host_state.session;
    const bool by_session = session && (session->session_id == id || session->connection_id == id);
    if (by_operation || by_session) return peer;
  }
  return primary;
}

Result<SharedConnection> LocalLanState::begin_connect(const SharedConnection& primary, std::string login_id,
                                                     std::string name) {
  auto guard = primary->lock();
  if (!guard) return fail("lan_native_unavailable");
  LanConnection& p = **guard;
  if (p.peers.size() >= kMaxPeers || p.link) return fail("lan_busy");
  auto record = std::make_shared<ConnectionCell>();
  std::string operation_id = Uuid::random_v4().to_string();
  {
    auto r = record->lock();
    LanConnection& c = **r;
    c.operation_id = operation_id;
    c.login_id = std::move(login_id);
    c.name = std::move(name);
    c.owner = primary;
    c.busy = true;
    c.sharing = true;
  }
  p.peers[operation_id] = record;
  p.sharing = true;
  p.end_reason.reset();
  return record;
}

bool LocalLanState::knows_session(const LanConnection& record, std::string_view id) {
  if (const std::string* current = record.session_id(); current && *current == id) return true;
  auto uuid = Uuid::parse(id);
  return uuid && record.issued_sessions.contains(*uuid);
}

Status LocalLanState::stop_for_update(const SharedConnection& primary) {
  auto guard = primary->lock();
  if (!guard) return fail("update_busy");
  LanConnection& p = **guard;
  if (p.busy || p.link || !p.peers.empty()) return fail("update_busy");
  stop_listeners(p);
  p.host_state.share.reset();
  p.share_settings.reset();
  p.generation += 1;
  p.sharing = false;
  return {};
}

void LocalLanState::shutdown(const SharedConnection& primary) {
  auto guard = primary->lock();
  if (!guard) return;
  LanConnection& p = **guard;
  stop_listeners(p);
  if (p.link) {
    p.link->reader_stop.signal();
    p.link.reset();
  }
  (void)end_peer_requests(p);
  end_session_record(p.host_state);
  p.host_state.share.reset();
  p.share_settings.reset();
  p.sharing = false;
}

void LocalLanState::remember_sessions(LanConnection& primary, const SharedConnection& record,
                                      const std::unordered_set<Uuid>& sessions,
                                      std::optional<std::string_view> reason) {
  for (const Uuid& id : sessions) {
    if (primary.issued_sessions.size() >= kMaxIssuedSessions) break;
    primary.issued_sessions.insert(id);
  }
  std::erase_if(primary.peers, [&](const auto& entry) { return entry.second == record; });
  if (primary.peers.empty() && !primary.share_settings) primary.sharing = false;
  if (reason && *reason != "lan_user_closed") primary.end_reason = LanError::end_reason(*reason);
}

void stop_request_listener(LanConnection& primary) {
  if (primary.request_listener) {
    primary.request_listener->stop.signal();
    primary.request_listener.reset();
  }
  std::erase_if(primary.peers, [](const auto& entry) {
    auto guard = entry.second->lock();
    if (!guard) return false;
    LanConnection& peer = **guard;
    if (!peer.request_peer) return false;
    if (peer.host_state.session && peer.host_state.session->state == LanSessionState::Active) return false;
    peer.generation += 1;
    end_session_record(peer.host_state);
    peer.busy = false;
    peer.link.reset();
    return true;
  });
}

std::vector<std::string> end_peer_requests(LanConnection& primary) {
  std::vector<std::string> ended;
  for (const auto& [key, record] : primary.peers) {
    auto guard = record->lock();
    if (!guard) continue;
    LanConnection& peer = **guard;
    if (peer.host_state.session) {
      end_session_record(peer.host_state);
      ended.push_back(peer.host_state.session->session_id);
    }
    for (const Uuid& id : peer.issued_sessions) {
      if (primary.issued_sessions.size() >= kMaxIssuedSessions) break;
      primary.issued_sessions.insert(id);
    }
    peer.host_state.share.reset();
    peer.share_settings.reset();
    peer.generation += 1;
    peer.sharing = false;
    peer.link.reset();
  }
  primary.peers.clear();
  return ended;
}

Status stop_share(LanConnection& primary, std::optional<std::string_view> connection_id, std::string_view share_id) {
  if (!primary.share_settings || primary.share_settings->id != share_id) return fail("lan_session_expired");
  if (connection_id) {
    if (!primary.link || primary.link->connection_id != *connection_id) return fail("lan_session_expired");
  } else if (primary.link) {
    return fail("lan_session_expired");
  }
  stop_request_listener(primary);

  // This desktop's own outgoing connections are no part of the share: keep them.
  std::unordered_map<std::string, SharedConnection> outgoing;
  for (auto it = primary.peers.begin(); it != primary.peers.end();) {
    bool own = false;
    if (auto guard = it->second->lock()) own = !(*guard)->share_settings && !(*guard)->request_peer;
    if (own) {
      outgoing.emplace(it->first, std::move(it->second));
      it = primary.peers.erase(it);
    } else {
      ++it;
    }
  }
  (void)end_peer_requests(primary);
  primary.peers = std::move(outgoing);

  primary.generation += 1;
  if (primary.share_listener_stop) {
    primary.share_listener_stop->signal();
    primary.share_listener_stop.reset();
  }
  (void)primary.host_state.end_session();
  primary.host_state.share.reset();
  primary.share_settings.reset();
  primary.busy = false;
  primary.operation_id.reset();
  if (!primary.link) primary.sharing = !primary.peers.empty();
  return {};
}

bool lan_live(const SharedConnection& primary, Instant now) {
  auto guard = primary->lock();
  if (!guard) return true;
  const LanConnection& p = **guard;
  return p.busy || p.link || !p.peers.empty() || p.host_state.session_live(now);
}

}  // namespace velto::local_lan
