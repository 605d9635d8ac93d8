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
#include "local_lan/lan_commands.h"
#include "state.h"
#include "velto/platform/displays.h"
#include "velto/platform/lan_addresses.h"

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
  context.shell = lan_shell_of(app);
  context.primary = app.expect_state<LocalLanState>().primary();
  context.desktop_check = hostable_desktop;
  context.device_id = [state = app.try_state<AppState>()](std::string_view name) -> Result<std::string> {
    if (!state) return fail("lan_native_unavailable");
    VELTO_TRY_ASSIGN(auto identity, identity::load_or_create_device_identity(state->identity, name));
    return identity.device_id;
  };
  context.addresses = [] { return platform::lan_ipv4_addresses(); };
  context.random = system_random();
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

boost::asio::awaitable<void> start_share_arm(Runtime& rt, Invocation inv) {
  const auto args = commands::args_of(inv);
  StartShareRequest r;
  auto decoded = [&]() -> Status {
    VELTO_TRY_ASSIGN(r.bind_ip, args.text("bindIp"));
    VELTO_TRY_ASSIGN(r.port, args.optional_unsigned_int<std::uint16_t>("port"));
    VELTO_TRY_ASSIGN(r.device_name, args.text("deviceName"));
    VELTO_TRY_ASSIGN(r.device_id, args.optional_text("deviceId"));
    VELTO_TRY_ASSIGN(r.permissions, optional_permissions_arg(args));
    return {};
  }();
  if (!decoded) {
    inv.reject(json(decoded.error()));
    co_return;
  }
  auto task = start_share(context_of(rt, inv), window_of(inv), std::move(r));
  auto outcome = co_await std::move(task);
  commands::answer(inv, outcome);
}

boost::asio::awaitable<void> listen_requests_arm(Runtime& rt, Invocation inv) {
  const auto args = commands::args_of(inv);
  ListenRequestsRequest r;
  auto decoded = [&]() -> Status {
    VELTO_TRY_ASSIGN(r.share_id, args.text("shareId"));
    VELTO_TRY_ASSIGN(r.bind_ip, args.text("bindIp"));
    VELTO_TRY_ASSIGN(r.device_name, args.text("deviceName"));
    VELTO_TRY_ASSIGN(r.device_id, args.optional_text("deviceId"));
    return {};
  }();
  if (!decoded) {
    inv.reject(json(decoded.error()));
    co_return;
  }
  auto task = listen_requests(context_of(rt, inv), window_of(inv), std::move(r));
  auto outcome = co_await std::move(task);
  commands::answer(inv, outcome);
}

boost::asio::awaitable<void> connect_arm(Runtime& rt, Invocation inv, bool request_mode) {
  const auto args = commands::args_of(inv);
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
  if (!decoded) {
    inv.reject(json(decoded.error()));
    co_return;
  }
  auto task = connect_to_host(context_of(rt, inv), window_of(inv), std::move(r));
  auto outcome = co_await std::move(task);
  commands::answer(inv, outcome);
}

boost::asio::awaitable<void> stop_arm(Runtime& rt, Invocation inv) {
  const auto args = commands::args_of(inv);
  StopRequest r;
  auto decoded = [&]() -> Status {
    VELTO_TRY_ASSIGN(r.connection_id, args.optional_text("connectionId"));
    VELTO_TRY_ASSIGN(r.share_id, args.optional_text("shareId"));
    VELTO_TRY_ASSIGN(r.operation_id, args.optional_text("operationId"));
    VELTO_TRY_ASSIGN(r.reason, args.optional_text("reason"));
    return {};
  }();
  if (!decoded) {
    inv.reject(json(decoded.error()));
    co_return;
  }
  auto task = stop(context_of(rt, inv), window_of(inv), std::move(r));
  auto outcome = co_await std::move(task);
  if (outcome) {
    inv.resolve(json(nullptr));
  } else {
    inv.reject(json(outcome.error()));
  }
}

