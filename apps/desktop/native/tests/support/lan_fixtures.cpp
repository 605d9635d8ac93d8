#include "support/lan_fixtures.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velto::local_lan::testing {
namespace {

void require(const Status& s) {
  if (!s) throw std::runtime_error(s.error());
}

}  // namespace

SessionIds open_session(LanConnection& record, Phase phase, LocalPermissions permissions, LanRole role) {
  const Instant now = lan_session::Clock::now();
  const std::uint64_t ms = 1'700'000'000'000ULL;
  if (record.login_id.empty()) record.login_id = Uuid::random_v4().to_string();
  SessionIds ids;
  if (role == LanRole::Host) {
    auto share = record.host_state.new_share(now);
    if (!share) throw std::runtime_error(share.error());
    auto s = record.host_state.accept_session(*share, record.login_id, kPeerLogin, now, ms);
    if (!s) throw std::runtime_error(s.error());
    ids = {s->session_id, s->connection_id};
  } else {
    ids = {Uuid::random_v4().to_string(), Uuid::random_v4().to_string()};
    auto s = record.host_state.join_session(ids.session_id, ids.connection_id, kPeerLogin, record.login_id, now, ms);
    if (!s) throw std::runtime_error(s.error());
  }
  record.note_issued(ids.session_id);
  if (phase == Phase::pending) return ids;
  if (role == LanRole::Host) {
    require(record.host_state.approve(ids.connection_id, permissions, now, ms));
  } else {
    require(record.host_state.record_approval(ids.connection_id, permissions, now, ms));
  }
  if (phase == Phase::approved) return ids;
  require(record.host_state.activate(ids.connection_id, now, ms));
  record.link.emplace();
  record.link->connection_id = ids.connection_id;
  record.link->session_id = ids.session_id;
  if (phase == Phase::ended) {
    (void)record.host_state.end_session();
    record.link.reset();
  }
  return ids;
}

SharedConnection add_peer(LanConnection& primary, const SharedConnection& primary_cell, const std::string& key,
                          Phase phase, LocalPermissions permissions) {
  auto peer = std::make_shared<ConnectionCell>();
  {
    auto guard = peer->lock();
    LanConnection& p = **guard;
    p.login_id = primary.login_id;
    p.owner = primary_cell;
    p.sharing = true;
    (void)open_session(p, phase, permissions);
  }
  primary.peers.emplace(key, peer);
  return peer;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string without_hyphens(std::string text) {
  std::erase(text, '-');
  return text;
}

}  // namespace velto::local_lan::testing
