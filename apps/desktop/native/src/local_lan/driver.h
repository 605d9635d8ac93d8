#pragma once
// The driver of one authenticated LAN connection, the same routine on both ends. On
// the host it answers the controller's hello, opens the session, links it into the
// session topology and answers "pending"; on the controller it sends the hello and
// records the session the host offered. Both then make the session link, start the
// reader and writer threads and run a loop that polls the reader every 250 ms,
// applies every control message, hands checked data to the channel queue, queues a
// heartbeat every 2 s (renewing the topology link with it) and ends the connection on
// expiry, replacement or error.
//
// The driver occupies one blocking-pool thread for the whole connection. It takes a
// connection's lock for short steps only and never holds it while sending, receiving
// or waiting.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "local_lan/connection.h"
#include "local_lan/lan_shell.h"
#include "local_lan/wire.h"
#include "velto/common/result.h"
#include "velto/common/runtime.h"
#include "velto/transport/lan_transport.h"

namespace velto::local_lan {

inline constexpr auto kDriverPoll = std::chrono::milliseconds(250);
inline constexpr auto kHeartbeatEvery = std::chrono::seconds(2);
inline constexpr auto kTopologyLease = std::chrono::seconds(8);
inline constexpr auto kRequestTopologyLease = std::chrono::seconds(30);

// Runs the connection to its end. A set-up failure is returned as its code (nothing
// was ended); once the loop runs every end goes through end_connection and the answer
// is success, except a poisoned lock inside the loop ("lan_native_unavailable").
Status drive_connection(const LanShell& shell, transport::LanChannel channel, bool is_controller,
                        std::uint64_t generation, const SharedConnection& connection);

// One message received in the session loop.
Status handle_wire(Wire message, const SharedConnection& connection, std::uint64_t generation,
                   const std::string& connection_id, const std::string& session_id, Instant received_at,
                   const LanShell& shell, bool is_controller);

// Tells the peer why its set-up was refused (the outcome of the send is not awaited)
// and hands the code back.
std::string send_failure(std::string_view code, transport::LanSendHalf& half);

struct ExpectedSession {
  std::uint64_t generation = 0;
  std::string session_id;
};

// Ends the connection whose link carries `connection_id` (and, when given, the expected
// generation and session): ends the session, takes the link out and announces
// "lan-channel" {kind "closed"}, records the reason, logs stage "ended" (not for
// "lan_user_closed"), emits the state and, after the lock is let go, releases the
// session in the other subsystems. Does nothing when the link was replaced.
void end_connection(const LanShell& shell, const SharedConnection& primary, std::string_view connection_id,
                    const std::optional<ExpectedSession>& expected, std::string_view reason);

// The primary a record belongs to: its owner, or the record itself.
SharedConnection primary_of(const SharedConnection& record);

// Runs drive_connection as a blocking job and settles the record when it returns:
// logs a set-up failure, winds the record down, releases its session and folds it back
// into the primary.
boost::asio::awaitable<Status> start_connection_driver(Runtime& runtime, std::shared_ptr<const LanShell> shell,
                                                       transport::LanChannel channel, SharedConnection record,
                                                       std::uint64_t generation, bool controller);
// The controller's hand-over of an established channel; the result is dropped.
boost::asio::awaitable<void> run_outgoing_connection(Runtime& runtime, std::shared_ptr<const LanShell> shell,
                                                     transport::LanChannel channel, SharedConnection record,
                                                     std::uint64_t generation);

// With the record locked: approves a pending password-share session with the share's
// permissions and answers them. "lan_share_expired", "lan_session_expired", or the
// session state's code.
Result<LocalPermissions> auto_approve(LanConnection& record, std::string_view share_id,
                                      std::string_view connection_id, Instant now, std::uint64_t now_ms);
// A request connection's share must still be the live one; others always pass.
Status check_share(const LanConnection& record, Instant now);
// A request connection needs the code both users saw, byte for byte.
Status check_confirmation_code(const LanConnection& record, std::optional<std::string_view> code);


}  // namespace velto::local_lan
