#pragma once
// Attaching the front end to the data link of an active LAN session: the link is
// marked attached, the events that waited for it are handed over after a synthesized
// "authenticated" event, and a "/lan" endpoint is started for the session.

#include <functional>
#include <memory>
#include <string>

#include <utility>  // boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "local_lan/lan_commands.h"
#include "local_lan_bridge/lan_bridge.h"

namespace velto::lan_bridge {

// Binds the endpoint of a context; lan_bridge::bind unless a test gives another.
using Binder = std::function<Result<std::shared_ptr<loopback_http::Endpoint>>(boost::asio::any_io_executor,
                                                                               const LanBridgeContext&)>;

// The wire of the first event: {"type":"authenticated","features":{...}}.
std::string authenticated_wire();

// {"connectionId", "events", "bridge": {"url", "token"}}, or "lan_main_window_required",
// "lan_native_unavailable", "lan_permission_denied", "lan_session_expired",
// "lan_channel_already_attached". The endpoint is bound before the link is touched:
// a failure leaves the link unattached with its events still queued.
Result<nlohmann::json> attach_channel(const local_lan::LanContext& context, std::string_view window,
                                      const std::string& session_id, const Binder& binder = bind);

}  // namespace velto::lan_bridge
