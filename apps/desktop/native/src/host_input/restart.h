#pragma once
// Host input as a whole rather than single events: the restart of a session's
// registration with the executor (a fresh injection back end under the same id, lease
// and display binding), and the probes that find out whether this desktop takes
// injected input at all, on a throw-away adapter.

#include <optional>
#include <string>
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "host_input/request.h"
#include "host_input/state.h"
#include "host_input/submit.h"
#include "velto/common/result.h"
#include "velto/common/runtime.h"

namespace velto::host_input {

// {step, code} of a failed restart, as the page receives it.
struct InputRestartFailure {
  std::string step;
  std::string code;
};
using RestartOutcome = Result<void, InputRestartFailure>;
// {"code":…,"step":…}, keys sorted.
std::string serialize_restart_failure(const InputRestartFailure& failure);

boost::asio::awaitable<RestartOutcome> restart_host_input(Runtime& runtime, std::string window, HostInputState& state,
                                                          std::string session_id,
                                                          std::optional<std::string> request_id);

// Blocking: holds `sessions` throughout, the wait of up to 2 s for the executor too.
Status restart_input_session(HostInputState& state, const std::string& session_id,
                             const std::optional<std::string>& request_id, const InputSessionHandle& handle);

// The status a successful probe answers.
HostInputStatus probe_status();
// Blocking: starts an adapter, tests its readiness and drops it.
HostInputReply probe_input_adapter(const HostInputState& state);
boost::asio::awaitable<HostInputReply> probe_host_input(Runtime& runtime, std::string window,
                                                        const HostInputState& state);

boost::asio::awaitable<HostInputReply> enable_host_input_elevation(Runtime& runtime, std::string window,
                                                                   HostInputState& state, std::string session_id);
// None: on Wayland without a live portal session granted keyboard and pointer.
boost::asio::awaitable<Result<std::optional<HostInputStatus>>> get_host_input_permission(Runtime& runtime,
                                                                                         std::string window,
                                                                                         const HostInputState& state);
Status disable_host_input_permission(std::string_view window);

}  // namespace velto::host_input
