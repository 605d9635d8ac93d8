#pragma once
// The commands of LAN mode and the input rules they share. Synchronous bodies run on
// the GTK main thread and only queue, never wait on a socket; the asynchronous ones
// (share, request listener, connect, stop) run as tasks on the async runtime and never
// hold a LAN lock across a wait.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "local_lan/connection.h"
#include "local_lan/lan_shell.h"
#include "velto/common/result.h"
#include "velto/common/runtime.h"
#include "velto/common/secret.h"
#include "velto/crypto/lan_password.h"
#include "velto/transport/lan_transport.h"

#include "command_args.h"

namespace velto::commands {
class Router;
}
namespace velto::host_input_bridge {
class HostInputBridgeState;
}

namespace velto::local_lan {

inline constexpr std::uint16_t kSharePort = 43897;
inline constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::uint64_t kPasswordDrawLimit = 0xF7FFFFFFFFFFFFFFULL;
inline constexpr std::size_t kMaxWireText = 2097152;

// The LAN address rule: the canonical dotted quad of an address in 10/8, 172.16/12,
// 192.168/16 or 169.254/16, as four bytes in network order; else "lan_address_invalid".
Result<std::array<std::uint8_t, 4>> check_lan_address(std::string_view text);
// The device-name rule: 1 to 80 bytes of UTF-8, not only white space, no control
// characters (below U+0020, U+007F to U+009F); else "lan_device_name_invalid".
Status check_device_name(std::string_view name);
// `LocalPermissions` as an object of exactly the four booleans, or an array of four
// booleans in the order input, text, image, file. The failure is a reason text.
Result<LocalPermissions> read_permissions(const nlohmann::json& value);
// A stop reason: absent or empty is "lan_user_closed", else it must be a LAN failure
// code; "lan_message_invalid" otherwise.
Result<std::string> check_stop_reason(std::optional<std::string_view> reason);
// A given device id: exactly 64 hexadecimal digits, to its canonical UUID text; else
// "lan_session_invalid".
Result<std::string> check_device_id(std::string_view id);

// Fills its buffer with random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
RandomSource system_random();
// Eight characters of the alphabet with a letter and a digit among them.
SecretBytes generate_share_password(const RandomSource& random);

// What the asynchronous commands reach besides their arguments. Tests give their own.
struct LanContext {
  Runtime* runtime = nullptr;
  std::shared_ptr<const LanShell> shell;
  SharedConnection primary;
  // Whether this desktop can be hosted; "linux_desktop_unavailable" otherwise.
  std::function<Status()> desktop_check;
  // This installation's device id, created with the name when there is none yet.
  std::function<Result<std::string>(std::string_view name)> device_id;
  std::function<Result<std::vector<std::string>>()> addresses;
  RandomSource random;
  // The clock of the listeners' attempt windows; the steady clock when empty.
  std::function<Instant()> clock;
  // What an attached channel's "/lan" endpoint needs: the web view's own origin, the
  // only one it serves, and the host input endpoints it opens.
  std::string allowed_origin;
  std::shared_ptr<host_input_bridge::HostInputBridgeState> input_bridges;
};

// The synchronous bodies.
Result<nlohmann::json> status(std::string_view window, const SharedConnection& primary);
Result<nlohmann::json> approve(const LanShell& shell, std::string_view window, const SharedConnection& primary,
                               std::string_view connection_id, bool accept, LocalPermissions permissions,
                               std::optional<std::string_view> confirmation_code);
Result<nlohmann::json> ready(const LanShell& shell, std::string_view window, const SharedConnection& primary,
                             std::string_view session_id);
Result<nlohmann::json> set_permissions(const LanShell& shell, std::string_view window,
                                       const SharedConnection& primary, std::string_view session_id,
                                       LocalPermissions permissions);
Result<nlohmann::json> addresses(std::string_view window,
                                 const std::function<Result<std::vector<std::string>>()>& list);
bool is_lan_launch();
Status send_wire(std::string_view window, const SharedConnection& primary, std::string_view connection_id,
                 std::string_view wire_string);
Result<nlohmann::json> stop_requests(const LanShell& shell, std::string_view window, const SharedConnection& primary);

// With the record locked: "lan_share_expired" unless it holds the unexpired share
// `share_id` bound to `bind_address`; else a copy of it.
Result<LanShareSettings> share_for_request(const LanConnection& primary, std::string_view share_id,
                                           std::string_view bind_address, Instant now);
// The session ids of the peers that hold a copy of the share and have a session.
std::vector<std::string> share_peer_session_ids(const LanConnection& primary);

struct StartShareRequest {
  std::string bind_ip;
  std::optional<std::uint16_t> port;
  std::string device_name;
  std::optional<std::string> device_id;
  std::optional<LocalPermissions> permissions;
};
struct ListenRequestsRequest {
  std::string share_id;
  std::string bind_ip;
  std::string device_name;
  std::optional<std::string> device_id;
};
struct ConnectRequest {
  std::string ip;
  std::uint16_t port = 0;
  SecretBytes password;
  std::string device_name;
  std::optional<std::string> device_id;
  bool request_mode = false;
};
struct StopRequest {
  std::optional<std::string> connection_id;
  std::optional<std::string> share_id;
  std::optional<std::string> operation_id;
  std::optional<std::string> reason;
};

boost::asio::awaitable<Result<nlohmann::json>> start_share(LanContext context, std::string window,
                                                           StartShareRequest request);
boost::asio::awaitable<Result<nlohmann::json>> listen_requests(LanContext context, std::string window,
                                                               ListenRequestsRequest request);
boost::asio::awaitable<Result<nlohmann::json>> connect_to_host(LanContext context, std::string window,
                                                               ConnectRequest request);
boost::asio::awaitable<Status> stop(LanContext context, std::string window, StopRequest request);

// The listeners of a share and of request mode, and their admissions.
struct ShareListenerStart {
  int listener = -1;  // owned, bound and listening
  std::string share_id;
  StopReceiver stop;
  std::shared_ptr<const crypto::LanSharePassword> password;
  std::uint64_t generation = 0;
};
boost::asio::awaitable<void> run_share_listener(LanContext context, ShareListenerStart start);
boost::asio::awaitable<void> admit_password_connection(LanContext context, transport::LanChannel channel,
                                                       std::uint64_t generation);
struct RequestListenerStart {
  int listener = -1;  // owned
  std::string listener_id;
  StopReceiver stop;
};
boost::asio::awaitable<void> run_request_listener(LanContext context, RequestListenerStart start);
boost::asio::awaitable<void> admit_request_connection(LanContext context, std::string share_id,
                                                      SharedConnection peer, transport::LanSocket socket);

// The commands by name, with their arguments read as the router reads them; the
// router's arms and the LAN test peer go through these.
bool is_sync_lan_command(std::string_view name);
Result<nlohmann::json> run_sync_lan_command(const LanContext& context, std::string_view window, std::string_view name,
                                            const commands::Args& args);
boost::asio::awaitable<Result<nlohmann::json>> run_async_lan_command(LanContext context, std::string window,
                                                                     std::string name, commands::Payload payload);

// Binds every LAN command in the router.
void register_lan_commands(commands::Router& router);

}  // namespace velto::local_lan
