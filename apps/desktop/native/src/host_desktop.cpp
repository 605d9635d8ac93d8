// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_desktop.h"

#include "commands.h"
#include "local_lan/lease.h"
#include "velto/common/runtime.h"
#include "velto/platform/desktop_lock.h"

namespace velto::host_desktop {

DesktopStateSources default_desktop_state_sources() {
  DesktopStateSources sources;
  sources.lan_host_lease = [](const std::string& id) { return local_lan::host_lease_deadline(id); };
  // Asked only for an id LAN mode issued, which stays a LAN id for the rest of the run.
  sources.lan_session_deadline = [](const std::string& id) -> Status {
    auto lease = local_lan::host_lease_deadline(id);
    if (!lease) return std::move(lease).failure();
    if (!*lease) return fail("lan_session_expired");
    return {};
  };
  sources.lock_state = []() -> Result<std::string> {
    auto state = platform::desktop_lock_state();
    if (!state) return fail("input_desktop_state_unavailable");
    return std::string(platform::lock_state_text(*state));
  };
  return sources;
}

Result<std::string> get_host_desktop_state_blocking(host_input::HostInputState& input, const std::string& session_id,
                                                    const DesktopStateSources& sources) {
  auto lan_lease = sources.lan_host_lease(session_id);
  if (!lan_lease) return lan_lease.failure();
  std::optional<host_input::CaptureLease> capture;
  if (!*lan_lease) {
    auto live = host_input::capture_lease_liveness(input, session_id);
    if (!live) return live.failure();
    capture = std::move(*live);
  }

  // Held, not answered, until the session is seen live again.
  auto lock_state = sources.lock_state();

  if (*lan_lease) {
    if (**lan_lease <= input.clock().now()) return fail("lan_session_expired");
    VELTO_TRY(sources.lan_session_deadline(session_id));
  } else if (input.shut_down->load(std::memory_order_acquire) ||
             capture->stopped->load(std::memory_order_acquire) ||
             host_input::lease_remaining(*capture->lease) == host_input::Duration::zero()) {
    return fail("input_session_expired");
  }
  if (!lock_state) return fail("input_desktop_state_unavailable");
  return lock_state;
}

std::string host_desktop_state_json(const std::string& state) {
  return "{\"state\":\"" + state + "\",\"sessionId\":0}";
}

}  // namespace velto::host_desktop

namespace velto::commands {
namespace {

boost::asio::awaitable<void> get_host_desktop_state(Runtime& runtime, shell::Invocation inv) {
  auto session_id = args_of(inv).text("sessionId");
  if (!session_id) {
    inv.reject(nlohmann::json(session_id.error()));
    co_return;
  }
  auto input = inv.state<host_input::HostInputState>("hostInputState");
  if (!input) {
    inv.reject(nlohmann::json(input.error()));
    co_return;
  }
  if (auto main = require_main(inv, "input_main_window_required"); !main) {
    inv.reject(nlohmann::json(main.error()));
    co_return;
  }
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto job = runtime.run_blocking([input = *input, id = *session_id] {
    return host_desktop::get_host_desktop_state_blocking(*input, id, host_desktop::default_desktop_state_sources());
  });
  auto state = co_await std::move(job);
  if (!state) {
    inv.reject(nlohmann::json(state.error() == kJoinFailed ? "input_desktop_state_unavailable" : state.error()));
    co_return;
  }
  inv.responder().resolve_text(host_desktop::host_desktop_state_json(*state));
}

}  // namespace

void register_host_desktop_commands(Router& router) {
  Runtime& runtime = router.runtime();
  router.add_async("get_host_desktop_state",
                   [&runtime](shell::Invocation inv) { return get_host_desktop_state(runtime, std::move(inv)); });
}

}  // namespace velto::commands
