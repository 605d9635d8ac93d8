// test-env: display bus
// unity: own
// The input bridge, controller keyboard and desktop state commands behind a real shell:
// argument errors before window checks, the fixed refusals by window, and a page that
// opens "/input" and fetches from it the way the front end does (CORS preflight first).
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "commands.h"
#include "controller_keyboard.h"
#include "host_desktop.h"
#include "host_input/session_commands.h"
#include "host_input_bridge/bridge_command.h"
#include "host_input_bridge/input_bridge.h"
#include "support/host_input_fakes.h"
#include "velto/common/runtime.h"
#include "velto/webview-shell/testing.h"
#include "support/bridge_support.h"

namespace velto::commands {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;

constexpr const char* kSession = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";

bool starts_with(const Json& v, const std::string& prefix) {
  return v.is_string() && v.get<std::string>().rfind(prefix, 0) == 0;
}

TEST(InputBridgePage, CommandsAnswerByArgumentsThenWindowAndThePageReachesTheEndpoint) {
  host_input::testing::Fakes fakes;
  fakes.starts->add({.name = "A"});
  auto input = std::make_shared<host_input::HostInputState>(fakes.options());
  auto now = fakes.clock->now();
  ASSERT_TRUE(host_input::start_or_renew_input_session(*input, kSession, "host", true, true, now + 30s, now));

  Runtime rt;
  Router router(rt);
  register_input_bridge_commands(router);
  register_controller_keyboard_commands(router);
  register_host_desktop_commands(router);
  auto ctx = shell::testing::fixture_context("com.velto.inputbridgetest");
  auto viewer = ctx.config.windows.front();
  viewer.label = "remote-7";
  ctx.config.windows.push_back(viewer);
  ctx.config.content_security_policy += " http://127.0.0.1:*";
  shell::Builder b;
  b.context(std::move(ctx));
  b.manage(input);
  auto bridges = std::make_shared<host_input_bridge::HostInputBridgeState>();
  b.manage(bridges);
  b.manage(std::make_shared<controller_keyboard::ControllerKeyboardState>());
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });

  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    for (const char* label : {"main", "startup", "remote-7"}) {
      ASSERT_TRUE(d.wait_for(label, "window.fixture && window.fixture.ready")) << label;
    }
    auto call = [&](const std::string& label, const std::string& name, const Json& args) {
      return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
    };
    const Json session = {{"sessionId", kSession}};

    // Opening the endpoint.
    EXPECT_EQ(call("startup", "open_host_input_bridge", session), (Json{{"err", "input_main_window_required"}}));
    EXPECT_EQ(call("main", "open_host_input_bridge", {{"sessionId", kSession}, {"requestId", "x"}}),
              (Json{{"err", "input_diagnostic_invalid"}}));
    EXPECT_TRUE(starts_with(call("startup", "open_host_input_bridge", Json::object())["err"],
                            "invalid args `sessionId` for command `open_host_input_bridge`"));
    EXPECT_EQ(call("main", "open_host_input_bridge", {{"sessionId", "0b6c1a2e-0000-4000-8000-000000000001"}}),
              (Json{{"err", "input_session_expired"}}));
    Json opened = call("main", "open_host_input_bridge", {{"sessionId", kSession}, {"requestId", nullptr}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    const std::string url = opened["ok"]["url"];
    const std::string token = opened["ok"]["token"];
    Json fetched = d.js("main", "const r = await fetch(" + Json(url).dump() +
                                    ", {method: 'POST', headers: {'Authorization': 'Bearer ' + " + Json(token).dump() +
                                    ", 'Content-Type': 'application/json'}, body: JSON.stringify({action: 'status'})});"
                                    " return {status: r.status, body: await r.text()};");
    EXPECT_EQ(fetched["status"], 200) << fetched.dump();
    EXPECT_EQ(fetched["body"],
              R"({"elevated":false,"inputAvailable":true,"elevationRequired":false,"monitorFollowSupported":false})");
    Json moved = d.js("main", "const r = await fetch(" + Json(url).dump() +
                                  ", {method: 'POST', headers: {'Authorization': 'Bearer ' + " + Json(token).dump() +
                                  ", 'Content-Type': 'application/json'}, body: JSON.stringify({action: 'inject', "
                                  "event: {type: 'mouse_move', x: 0.5, y: 0.5}})}); return r.status;");
    EXPECT_EQ(moved, 200);

    // Controller keyboard: arguments first, then the fixed sentences by window.
    EXPECT_TRUE(starts_with(call("main", "get_controller_keyboard_status", Json::object())["err"],
                            "invalid args `sessionId` for command `get_controller_keyboard_status`"));
    EXPECT_EQ(call("main", "get_controller_keyboard_status", {{"sessionId", "abc_DEF-09"}}),
              (Json{{"err", "Native Controller keyboard diagnostics are Windows only"}}));
    EXPECT_EQ(call("remote-7", "get_controller_keyboard_status", {{"sessionId", "abc"}}),
              (Json{{"err", "Controller keyboard diagnostics require the main window"}}));
    Json keyboard = {{"sessionId", "abc"}, {"role", "anything"}, {"active", false}, {"keyboardAllowed", true},
                     {"leaseMs", 0}};
    EXPECT_EQ(call("main", "set_controller_keyboard_session", keyboard),
              (Json{{"err", "Native Controller keyboard routing is Windows only"}}));
    EXPECT_EQ(call("startup", "set_controller_keyboard_session", keyboard),
              (Json{{"err", "Controller keyboard authorization requires the main window"}}));
    keyboard["leaseMs"] = -1;
    EXPECT_TRUE(starts_with(call("startup", "set_controller_keyboard_session", keyboard)["err"],
                            "invalid args `leaseMs` for command `set_controller_keyboard_session`"));
    EXPECT_EQ(call("remote-7", "set_controller_keyboard_enabled", {{"enabled", true}}),
              (Json{{"err", "Native Controller keyboard routing is Windows only"}}));
    EXPECT_EQ(call("main", "set_controller_keyboard_enabled", {{"enabled", true}}),
              (Json{{"err", "Controller viewer required"}}));
    EXPECT_TRUE(starts_with(call("remote-7", "set_controller_keyboard_enabled", {{"enabled", 1}})["err"],
                            "invalid args `enabled`"));

    // Desktop state: only for window "main" and a live session.
    EXPECT_EQ(call("startup", "get_host_desktop_state", session), (Json{{"err", "input_main_window_required"}}));
    EXPECT_EQ(call("main", "get_host_desktop_state", session), (Json{{"err", "input_session_expired"}}));
    EXPECT_TRUE(starts_with(call("main", "get_host_desktop_state", Json::object())["err"],
                            "invalid args `sessionId` for command `get_host_desktop_state`"));
  });
  EXPECT_EQ(code, 7);
  // The endpoints end with the session and are let go while their runtime still runs.
  host_input::shutdown_host_input(*input);
  host_input_bridge::wait_for_bridges_to_end(*bridges);
}

}  // namespace
}  // namespace velto::commands
