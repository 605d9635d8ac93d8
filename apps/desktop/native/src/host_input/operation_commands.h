#pragma once
// The bodies of the host input operation commands, after their arguments are decoded:
// the window check, the argument checks, the session check, then exactly one request
// to the session's executor, whose answer is the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "host_input/request.h"
#include "host_input/state.h"
#include "velto/input/input_event.h"

namespace velto::host_input {

boost::asio::awaitable<HostInputReply> inject_input(std::string_view window_label, HostInputState& state,
                                                    std::string session_id, input::InputEventDto event,
                                                    std::optional<std::uint64_t> diagnostic_sequence,
                                                    std::optional<std::string> display_id,
                                                    std::optional<std::string> stream_generation);

// release_host_input (ReleaseAll), get_host_input_status (QueryStatus) and
// request_host_secure_attention (SecureAttention).
boost::asio::awaitable<HostInputReply> host_input_operation(std::string_view window_label, HostInputState& state,
                                                            std::string session_id, RequestBody request);

}  // namespace velto::host_input
