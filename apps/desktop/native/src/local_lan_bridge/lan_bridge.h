#pragma once
// The loopback "/lan" endpoint of one attached LAN data channel: the page long-polls
// the channel's events with the session snapshot, sends wire strings into the session,
// renews the host's capture and input lease, opens the host input endpoint and stops
// the connection. The endpoint names its channel by a LanBridgeHandle and stops by
// itself within one 100 ms tick once the handle no longer designates the live, active
// session it was made for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <utility>  // boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "local_lan/connection.h"
#include "local_lan/lan_commands.h"
#include "velto/common/result.h"
#include "velto/common/watch.h"
#include "velto/loopback-http/server.h"

namespace velto::host_input {
class HostInputState;
}
namespace velto::host_input_bridge {
class HostInputBridgeState;
}

namespace velto::lan_bridge {

using local_lan::LanConnection;
using local_lan::SharedConnection;

struct LanBridgeHandle {
  std::string connection_id;
  std::string session_id;
  SharedConnection connection;
  std::uint64_t generation = 0;

  // With the connection locked: same generation, a link with both ids, the session of
  // that id, Active and live now.
  bool matches(const LanConnection& locked) const;
  // Lock and match; a poisoned lock is false.
  bool is_current() const;
  // Current, and this side is the session's host.
  bool is_live() const;
  // The link's notifier; "lan_native_unavailable" or "lan_session_expired".
  Result<std::shared_ptr<Watch<std::uint64_t>>> notifier() const;
  // Takes every queued event, oldest first: the text of {"events", "snapshot"};
  // "lan_native_unavailable" or "lan_session_expired".
  Result<std::string> poll() const;
};

struct LanBridgeContext {
  local_lan::LanContext lan;
  std::string main_window;
  LanBridgeHandle handle;
  std::string allowed_origin;
  std::shared_ptr<host_input::HostInputState> host_input;
  std::shared_ptr<host_input_bridge::HostInputBridgeState> input_bridges;
};

struct PollAction {};
struct SendAction {
  std::string wire_string;
};
struct StopAction {
  std::optional<std::string> reason;
};
struct RenewAction {
  bool input_allowed = false;
  std::uint64_t lease_ms = 0;
  std::optional<std::string> display_id;
  std::optional<std::string> stream_generation;
};
struct InputBridgeAction {
  std::optional<std::string> request_id;
};
using LanBridgeAction = std::variant<PollAction, SendAction, StopAction, RenewAction, InputBridgeAction>;

// One JSON object tagged by "action" with exactly its variant's members (a missing
// optional member and null alike); white space may follow it. Every refusal is
// "lan_message_invalid".
Result<LanBridgeAction> parse_action(std::string_view body);

inline constexpr std::size_t kMaxBody = 4198400;
inline constexpr std::size_t kPermits = 8;
inline constexpr std::chrono::milliseconds kPollWait{200};
inline constexpr std::uint64_t kMaxRenewLeaseMs = 8000;

// Runs one action: the text of its JSON result or its error code.
boost::asio::awaitable<Result<std::string>> run_action(const LanBridgeContext& context, LanBridgeAction action);

// The status and code of an action's error code as the endpoint answers it.
std::pair<std::uint16_t, std::string> map_error(std::string_view code);

// The gate, limits and replies of "/lan" for `context`; exposed for the fuzz target.
loopback_http::EndpointOptions endpoint_options(const LanBridgeContext& context);

// Binds 127.0.0.1 on a fresh port; "lan_native_unavailable" when it cannot. Not yet
// serving.
Result<std::shared_ptr<loopback_http::Endpoint>> bind(boost::asio::any_io_executor executor,
                                                      const LanBridgeContext& context);
// Starts serving the bound endpoint with the context.
void serve(const std::shared_ptr<loopback_http::Endpoint>& endpoint, std::shared_ptr<const LanBridgeContext> context);

}  // namespace velto::lan_bridge
