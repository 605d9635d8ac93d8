#pragma once
// Opening, renewing and stopping host input sessions and capture leases, binding a
// session to a captured display, and the session check every host input operation
// passes first. Session ids are accepted in any UUID text form and keyed by the text
// exactly as received.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "host_input/request.h"
#include "host_input/state.h"

namespace velto {
class Runtime;
}

namespace velto::host_input {

inline constexpr std::uint64_t max_lease_ms = 35000;

// None when both are absent; "input_display_context_invalid" when one is missing, the
// display id is not 1 to 128 bytes without control characters, or the stream
// generation is not a UUID text.
Result<std::optional<DisplayContext>> parse_display_context(const std::optional<std::string>& display_id,
                                                            const std::optional<std::string>& stream_generation);

// A follow request may ride only on a left-button press or release.
bool check_follow_request(std::string_view follow_request_id, const input::InputEvent& event);

// Success only for a live session of exactly this id text.
Status check_host_input_session(HostInputState& state, const std::string& session_id);

// Start, renew or stop; the blocking part runs on the runtime's blocking pool.
boost::asio::awaitable<Status> apply_input_session(Runtime& runtime, std::string_view window_label,
                                                   HostInputState& state, std::string session_id, std::string role,
                                                   bool active, bool input_allowed, std::uint64_t lease_ms);

// The blocking part; may wait up to the stopping limit (2 s) holding `sessions`.
Status start_or_renew_input_session(HostInputState& state, const std::string& session_id, const std::string& role,
                                    bool active, bool start, Instant deadline, Instant began);

boost::asio::awaitable<HostInputReply> apply_input_display(std::string_view window_label, HostInputState& state,
                                                           std::string session_id,
                                                           std::optional<std::string> display_id,
                                                           std::optional<std::string> stream_generation);

// Start, renew (to an earlier deadline too) or stop a capture lease.
Status apply_capture_session(std::string_view window_label, HostInputState& state, const std::string& session_id,
                             bool active, std::uint64_t lease_ms);

}  // namespace velto::host_input
