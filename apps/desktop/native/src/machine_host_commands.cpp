#include "machine_host_commands.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "host_input/state.h"
#include "process_role.h"
#include "velto/common/json.h"

namespace velto::commands {
namespace {

using shell::Invocation;
using Json = nlohmann::json;
using HostOnly = std::shared_ptr<const std::function<bool()>>;

constexpr const char* kWrongWindow = "machine_main_window_required";
constexpr const char* kUnsupported = "machine_platform_unsupported";

// Decodes each key with `decode` in order; the first failure is the answer.
template <class... Keys>
Status decode_all(const Args& args, Keys... keys) {
  Status first;
  auto one = [&](auto&& decoded) {
    if (first && !decoded) first = decoded.failure();
  };
  (one(keys(args)), ...);
  return first;
}

auto text(const char* key) {
  return [key](const Args& a) { return a.text(key); };
}
auto flag(const char* key) {
  return [key](const Args& a) { return a.boolean(key); };
}
auto maybe_flag(const char* key) {
  return [key](const Args& a) { return a.optional_boolean(key); };
}

// The machine-host commands that answer only after their window check.
Status refuse_unless(bool accepted) { return fail(accepted ? kUnsupported : kWrongWindow); }

void machine_host_status(Invocation& inv) {
  auto window = inv.window();
  if (!window) return (void)inv.reject(Json(window.error()));
  if (window->label() != "main") return (void)inv.reject(Json(kWrongWindow));
  nlohmann::ordered_json status;
  status["enabled"] = false;
  status["installed"] = false;
  status["running"] = false;
  status["serviceName"] = "";
  inv.responder().resolve_text(json::write_ordered(status));
}

boost::asio::awaitable<void> enroll_machine_host(HostOnly host_only, Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  Status decoded = decode_all(args_of(inv), text("ticket"), text("deviceName"), maybe_flag("allowSecureAttention"),
                              text("server"), maybe_flag("startWithWindows"), maybe_flag("preventIdleSleep"),
                              maybe_flag("clipboardText"), maybe_flag("clipboardImage"), maybe_flag("fileTransfer"));
  if (!decoded) co_return answer(inv, decoded);
  answer(inv, refuse_unless(window->label() == "main" && (*host_only)()));
}

boost::asio::awaitable<void> set_machine_service_preferences(Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  Status decoded = decode_all(args_of(inv), flag("startWithWindows"), flag("preventIdleSleep"),
                              maybe_flag("allowSecureAttention"), maybe_flag("clipboardText"),
                              maybe_flag("clipboardImage"), maybe_flag("fileTransfer"));
  if (!decoded) co_return answer(inv, decoded);
  answer(inv, refuse_unless(window->label() == "main"));
}

boost::asio::awaitable<void> main_only(Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  answer(inv, refuse_unless(window->label() == "main"));
}

boost::asio::awaitable<void> configure_desktop_host(Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  auto input = inv.state<host_input::HostInputState>("state");
  if (!input) co_return (void)inv.reject(Json(input.error()));
  Status decoded = decode_all(args_of(inv), flag("enabled"), flag("allowSecureAttention"));
  if (!decoded) co_return answer(inv, decoded);
  if (window->label() != "main") co_return (void)inv.reject(Json(kWrongWindow));
  inv.reject(Json(desktop_host_busy(**input) ? "host_busy" : kUnsupported));
}

template <class Entry>
bool live(Entry& entry) {
  return !entry.stopped->load() && host_input::lease_remaining(*entry.lease) != host_input::Duration::zero();
}

}  // namespace

bool desktop_host_busy(host_input::HostInputState& state) {
  {
    auto sessions = state.sessions.lock();
    if (!sessions) return true;
    for (auto& [id, session] : **sessions) {
      if (live(session)) return true;
    }
  }
  auto leases = state.capture_leases->lock();
  if (!leases) return true;
  for (auto& [id, lease] : **leases) {
    if (live(lease)) return true;
  }
  return false;
}

void register_machine_host_commands(Router& router, std::function<bool()> host_only) {
  auto shared = std::make_shared<const std::function<bool()>>(std::move(host_only));
  router.add_sync("machine_host_status", machine_host_status);
  router.add_sync("desktop_host_status", [](Invocation& inv) {
    auto window = inv.window();
    if (!window) return (void)inv.reject(Json(window.error()));
    answer(inv, refuse_unless(window->label() == "main"));
  });
  router.add_sync("open_host_setup", [shared](Invocation& inv) {
    auto window = inv.window();
    if (!window) return (void)inv.reject(Json(window.error()));
    answer(inv, refuse_unless(window->label() == "main" && !(*shared)()));
  });
  router.add_async("enroll_machine_host", [shared](Invocation inv) { return enroll_machine_host(shared, std::move(inv)); });
  router.add_async("set_machine_service_preferences", set_machine_service_preferences);
  router.add_async("restart_machine_host", main_only);
  router.add_async("disable_machine_host", main_only);
  router.add_async("configure_desktop_host", configure_desktop_host);
}

void register_machine_host_commands(Router& router) { register_machine_host_commands(router, app::is_host_only); }

}  // namespace velto::commands
