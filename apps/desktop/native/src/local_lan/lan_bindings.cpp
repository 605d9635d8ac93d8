// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The router's arms of the LAN commands: each reads its arguments in the order of its
// table, takes the calling window's label and hands both to its body. The asynchronous
// arms move the whole invocation into a task and return at once.

#include <string>
#include <utility>

#include "commands.h"
#include "device_identity.h"
#include "host_input_bridge/input_bridge.h"
#include "local_lan/lan_commands.h"
#include "local_lan_bridge/attach.h"
#include "state.h"
#include "velto/platform/displays.h"
#include "velto/platform/lan_addresses.h"
#include "velto/webview-shell/shell.h"

namespace velto::local_lan {
namespace {

using nlohmann::json;
using shell::Invocation;

std::string window_of(const Invocation& inv) {
  auto window = inv.window();
  return window ? window->label() : std::string();
}

Status hostable_desktop() {
  // Under Wayland the portals are asked once a session starts capturing.
  if (platform::is_wayland_session()) return {};
  auto x11 = platform::open_x11_connection();
  if (!x11) return fail("linux_desktop_unavailable");
  return {};
}

LanContext context_of(Runtime& runtime, const Invocation& inv) {
  const shell::AppHandle app = inv.app();
  LanContext context;
  context.runtime = &runtime;
  context.shell = lan_shell_of(app, runtime.get_executor());
  context.primary = app.expect_state<LocalLanState>().primary();
  context.desktop_check = hostable_desktop;
  context.device_id = [state = app.try_state<AppState>()](std::string_view name) -> Result<std::string> {
    if (!state) return fail("lan_native_unavailable");
    VELTO_TRY_ASSIGN(auto identity, identity::load_or_create_device_identity(state->identity, name));
    return identity.device_id;
  };
  context.addresses = [] { return platform::lan_ipv4_addresses(); };
  context.random = system_random();
  context.allowed_origin = std::string(shell::kAppOrigin);
  context.input_bridges = app.try_state<host_input_bridge::HostInputBridgeState>();
  return context;
}

Result<LocalPermissions> permissions_arg(const commands::Args& args) {
  VELTO_TRY_ASSIGN(json value, args.value("permissions"));
  auto read = read_permissions(value);
  if (!read) return args.record_error("permissions", read.error());
  return *read;
}

Result<std::optional<LocalPermissions>> optional_permissions_arg(const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto value, args.optional_value("permissions"));
  if (!value || value->is_null()) return std::optional<LocalPermissions>{};
  auto read = read_permissions(*value);
  if (!read) return args.record_error("permissions", read.error());
  return std::optional<LocalPermissions>(*read);
}

SecretBytes secret_of(const std::string& text) {
  return SecretBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Result<json> decode_error(const Status& decoded) { return fail(decoded.error()); }

}  // namespace

bool is_sync_lan_command(std::string_view name) {
  for (std::string_view sync : {"lan_status", "lan_approve", "lan_ready", "lan_set_permissions", "lan_addresses",
                                "is_lan_launch", "lan_send", "lan_stop_requests"}) {
    if (name == sync) return true;
  }
  return false;
}

Result<json> run_sync_lan_command(const LanContext& context, std::string_view window, std::string_view name,
                                  const commands::Args& args) {
  const SharedConnection& primary = context.primary;
  if (name == "lan_status") return status(window, primary);
  if (name == "lan_addresses") return addresses(window, context.addresses);
  if (name == "is_lan_launch") return json(is_lan_launch());
  if (name == "lan_stop_requests") return stop_requests(*context.shell, window, primary);
  if (name == "lan_approve") {
    VELTO_TRY_ASSIGN(std::string connection_id, args.text("connectionId"));
    VELTO_TRY_ASSIGN(bool accept, args.boolean("accept"));
    VELTO_TRY_ASSIGN(LocalPermissions permissions, permissions_arg(args));
    VELTO_TRY_ASSIGN(std::optional<std::string> code, args.optional_text("confirmationCode"));
    return approve(*context.shell, window, primary, connection_id, accept, permissions,
                   code ? std::optional<std::string_view>(*code) : std::nullopt);
  }
  if (name == "lan_ready") {
    VELTO_TRY_ASSIGN(std::string session_id, args.text("sessionId"));
    return ready(*context.shell, window, primary, session_id);
  }
  if (name == "lan_set_permissions") {
    VELTO_TRY_ASSIGN(std::string session_id, args.text("sessionId"));
    VELTO_TRY_ASSIGN(LocalPermissions permissions, permissions_arg(args));
    return set_permissions(*context.shell, window, primary, session_id, permissions);
  }
  if (name == "lan_send") {
    VELTO_TRY_ASSIGN(std::string connection_id, args.text("connectionId"));
    VELTO_TRY_ASSIGN(std::string wire, args.text("wireString"));
    VELTO_TRY(send_wire(window, primary, connection_id, wire));
    return json(nullptr);
  }
  return fail("Command " + std::string(name) + " not found");
}

boost::asio::awaitable<Result<json>> run_async_lan_command(LanContext context, std::string window, std::string name,
                                                           commands::Payload payload) {
  const commands::Args args(name, payload);
  if (name == "lan_start_share") {
    StartShareRequest r;
    auto decoded = [&]() -> Status {
      VELTO_TRY_ASSIGN(r.bind_ip, args.text("bindIp"));
      VELTO_TRY_ASSIGN(r.port, args.optional_unsigned_int<std::uint16_t>("port"));
      VELTO_TRY_ASSIGN(r.device_name, args.text("deviceName"));
      VELTO_TRY_ASSIGN(r.device_id, args.optional_text("deviceId"));
      VELTO_TRY_ASSIGN(r.permissions, optional_permissions_arg(args));
      return {};
    }();
    if (!decoded) co_return decode_error(decoded);
    auto task = start_share(std::move(context), std::move(window), std::move(r));
    co_return co_await std::move(task);
  }
  if (name == "lan_listen_requests") {
    ListenRequestsRequest r;
    auto decoded = [&]() -> Status {
      VELTO_TRY_ASSIGN(r.share_id, args.text("shareId"));
      VELTO_TRY_ASSIGN(r.bind_ip, args.text("bindIp"));
      VELTO_TRY_ASSIGN(r.device_name, args.text("deviceName"));
      VELTO_TRY_ASSIGN(r.device_id, args.optional_text("deviceId"));
      return {};
    }();
    if (!decoded) co_return decode_error(decoded);
    auto task = listen_requests(std::move(context), std::move(window), std::move(r));
    co_return co_await std::move(task);
  }
  if (name == "lan_connect" || name == "lan_request_connect") {
    const bool request_mode = name == "lan_request_connect";
    ConnectRequest r;
    r.request_mode = request_mode;
    auto decoded = [&]() -> Status {
      VELTO_TRY_ASSIGN(r.ip, args.text("ip"));
      if (request_mode) {
        r.port = kRequestPort;
      } else {
        VELTO_TRY_ASSIGN(r.port, args.unsigned_int<std::uint16_t>("port"));
        VELTO_TRY_ASSIGN(std::string password, args.text("password"));
        r.password = secret_of(password);
        std::fill(password.begin(), password.end(), '\0');
      }
      VELTO_TRY_ASSIGN(r.device_name, args.text("deviceName"));
      VELTO_TRY_ASSIGN(r.device_id, args.optional_text("deviceId"));
      return {};
    }();
    if (!decoded) co_return decode_error(decoded);
    auto task = connect_to_host(std::move(context), std::move(window), std::move(r));
    co_return co_await std::move(task);
  }
  if (name == "lan_stop") {
    StopRequest r;
    auto decoded = [&]() -> Status {
      VELTO_TRY_ASSIGN(r.connection_id, args.optional_text("connectionId"));
      VELTO_TRY_ASSIGN(r.share_id, args.optional_text("shareId"));
      VELTO_TRY_ASSIGN(r.operation_id, args.optional_text("operationId"));
      VELTO_TRY_ASSIGN(r.reason, args.optional_text("reason"));
      return {};
    }();
    if (!decoded) co_return decode_error(decoded);
    auto task = stop(std::move(context), std::move(window), std::move(r));
    auto stopped = co_await std::move(task);
    if (!stopped) co_return fail(stopped.error());
    co_return json(nullptr);
  }
  if (name == "lan_attach_channel") {
    auto session_id = args.text("sessionId");
    if (!session_id) co_return fail(session_id.error());
    co_return lan_bridge::attach_channel(context, window, *session_id);
  }
  co_return fail("Command " + name + " not found");
}

namespace {

boost::asio::awaitable<void> async_arm(Runtime& rt, Invocation inv) {
  auto task = run_async_lan_command(context_of(rt, inv), window_of(inv), inv.command(), inv.payload());
  auto outcome = co_await std::move(task);
  commands::answer(inv, outcome);
}

}  // namespace

void register_lan_commands(commands::Router& router) {
  Runtime& rt = router.runtime();
  for (const char* name : {"lan_status", "lan_approve", "lan_ready", "lan_set_permissions", "lan_addresses",
                           "is_lan_launch", "lan_send", "lan_stop_requests"}) {
    router.add_sync(name, [&rt](Invocation& inv) {
      commands::answer(inv, run_sync_lan_command(context_of(rt, inv), window_of(inv), inv.command(),
                                                 commands::args_of(inv)));
    });
  }
  for (const char* name : {"lan_start_share", "lan_listen_requests", "lan_connect", "lan_request_connect", "lan_stop",
                           "lan_attach_channel"}) {
    router.add_async(name, [&rt](Invocation inv) { return async_arm(rt, std::move(inv)); });
  }
}

}  // namespace velto::local_lan
