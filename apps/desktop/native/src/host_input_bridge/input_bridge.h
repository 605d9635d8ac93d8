#pragma once
// The loopback endpoint "/input": one per host input session, opened by a command of
// the main window, through which the page streams inject, release and status requests
// to the session's queue at a high rate.
//
// All input bridges of the process share eight connection permits. A bridge lives
// until its session stops being valid (polled every 25 ms and checked on every
// request), until a later opening for the same session id text replaces it, or until
// its listener fails; then its port closes and its connections drop without a reply.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host_input/state.h"
#include "host_input/submit.h"
#include "host_input_bridge/bridge_request.h"
#include "velto/common/mutex.h"
#include "velto/common/result.h"
#include "velto/loopback-http/server.h"

namespace velto::host_input_bridge {

inline constexpr std::size_t input_bridge_permits = 8;
inline constexpr std::size_t input_bridge_body_limit = 4096;
inline constexpr std::chrono::seconds input_bridge_body_time{2};
inline constexpr std::chrono::milliseconds input_bridge_liveness_interval{25};

class HostInputBridgeState {
 public:
  HostInputBridgeState() = default;

  const std::shared_ptr<loopback_http::PermitPool> connection_permits =
      loopback_http::PermitPool::make(input_bridge_permits);
  // By session id text exactly as received. An entry whose bridge has stopped stays
  // until the next opening sweeps it.
  PoisonMutex<std::unordered_map<std::string, std::shared_ptr<loopback_http::Endpoint>>> bridges;
};

struct InputBridgeOpened {
  std::string url;
  std::string token;
};

// {"url":...,"token":...} in that order.
std::string input_bridge_reply_json(const InputBridgeOpened& opened);

// Checks in this order: window "main" ("input_main_window_required"), a request id
// that is a UUID text ("input_diagnostic_invalid"), the live session (the codes of
// input_session_handle), the listener ("input_bridge_unavailable"), the session still
// valid ("input_session_expired"), the bridge map ("input_bridge_unavailable").
// `allowed_origin` is the web view's own origin.
Result<InputBridgeOpened> open_input_bridge(std::string_view window_label, host_input::HostInputState& input,
                                            HostInputBridgeState& bridges, const std::string& session_id,
                                            const std::optional<std::string>& request_id,
                                            boost::asio::any_io_executor executor, std::string allowed_origin);

// What a request that passed the gate goes through: declared length, capped and timed
// body read, the strict body reader, the action's checks and the submission.
boost::asio::awaitable<loopback_http::Reply> input_bridge_request(const host_input::InputSessionHandle& session,
                                                                  loopback_http::Request& request);

// A parsed request that passed its action's own checks, ready to submit.
struct PreparedAction {
  std::optional<std::uint64_t> diagnostic_sequence;
  std::optional<std::string> recovery_request_id;
  host_input::SubmitAction action;
};

// Inject: the sequence (1 to 2^53 - 1, "input_diagnostic_invalid"), the display context
// and follow request ("input_display_context_invalid"), the event's validation
// ("input_event_invalid"). Release and status: a recovery request id is a UUID text
// ("input_diagnostic_invalid").
Result<PreparedAction> prepare_bridge_action(BridgeRequest request);

// Submits the action and waits for the executor's answer.
boost::asio::awaitable<host_input::HostInputReply> run_bridge_action(const host_input::InputSessionHandle& session,
                                                                     PreparedAction action);

// The gate's replies of "/input".
loopback_http::GateReplies input_bridge_gate_replies();

}  // namespace velto::host_input_bridge