SharedConnection primary_of_app(const Invocation& inv) {
  return inv.app().expect_state<LocalLanState>().primary();
}

}  // namespace

void register_lan_commands(commands::Router& router) {
  Runtime& rt = router.runtime();
  router.add_sync("lan_status", [](Invocation& inv) {
    const std::string window = window_of(inv);
    commands::answer(inv, status(window, primary_of_app(inv)));
  });
  router.add_sync("lan_approve", [](Invocation& inv) {
    const auto args = commands::args_of(inv);
    auto shell = lan_shell_of(inv.app());
    const std::string window = window_of(inv);
    auto run = [&]() -> Result<json> {
      VELTO_TRY_ASSIGN(std::string connection_id, args.text("connectionId"));
      VELTO_TRY_ASSIGN(bool accept, args.boolean("accept"));
      VELTO_TRY_ASSIGN(LocalPermissions permissions, permissions_arg(args));
      VELTO_TRY_ASSIGN(std::optional<std::string> code, args.optional_text("confirmationCode"));
      return approve(*shell, window, primary_of_app(inv), connection_id, accept, permissions,
                     code ? std::optional<std::string_view>(*code) : std::nullopt);
    };
    commands::answer(inv, run());
  });
  router.add_sync("lan_ready", [](Invocation& inv) {
    const auto args = commands::args_of(inv);
    auto shell = lan_shell_of(inv.app());
    const std::string window = window_of(inv);
    auto run = [&]() -> Result<json> {
      VELTO_TRY_ASSIGN(std::string session_id, args.text("sessionId"));
      return ready(*shell, window, primary_of_app(inv), session_id);
    };
    commands::answer(inv, run());
  });
  router.add_sync("lan_set_permissions", [](Invocation& inv) {
    const auto args = commands::args_of(inv);
    auto shell = lan_shell_of(inv.app());
    const std::string window = window_of(inv);
    auto run = [&]() -> Result<json> {
      VELTO_TRY_ASSIGN(std::string session_id, args.text("sessionId"));
      VELTO_TRY_ASSIGN(LocalPermissions permissions, permissions_arg(args));
      return set_permissions(*shell, window, primary_of_app(inv), session_id, permissions);
    };
    commands::answer(inv, run());
  });
  router.add_sync("lan_addresses", [](Invocation& inv) {
    commands::answer(inv, addresses(window_of(inv), [] { return platform::lan_ipv4_addresses(); }));
  });
  router.add_sync("is_lan_launch", [](Invocation& inv) { inv.resolve(json(is_lan_launch())); });
  router.add_sync("lan_send", [](Invocation& inv) {
    const auto args = commands::args_of(inv);
    const std::string window = window_of(inv);
    auto run = [&]() -> Result<json> {
      VELTO_TRY_ASSIGN(std::string connection_id, args.text("connectionId"));
      VELTO_TRY_ASSIGN(std::string wire, args.text("wireString"));
      VELTO_TRY(send_wire(window, primary_of_app(inv), connection_id, wire));
      return json(nullptr);
    };
    commands::answer(inv, run());
  });
  router.add_sync("lan_stop_requests", [](Invocation& inv) {
    auto shell = lan_shell_of(inv.app());
    commands::answer(inv, stop_requests(*shell, window_of(inv), primary_of_app(inv)));
  });
  router.add_async("lan_start_share", [&rt](Invocation inv) { return start_share_arm(rt, std::move(inv)); });
  router.add_async("lan_listen_requests", [&rt](Invocation inv) { return listen_requests_arm(rt, std::move(inv)); });
  router.add_async("lan_connect", [&rt](Invocation inv) { return connect_arm(rt, std::move(inv), false); });
  router.add_async("lan_request_connect", [&rt](Invocation inv) { return connect_arm(rt, std::move(inv), true); });
  router.add_async("lan_stop", [&rt](Invocation inv) { return stop_arm(rt, std::move(inv)); });
}

}  // namespace velto::local_lan
