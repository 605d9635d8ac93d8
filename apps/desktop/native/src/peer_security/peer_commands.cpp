#include "peer_security/peer_commands.h"

#include "commands.h"
#include "peer_security/peer_security.h"
#include "velto/common/json.h"

namespace velto::commands {
namespace {

using shell::Invocation;
using peer_security::PeerSecurity;
using Body = Result<peer_security::Json> (*)(PeerSecurity&, std::string_view, const Args&);

// Answers keep the declared key order of their records, so they go out as text.
void answer_ordered(Invocation& inv, const Result<peer_security::Json>& outcome) {
  if (outcome) {
    inv.responder().resolve_text(json::write_ordered(*outcome));
  } else {
    inv.reject(nlohmann::json(outcome.error()));
  }
}

// The calling window, then the state, then the arguments (decoded by the body before
// its own window check), so an argument error wins over a wrong window.
template <Body body>
void arm(Invocation& inv) {
  auto window = inv.window();
  if (!window) return inv.reject(nlohmann::json(window.error())), void();
  auto security = inv.state<PeerSecurity>("peerSecurity");
  if (!security) return inv.reject(nlohmann::json(security.error())), void();
  answer_ordered(inv, body(**security, window->label(), args_of(inv)));
}

void exchange(Invocation& inv) {
  auto window = inv.window();
  if (!window) return inv.reject(nlohmann::json(window.error())), void();
  shell::AppHandle app = inv.app();
  auto security = inv.state<PeerSecurity>("peerSecurity");
  if (!security) return inv.reject(nlohmann::json(security.error())), void();
  // Posted to the shell without waiting; a refusal changes nothing for the handshake.
  auto bring_main_forward = [&app] {
    if (auto main = app.window("main")) {
      (void)main->show();
      (void)main->unminimize();
      (void)main->focus();
    }
  };
  answer_ordered(inv, peer_security::peer_exchange(**security, window->label(), bring_main_forward, args_of(inv)));
}

boost::asio::awaitable<void> machine_trust(Invocation inv) {
  auto window = inv.window();
  if (!window) {
    inv.reject(nlohmann::json(window.error()));
    co_return;
  }
  answer_ordered(inv, peer_security::machine_peer_trust(window->label(), args_of(inv)));
  co_return;
}

}  // namespace

void register_peer_commands(Router& router) {
  router.add_sync("peer_begin", arm<peer_security::peer_begin>);
  router.add_sync("peer_exchange", exchange);
  router.add_sync("peer_seal", arm<peer_security::peer_seal>);
  router.add_sync("peer_open", arm<peer_security::peer_open>);
  router.add_sync("peer_approve", arm<peer_security::peer_approve>);
  router.add_sync("peer_pending", arm<peer_security::peer_pending>);
  router.add_sync("peer_close", arm<peer_security::peer_close>);
  router.add_sync("peer_trust_list", arm<peer_security::peer_trust_list>);
  router.add_sync("peer_forget", arm<peer_security::peer_forget>);
  router.add_sync("peer_set_verification_policy", arm<peer_security::peer_set_verification_policy>);
  router.add_async("machine_peer_trust", machine_trust);
}

}  // namespace velto::commands
