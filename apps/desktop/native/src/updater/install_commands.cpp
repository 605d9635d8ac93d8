// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "updater/install_commands.h"

#include "commands.h"
#include "process_role.h"
#include "session_log/lifecycle.h"
#include "updater/download.h"
#include "updater/preconditions.h"
#include "updater/update_state.h"

#include "velto/common/runtime.h"

namespace velto::updater {
namespace {

using Json = nlohmann::json;
using shell::Invocation;

void reject(Invocation& inv, std::string_view code) { inv.reject(Json(std::string(code))); }

// The offer of that id while it lasts, copied out of the slot (which keeps it).
Result<UpdateOffer> accepted_offer(UpdateState& update, const std::string& offer_id) {
  auto slot = update.offer.lock();
  if (!slot) return fail("update_unavailable");
  const std::optional<UpdateOffer>& offer = **slot;
  if (!offer || offer->id != offer_id || update.steady_now() >= offer->expiry) return fail("update_expired");
  return *offer;
}

boost::asio::awaitable<void> install_command(Runtime& rt, std::function<bool()> host_only, Invocation inv) {
  auto offer_id = commands::args_of(inv).text("offerId");
  if (!offer_id) {
    inv.reject(Json(offer_id.error()));
    co_return;
  }
  auto window = inv.window();
  if (!window || window->label() != "main" || host_only()) {
    reject(inv, "update_permission_denied");
    co_return;
  }
  const shell::AppHandle app = inv.app();
  if (auto idle = check_update_idle(app); !idle) {
    reject(inv, idle.error());
    co_return;
  }
  auto update = inv.state<UpdateState>("update");
  if (!update) {
    reject(inv, update.error());
    co_return;
  }
  std::shared_ptr<UpdateState> state = *update;
  auto offer = accepted_offer(*state, *offer_id);
  if (!offer) {
    reject(inv, offer.error());
    co_return;
  }
  if (state->installing.exchange(true)) {
    reject(inv, "update_busy");
    co_return;
  }
  auto job = rt.run_blocking([offer = std::move(*offer), app] { return download_update_package(offer, app); });
  auto done = co_await std::move(job);
  state->installing.store(false);
  if (!done) {
    reject(inv, done.error() == kJoinFailed ? std::string("update_download_failed") : done.error());
    co_return;
  }
  session_log::mark_run_end("update");
  // The page has its answer before the exit is asked for; the run loop may end before
  // a later answer could reach it.
  inv.responder().resolve_text("null");
  app.exit(0);
}

}  // namespace

void register_install_commands(commands::Router& router, std::function<bool()> host_only) {
  if (!host_only) host_only = [] { return app::is_host_only(); };
  Runtime& rt = router.runtime();
  router.add_async("install_release_update",
                   [&rt, host_only](Invocation inv) { return install_command(rt, host_only, std::move(inv)); });
}

}  // namespace velto::updater
