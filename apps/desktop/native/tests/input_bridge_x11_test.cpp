// unity: own
// Input posted to "/input" reaches the desktop: a private Xvfb, the real X11 back end
// on the executor thread, and a witness client that records what the server delivers.
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "host_input/session_commands.h"
#include "host_input_bridge/input_bridge.h"
#include "startup.h"
#include "velto/common/runtime.h"
#include "velto/input/x11_injection.h"
#include "velto/test-support/raw_http.h"
#include "velto/test-support/x11_witness.h"
#include "velto/test-support/xvfb_server.h"
#include "support/bridge_support.h"

namespace velto::host_input_bridge {
namespace {

using namespace std::chrono_literals;
using velto::testing::WitnessEvent;
using Kind = WitnessEvent::Kind;

constexpr const char* kSession = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";

TEST(InputBridgeX11, PostedEventsReachTheWitnessClient) {
  app::settle_text_locale_environment();
  // The expected pointer position below is worked out from this 1280x720 screen. The -s option
  // sets the screen saver's timeout in minutes, so 1440 puts it a day away.
  velto::testing::XvfbServer server({"-s", "1440", "-screen", "0", "1280x720x24"});
  ASSERT_TRUE(server.ok());
  // The server has to be up first, because its display name goes in here. The witness is opened
  // without a display argument, after these variables are set.
  velto::testing::ScopedEnv display("DISPLAY", server.display());
  velto::testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  velto::testing::ScopedEnv session_type("XDG_SESSION_TYPE", "x11");
  auto witness = velto::testing::X11Witness::open();
  ASSERT_TRUE(witness);
  // "é" gets a key of its own, so a loaded witness still reads it after the keystroke.
  ASSERT_TRUE(witness->give_keys(U"\u00e9"));

  // Declared before the input state and the bridges, so it is destroyed after them, even when a
  // failed assertion leaves the test early.
  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  host_input::HostInputState input;
  HostInputBridgeState bridges;
  // One reading of the input state's own clock serves as both the start and the base of the 30 s
  // limit.
  auto now = input.clock().now();
  ASSERT_TRUE(host_input::start_or_renew_input_session(input, kSession, "host", true, true, now + 30s, now));
  auto bridge = open_input_bridge("main", input, bridges, kSession, std::nullopt, rt.get_executor(), "velto://localhost");
  ASSERT_TRUE(bridge) << bridge.error();
  // The last colon is the one before the port, not the scheme's. std::stoi stops at the first
  // character that is not a digit.
  auto port = static_cast<std::uint16_t>(std::stoi(bridge->url.substr(bridge->url.rfind(':') + 1)));

  // Content-Length counts bytes, not characters: the "é" sent below takes two in UTF-8. A failed
  // post is recorded and the later ones still run.
  auto post = [&](const std::string& body) {
    std::string request = "POST /input HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nOrigin: velto://localhost\r\nAuthorization: Bearer " + bridge->token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    auto r = velto::testing::raw_exchange(port, request);
    EXPECT_TRUE(r && r->status == 200) << body << " -> " << (r ? r->body : "no reply");
  };
  post(R"({"action":"inject","event":{"type":"mouse_move","x":0.5,"y":0.25}})");
  post(R"({"action":"inject","event":{"type":"mouse_button_down","button":"right"}})");
  post(R"({"action":"inject","event":{"type":"mouse_button_up","button":"right"}})");
  // The key events go as arrays, the other events as objects, and both forms must get a 200.
  post(R"({"action":"inject","event":["key_down",65]})");
  post(R"({"action":"inject","event":["key_up",65]})");
  post(R"({"action":"inject","event":{"type":"text_input","text":"hé!"}})");
  post(R"({"action":"release"})");

  bool arrived = false;
  auto events = witness->until_mark(arrived, 20s);
  ASSERT_TRUE(arrived);
  // Each search takes the first event of its kind, so key 65 has to be posted before the text.
  auto moved = std::find_if(events.begin(), events.end(), [](const WitnessEvent& e) { return e.kind == Kind::motion; });
  ASSERT_NE(moved, events.end());
  // 0.5 of 1280 is 640, and 0.25 of 720 is 180.
  EXPECT_EQ(moved->root_x, 640);
  EXPECT_EQ(moved->root_y, 180);
  auto pressed = std::find_if(events.begin(), events.end(), [](const WitnessEvent& e) { return e.kind == Kind::button_press; });
  ASSERT_NE(pressed, events.end());
  EXPECT_EQ(pressed->detail, 3u);  // the right button
  auto key = std::find_if(events.begin(), events.end(), [](const WitnessEvent& e) { return e.kind == Kind::key_press; });
  ASSERT_NE(key, events.end());
  EXPECT_EQ(key->keysym, 0x61u);  // virtual key 65 is the A key, typed without Shift
  // The "a" comes from key 65, the rest from the text event.
  EXPECT_EQ(velto::testing::X11Witness::typed_text(events), "ahé!");
  // The shutdown comes before the wait, while the runtime that runs the bridges is still alive.
  host_input::shutdown_host_input(input);
  wait_for_bridges_to_end(bridges);
}

}  // namespace
}  // namespace velto::host_input_bridge
