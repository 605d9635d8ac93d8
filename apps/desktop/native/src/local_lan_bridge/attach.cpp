#include "local_lan_bridge/attach.h"

#include "host_input/state.h"
#include "local_lan/lan_shell.h"

namespace velto::lan_bridge {
namespace {

using nlohmann::json;
using lan_session::Clock;
using lan_session::LanSessionState;

// Steps 3 to 6 of the attach on the locked connection: the session of this id, active
// and live, with a link not yet attached.
Status attachable(const LanConnection& c, const std::string& session_id) {
  const auto& session = c.host_state.session;
  if (!session || session->session_id != session_id || session->state != LanSessionState::Active ||
      !c.host_state.session_live(Clock::now())) {
    return fail("lan_permission_denied");
  }
  if (!c.link) return fail("lan_session_expired");
  if (c.link->attached) return fail("lan_channel_already_attached");
  return {};
}

}  // namespace

std::string authenticated_wire() {
  return R"({"features":{"chat":1,"endToEnd":1,"inputRecovery":1,"printing":1,"wallpaper":true},)"
         R"("type":"authenticated"})";
}

Result<json> attach_channel(const local_lan::LanContext& context, std::string_view window,
                            const std::string& session_id, const Binder& binder) {
  if (window != local_lan::kMainWindow) return fail("lan_main_window_required");
  VELTO_TRY_ASSIGN(SharedConnection record, local_lan::LocalLanState::find_connection(context.primary, session_id));

  // A first look, so that a refused attach binds nothing.
  LanBridgeHandle handle;
  {
    auto guard = record->lock();
    if (!guard) return fail("lan_native_unavailable");
    VELTO_TRY(attachable(**guard, session_id));
    handle = LanBridgeHandle{(**guard).link->connection_id, session_id, record, (**guard).generation};
  }

  auto bridge = std::make_shared<LanBridgeContext>();
  bridge->lan = context;
  bridge->main_window = std::string(window);
  bridge->handle = handle;
  bridge->allowed_origin = context.allowed_origin;
  if (context.shell) bridge->host_input = context.shell->session_states().host_input;
  bridge->input_bridges = context.input_bridges;
  // Bound before the link is touched: a failure here loses no event and leaves the
  // link free for a later attach.
  auto endpoint = binder(context.runtime->get_executor(), *bridge);
  if (!endpoint) return fail("lan_native_unavailable");

  json events = json::array();
  {
    auto guard = record->lock();
    if (!guard) return fail("lan_native_unavailable");
    LanConnection& c = **guard;
    VELTO_TRY(attachable(c, session_id));
    // The same link and generation as at the first look, and still current.
    if (c.generation != handle.generation || c.link->connection_id != handle.connection_id ||
        !handle.matches(c)) {
      return fail("lan_session_expired");
    }
    c.link->attached = true;
    json first = json::object();
    first["connectionId"] = c.link->connection_id;
    first["kind"] = "data";
    first["sessionId"] = session_id;
    first["wire"] = authenticated_wire();
    events.push_back(std::move(first));
    for (auto& event : c.link->events) events.push_back(std::move(event));
    c.link->events.clear();
    c.link->event_bytes = 0;
  }
  serve(*endpoint, bridge);

  json out = json::object();
  out["bridge"] = json{{"token", std::string((*endpoint)->token())}, {"url", (*endpoint)->url()}};
  out["connectionId"] = handle.connection_id;
  out["events"] = std::move(events);
  return out;
}

}  // namespace velto::lan_bridge
