#include "shell_commands.h"

#include "account_refresh.h"
#include "command_args.h"
#include "commands.h"
#include "device_identity.h"
#include "process_role.h"
#include "session_topology.h"
#include "state.h"
#include "velto/common/json.h"

namespace velto::commands {
namespace {

using shell::Invocation;
using Json = nlohmann::json;

// Runs `body` and answers its outcome; the first failure of the calling window, a state
// or an argument answers instead, in the order the body asks for them.
template <class Body>
void run(Invocation& inv, Body&& body) {
  Result<Json> outcome = body();
  answer(inv, outcome);
}

void set_session_topology(Invocation& inv) {
  run(inv, [&]() -> Result<Json> {
    VELTO_TRY_ASSIGN(auto window, inv.window());
    VELTO_TRY_ASSIGN(auto topology, inv.state<session_topology::SessionTopology>("topology"));
    Args args = args_of(inv);
    VELTO_TRY_ASSIGN(auto session_id, args.text("sessionId"));
    VELTO_TRY_ASSIGN(auto host, args.text("hostDeviceId"));
    VELTO_TRY_ASSIGN(auto controller, args.text("controllerDeviceId"));
    VELTO_TRY_ASSIGN(auto lease, args.unsigned_int<std::uint64_t>("leaseMs"));
    if (window.label() != "main") return fail("input_main_window_required");
    auto applied = session_topology::apply_session_topology(*topology, session_id, host, controller, lease);
    if (!applied) return applied.failure();
    return Json(nullptr);
  });
}

void get_or_create_identity(Invocation& inv) {
  run(inv, [&]() -> Result<Json> {
    VELTO_TRY_ASSIGN(auto state, inv.state<AppState>("state"));
    VELTO_TRY_ASSIGN(auto name, args_of(inv).text("deviceName"));
    auto identity = identity::load_or_create_device_identity(state->identity, name);
    if (!identity) return identity.failure();
    return Json::parse(identity->to_json().dump());
  });
}

void get_device_display_name(Invocation& inv) {
  auto name = identity::device_display_name();
  inv.resolve(name ? Json(*name) : Json(nullptr));
}

constexpr std::size_t kDeskMessageLimit = 131072;

void identity_desk_message(Invocation& inv) {
  run(inv, [&]() -> Result<Json> {
    VELTO_TRY_ASSIGN(auto window, inv.window());
    VELTO_TRY_ASSIGN(auto payload, args_of(inv).value("payload"));
    if (payload.dump().size() > kDeskMessageLimit) return fail("identity_desk_unavailable");
    std::string kind;
    if (payload.is_object()) {
      auto type = payload.find("type");
      if (type != payload.end() && type->is_string()) kind = type->get<std::string>();
    }
    std::string target;
    if (window.label() == "main" && (kind == "result" || kind == "snapshot")) {
      target = "identities-desk";
    } else if (window.label() == "identities-desk" && (kind == "action" || kind == "ready")) {
      target = "main";
    } else {
      return fail("identity_desk_unavailable");
    }
    if (!inv.app().emit_to(target, "velto:identity-desk", payload)) return fail("identity_desk_unavailable");
    return Json(nullptr);
  });
}

void save_account_refresh(Invocation& inv) {
  run(inv, [&]() -> Result<Json> {
    VELTO_TRY_ASSIGN(auto window, inv.window());
    Args args = args_of(inv);
    VELTO_TRY_ASSIGN(auto server, args.text("server"));
    VELTO_TRY_ASSIGN(auto token, args.text("refreshToken"));
    VELTO_TRY_ASSIGN(auto next, args.optional_text("nextRefreshToken"));
    if (window.label() != "main") return fail("account_main_window_required");
    auto saved = account::save_account_refresh({server, token, next});
    if (!saved) return saved.failure();
    return Json(nullptr);
  });
}

// The record is answered in its declared key order (server, refresh_token,
// next_refresh_token), written straight from the ordered object.
void load_account_refresh(Invocation& inv) {
  auto text = [&]() -> Result<std::string> {
    VELTO_TRY_ASSIGN(auto window, inv.window());
    if (window.label() != "main") return fail("account_main_window_required");
    auto loaded = account::load_account_refresh();
    if (!loaded) return loaded.failure();
    return *loaded ? json::write_ordered((*loaded)->to_json()) : std::string("null");
  }();
  if (!text) return (void)inv.reject(Json(text.error()));
  inv.responder().resolve_text(std::move(*text));
}

void clear_account_refresh(Invocation& inv) {
  run(inv, [&]() -> Result<Json> {
    VELTO_TRY_ASSIGN(auto window, inv.window());
    if (window.label() != "main") return fail("account_main_window_required");
    auto cleared = account::clear_account_refresh();
    if (!cleared) return cleared.failure();
    return Json(nullptr);
  });
}

void save_host_refresh(Invocation& inv) {
  run(inv, [&]() -> Result<Json> {
    VELTO_TRY_ASSIGN(auto window, inv.window());
    Args args = args_of(inv);
    VELTO_TRY_ASSIGN(auto server, args.text("server"));
    VELTO_TRY_ASSIGN(auto token, args.text("refreshToken"));
    return account::save_host_refresh(app::is_host_only(), window.label() == "main", server, token).failure();
  });
}

void load_host_refresh(Invocation& inv) {
  run(inv, [&]() -> Result<Json> {
    VELTO_TRY_ASSIGN(auto window, inv.window());
    return account::load_host_refresh(app::is_host_only(), window.label() == "main").failure();
  });
}

void clear_host_refresh(Invocation& inv) {
  run(inv, [&]() -> Result<Json> {
    VELTO_TRY_ASSIGN(auto window, inv.window());
    return account::clear_host_refresh(window.label() == "main").failure();
  });
}

}  // namespace

void register_shell_commands(Router& router) {
  router.add_sync("set_session_topology", set_session_topology);
  router.add_sync("get_or_create_identity", get_or_create_identity);
  router.add_sync("get_device_display_name", get_device_display_name);
  router.add_sync("identity_desk_message", identity_desk_message);
  router.add_sync("save_account_refresh", save_account_refresh);
  router.add_sync("load_account_refresh", load_account_refresh);
  router.add_sync("clear_account_refresh", clear_account_refresh);
  router.add_sync("save_host_refresh", save_host_refresh);
  router.add_sync("load_host_refresh", load_host_refresh);
  router.add_sync("clear_host_refresh", clear_host_refresh);
}

}  // namespace velto::commands
