// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "controller_keyboard.h"

#include "commands.h"
#include "velto/common/runtime.h"

namespace velto::controller_keyboard {

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool viewer_window(std::string_view label) {
  constexpr std::string_view prefix = "remote-";
  return label.starts_with(prefix) && valid_session_id(label.substr(prefix.size()));
}

std::string_view status_refusal(std::string_view window_label, std::string_view session_id) {
  if (window_label == "main" && valid_session_id(session_id)) {
    return "Native Controller keyboard diagnostics are Windows only";
  }
  return "Controller keyboard diagnostics require the main window";
}

std::string_view session_refusal(std::string_view window_label, std::string_view session_id) {
  if (window_label == "main" && valid_session_id(session_id)) return "Native Controller keyboard routing is Windows only";
  return "Controller keyboard authorization requires the main window";
}

std::string_view enabled_refusal(std::string_view window_label) {
  if (viewer_window(window_label)) return "Native Controller keyboard routing is Windows only";
  return "Controller viewer required";
}

}  // namespace velto::controller_keyboard

namespace velto::commands {
namespace {

using controller_keyboard::ControllerKeyboardState;
using shell::Invocation;

template <class T>
bool decoded(Invocation& inv, const Result<T>& value) {
  if (value) return true;
  inv.reject(nlohmann::json(value.error()));
  return false;
}

void get_status(Invocation& inv) {
  if (!decoded(inv, inv.state<ControllerKeyboardState>("controllerKeyboardState"))) return;
  auto session_id = args_of(inv).text("sessionId");
  if (!decoded(inv, session_id)) return;
  auto window = inv.window();
  if (!decoded(inv, window)) return;
  inv.reject(nlohmann::json(controller_keyboard::status_refusal(window->label(), *session_id)));
}

// The refusal is worked out on the blocking pool, as the routing would be.
void answer_refusal(Invocation& inv, const Result<std::string_view>& refusal) {
  inv.reject(nlohmann::json(refusal ? *refusal : controller_keyboard::kWorkerUnavailable));
}

boost::asio::awaitable<void> set_session(Runtime& runtime, Invocation inv) {
  auto args = args_of(inv);
  auto session_id = args.text("sessionId");
  if (!decoded(inv, session_id)) co_return;
  if (!decoded(inv, args.text("role"))) co_return;
  if (!decoded(inv, args.boolean("active"))) co_return;
  if (!decoded(inv, args.boolean("keyboardAllowed"))) co_return;
  if (!decoded(inv, args.unsigned_int<std::uint64_t>("leaseMs"))) co_return;
  auto window = inv.window();
  if (!decoded(inv, window)) co_return;
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto job = runtime.run_blocking([label = window->label(), id = *session_id] {
    return controller_keyboard::session_refusal(label, id);
  });
  auto refusal = co_await std::move(job);
  answer_refusal(inv, refusal);
}

boost::asio::awaitable<void> set_enabled(Runtime& runtime, Invocation inv) {
  if (!decoded(inv, args_of(inv).boolean("enabled"))) co_return;
  auto window = inv.window();
  if (!decoded(inv, window)) co_return;
  auto job = runtime.run_blocking([label = window->label()] { return controller_keyboard::enabled_refusal(label); });
  auto refusal = co_await std::move(job);
  answer_refusal(inv, refusal);
}

}  // namespace

void register_controller_keyboard_commands(Router& router) {
  Runtime& runtime = router.runtime();
  router.add_sync("get_controller_keyboard_status", get_status);
  router.add_async("set_controller_keyboard_session",
                   [&runtime](Invocation inv) { return set_session(runtime, std::move(inv)); });
  router.add_async("set_controller_keyboard_enabled",
                   [&runtime](Invocation inv) { return set_enabled(runtime, std::move(inv)); });
}

}  // namespace velto::commands
