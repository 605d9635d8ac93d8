// test-env: display bus
// The capture commands behind a real shell on a private Xvfb: a page starts a capture,
// pulls a keyframe, a patch after a window is drawn, an unchanged notice, and stops it;
// the same on a Wayland session through the test portal and the capture worker;
// every way start_screen_capture resolves the display and the stream generation; and the
// lease watchdog ending a capture whose lease was withdrawn.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/capture_commands.h"
#include "commands.h"
#include "host_input/state.h"
#include "state.h"
#include "velto/common/encoding.h"
#include "velto/common/runtime.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_request.h"
#include "velto/screen-capture/wayland_capturer.h"
#include "velto/test-support/fake_portal.h"
#include "velto/test-support/temp_dir.h"
#include "support/worker_world.h"
#include "velto/test-support/xvfb_server.h"
#include "velto/webview-shell/testing.h"

// Last: Xlib's macros (Status, None, True) would clash with the names above.
#include <X11/Xlib.h>
#undef Status

namespace velto::capture {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;

const std::string kSession = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";
const std::string kGen1 = "0b7c1d2e-3f40-4152-8637-48596a7b8c9d";
const std::string kGen2 = "{9A8B7C6D-5E4F-4031-8213-243546576879}";  // stored and echoed as given

void grant_lease(host_input::HostInputState& input, const std::string& id) {
  auto leases = input.capture_leases->lock();
  ASSERT_TRUE(leases);
  (**leases)[id] = host_input::CaptureLease{
      std::make_shared<host_input::LeaseCell>(host_input::steady_clock(), std::chrono::steady_clock::now() + 10min),
      host_input::make_flag()};
}

void withdraw_lease(host_input::HostInputState& input, const std::string& id) {
  auto leases = input.capture_leases->lock();
  ASSERT_TRUE(leases);
  auto it = (**leases).find(id);
  ASSERT_NE(it, (**leases).end());
  it->second.stopped->store(true);
  (**leases).erase(it);
}

// Two monitors side by side on the test's screen; true when the server took them.
bool split_screen() {
  return testing::run_shell("xrandr --setmonitor A 960/254x1080/286+0+0 none && "
                            "xrandr --setmonitor B 960/254x1080/286+960+0 none") == 0;
}

// The id of the real display whose left edge is at `x`.
std::string display_at(int32_t x) {
  auto list = platform::list_displays();
  if (!list) return {};
  for (const auto& d : *list) {
    if (d.x == x && !platform::is_virtual_display(d.id)) return d.id;
  }
  return {};
}

struct Page {
  Driver& d;
  Json call(const std::string& name, const Json& args, const std::string& label = "main") {
    return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
  }
  Json start(Json extra = Json::object()) {
    Json args = {{"sessionId", kSession}, {"maxWidth", 640}, {"quality", 80}, {"fps", 30}};
    args.update(extra);
    return call("start_screen_capture", args);
  }
  // The next answer with a picture or an unchanged notice, skipping the nulls of a
  // capture that has no frame yet.
  Json frame(bool force = false) {
    for (int i = 0; i < 400; ++i) {
      Json r = call("next_screen_frame", {{"sessionId", kSession}, {"forceKeyframe", force}});
      if (!r.contains("ok") || !r["ok"].is_null()) return r;
      std::this_thread::sleep_for(25ms);
    }
    return Json{{"err", "no frame"}};
  }
  // Waits for a frame answer that is not an unchanged notice.
  Json changed_frame() {
    for (int i = 0; i < 400; ++i) {
      Json r = frame();
      if (!r.contains("ok") || !r["ok"]["unchanged"].get<bool>()) return r;
      std::this_thread::sleep_for(25ms);
    }
    return Json{{"err", "no change"}};
  }
};

// Width and height of a JPEG's frame header.
std::pair<int, int> jpeg_size(const std::string& base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return {0, 0};
  const auto& j = *bytes;
  for (std::size_t at = 2; at + 9 < j.size();) {
    const int code = j[at + 1];
    const std::size_t len = std::size_t{j[at + 2]} << 8 | j[at + 3];
    if (code == 0xC0) return {j[at + 7] << 8 | j[at + 8], j[at + 5] << 8 | j[at + 6]};
    at += 2 + len;
  }
  return {0, 0};
}

struct App {
  Runtime rt;
  commands::Router router{rt};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<host_input::HostInputState> input = std::make_shared<host_input::HostInputState>();
  shell::Builder b;

  explicit App(const std::string& id) {
    register_capture_commands(router);
    b.context(fixture_context(id));
    b.manage(state);
    b.manage(input);
    b.invoke_handler([this](shell::Invocation& inv) { return router.dispatch(inv); });
  }
  ~App() { stop_all_screen_captures(*state->captures); }
};

TEST(CaptureCommands, KeyframePatchUnchangedAndStopThroughThePage) {
  App app("com.velto.capturetest");
  grant_lease(*app.input, kSession);
  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};
    auto primary = platform::find_display("primary");
    ASSERT_TRUE(primary);

    EXPECT_EQ(p.call("start_screen_capture", {{"sessionId", kSession}, {"maxWidth", 0}, {"quality", 80}, {"fps", 30}},
                     "startup"),
              (Json{{"err", "input_main_window_required"}}));
    Json bad = p.call("start_screen_capture", {{"sessionId", kSession}, {"maxWidth", 0}, {"quality", 300}, {"fps", 30}});
    ASSERT_TRUE(bad.contains("err"));
    EXPECT_EQ(bad["err"].get<std::string>().rfind("invalid args `quality` for command `start_screen_capture`", 0), 0u);
    EXPECT_EQ(p.call("next_screen_frame", {{"sessionId", kSession}}), (Json{{"err", "capture_worker_missing"}}));

    ASSERT_EQ(p.start({{"displayId", "primary"}, {"streamGeneration", kGen1}}), (Json{{"ok", nullptr}}));
    Json key = p.frame();
    ASSERT_TRUE(key.contains("ok")) << key.dump();
    const Json& k = key["ok"];
    EXPECT_EQ(k["display_id"], primary->id);
    EXPECT_EQ(k["stream_generation"], kGen1);
    EXPECT_EQ(k["format"], "jpeg");
    EXPECT_TRUE(k["keyframe"].get<bool>());
    EXPECT_FALSE(k["unchanged"].get<bool>());
    EXPECT_EQ(k["x"], 0);
    EXPECT_EQ(k["y"], 0);
    EXPECT_EQ(k["screen_width"], primary->width);
    EXPECT_EQ(k["patch_width"], primary->width);
    EXPECT_EQ(k["patch_height"], primary->height);
    EXPECT_EQ(k["width"], 640);
    EXPECT_EQ(jpeg_size(k["jpeg_base64"]), (std::pair<int, int>{640, 360}));

    // The shell's windows may still be painting when the keyframe is taken; once the
    // screen has settled, a frame with nothing new is the unchanged answer.
    Json same = p.frame();
    for (int i = 0; i < 200 && same.contains("ok") && !same["ok"]["unchanged"].get<bool>(); ++i) {
      std::this_thread::sleep_for(25ms);
      same = p.frame();
    }
    ASSERT_TRUE(same.contains("ok")) << same.dump();
    EXPECT_EQ(same["ok"]["unchanged"], true);
    EXPECT_EQ(same["ok"]["jpeg_base64"], "");
    EXPECT_EQ(same["ok"]["format"], "jpeg");
    EXPECT_EQ(same["ok"]["width"], primary->width);
    EXPECT_EQ(same["ok"]["patch_width"], 0);

    // A small window drawn at 100,100 is the next answer's patch, at full resolution.
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    // Black first: a page not painted yet is white, and a white square on it changes
    // nothing.
    attrs.background_pixel = BlackPixel(x, DefaultScreen(x));
    Window w = XCreateWindow(x, DefaultRootWindow(x), 100, 100, 20, 20, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(x, w);
    XSync(x, False);
    // The shell's own windows repaint on the same screen, so answers are read until
    // one covers the drawn square. An answer that took the square in with them (a
    // keyframe, or a patch elsewhere) leaves nothing new behind, so every further try
    // repaints the square in the other colour first.
    Json q;
    for (int i = 0; i < 100 && q.is_null(); ++i) {
      if (i > 0) {
        XSetWindowBackground(x, w, i % 2 ? WhitePixel(x, DefaultScreen(x)) : BlackPixel(x, DefaultScreen(x)));
        XClearWindow(x, w);
        XSync(x, False);
      }
      Json patch = p.changed_frame();
      ASSERT_TRUE(patch.contains("ok")) << patch.dump();
      const Json& r = patch["ok"];
      if (r["keyframe"].get<bool>()) continue;
      const int px = r["x"], py = r["y"], pw = r["patch_width"], ph = r["patch_height"];
      if (px <= 100 && py <= 100 && px + pw >= 120 && py + ph >= 120) q = r;
    }
    ASSERT_FALSE(q.is_null()) << "no patch over the drawn square";
    EXPECT_LT(q["patch_width"].get<int>(), primary->width);
    EXPECT_EQ(q["width"], q["patch_width"]) << "patches keep their full resolution";
    EXPECT_EQ(jpeg_size(q["jpeg_base64"]), (std::pair<int, int>{q["width"].get<int>(), q["height"].get<int>()}));
    XDestroyWindow(x, w);
    XCloseDisplay(x);

    // A forced keyframe, its keys as the page receives them.
    Json keys = d.invoke("main", "__VELTO__.invoke('next_screen_frame', {sessionId: " + Json(kSession).dump() +
                                     ", forceKeyframe: true}).then(f => [Object.keys(f), f.keyframe])");
    EXPECT_EQ(keys, (Json{{"ok", {{"display_id", "stream_generation", "width", "height", "timestamp_ms",
                                   "jpeg_base64", "format", "screen_width", "screen_height", "x", "y",
                                   "patch_width", "patch_height", "keyframe", "unchanged"},
                                  true}}}));

    EXPECT_EQ(p.call("stop_screen_capture", {{"sessionId", kSession}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(p.call("next_screen_frame", {{"sessionId", kSession}}), (Json{{"err", "capture_worker_missing"}}));
    EXPECT_EQ(p.call("stop_screen_capture", {{"sessionId", "unknown"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(p.call("next_screen_frame", Json::object()), (Json{{"ok", nullptr}}));

    // The display inventory, keys in their fixed order as the page sees them; asked
    // after the frames, since the page's answers repaint the screen.
    EXPECT_EQ(p.call("get_host_displays", Json::object(), "startup"), (Json{{"err", "input_main_window_required"}}));
    Json listed = d.invoke("main", "__VELTO__.invoke('get_host_displays', {}).then(l => [l.length, Object.keys(l[0]), l[0]])");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    EXPECT_EQ(listed["ok"][0], 1);
    EXPECT_EQ(listed["ok"][1], (Json{"id", "left", "top", "width", "height", "is_primary", "name"}));
    EXPECT_EQ(listed["ok"][2]["id"], primary->id);
    EXPECT_EQ(listed["ok"][2]["width"], primary->width);
    EXPECT_EQ(listed["ok"][2]["is_primary"], true);

    // A withdrawn lease: the watchdog ends the capture, and nothing starts again.
    ASSERT_TRUE(start_capture_lease_watchdog(app.input->shut_down, app.state->captures, app.input->capture_leases));
    ASSERT_EQ(p.start(), (Json{{"ok", nullptr}}));
    withdraw_lease(*app.input, kSession);
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
      auto m = app.state->captures->lock();
      ended = m && (**m).empty();
      if (!ended) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(p.start(), (Json{{"err", "input_session_expired"}}));
    shutdown_host_input(*app.input);
  });
  EXPECT_EQ(code, 7);
}

// The resolution table of start_screen_capture, row by row, on two monitors.
TEST(CaptureCommands, AWaylandCaptureSendsTheStreamsPicture) {
  platform::PortalTimings t;
  t.response_wait = 5s;
  t.session_wait = 20s;
  t.holder = 50ms;
  platform::set_portal_timings(t);
  testing::TempDir data;
  testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  testing::FakePortal portal(
      testing::FakePortalConfig{.streams = {testing::FakeStream{57, std::pair{64, 48}, std::nullopt, std::pair{0, 0},
                                                                std::nullopt}}});
  testing::WorkerWorld world;
  world.apply_to_process("");
  screen_capture::set_capture_worker_program_for_testing(world.program());
  App app("com.velto.capturetest");
  grant_lease(*app.input, kSession);
  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    // The shell is up on X; from here on the host counts as a Wayland session.
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
    Page p{d};
    ASSERT_EQ(p.call("start_screen_capture", {{"sessionId", kSession}, {"displayId", "wayland:57"}, {"streamGeneration", kGen1}, {"maxWidth", 0},
                                              {"quality", 90}, {"fps", 30}}),
              (Json{{"ok", nullptr}}));
    Json key = p.frame();
    ASSERT_TRUE(key.contains("ok")) << key.dump();
    const Json& k = key["ok"];
    EXPECT_EQ(k["display_id"], "wayland:57");
    EXPECT_TRUE(k["keyframe"].get<bool>());
    EXPECT_EQ(k["screen_width"], 64);
    EXPECT_EQ(k["screen_height"], 48);
    EXPECT_EQ(jpeg_size(k["jpeg_base64"]), (std::pair<int, int>{64, 48}));
    EXPECT_EQ(portal.calls_of(platform::kScreenCastInterface, "OpenPipeWireRemote").size(), 1u);
    EXPECT_EQ(p.call("stop_screen_capture", {{"sessionId", kSession}}), (Json{{"ok", nullptr}}));
    shutdown_host_input(*app.input);
  });
  EXPECT_EQ(code, 7);
  screen_capture::set_capture_worker_program_for_testing("");
}

TEST(CaptureCommands, StartResolvesTheDisplayAndGenerationFromTheRunningCapture) {
  ASSERT_TRUE(split_screen());
  const std::string a = display_at(0), b = display_at(960);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  App app("com.velto.capturetable");
  grant_lease(*app.input, kSession);
  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    Page p{d};
    // What the capture's next answer shows; a capture just (re)started answers a keyframe.
    auto shown = [&](bool restarted = true) -> std::pair<std::string, std::string> {
      Json f = p.frame();
      if (!f.contains("ok")) return {"error", f.dump()};
      if (restarted) {
        EXPECT_TRUE(f["ok"]["keyframe"].get<bool>()) << "a restarted capture begins with a keyframe";
      }
      return {f["ok"]["display_id"], f["ok"]["stream_generation"]};
    };
    using Shown = std::pair<std::string, std::string>;
    const Json ok = {{"ok", nullptr}};
    const Json invalid = {{"err", "capture_context_invalid"}};

    // displayId given without generation and no capture: refused, nothing started.
    EXPECT_EQ(p.start({{"displayId", a}}), invalid);
    EXPECT_EQ(p.call("next_screen_frame", {{"sessionId", kSession}}), (Json{{"err", "capture_worker_missing"}}));
    // Neither given, no display capture: a capture without display, of the primary.
    ASSERT_EQ(p.start(), ok);
    EXPECT_EQ(shown(), (Shown{a, ""}));
    // Generation only, no display capture: the primary, under its real id.
    ASSERT_EQ(p.start({{"streamGeneration", kGen1}}), ok);
    EXPECT_EQ(shown(), (Shown{a, kGen1}));
    // Both given: exactly those.
    ASSERT_EQ(p.start({{"displayId", b}, {"streamGeneration", kGen2}}), ok);
    EXPECT_EQ(shown(), (Shown{b, kGen2}));
    // Neither given, display capture running: its display and generation again.
    ASSERT_EQ(p.start(), ok);
    EXPECT_EQ(shown(), (Shown{b, kGen2}));
    // Generation only, display capture running: its display, the new generation.
    ASSERT_EQ(p.start({{"streamGeneration", kGen1}}), ok);
    EXPECT_EQ(shown(), (Shown{b, kGen1}));
    // displayId repeating the running display, no generation: its generation.
    ASSERT_EQ(p.start({{"displayId", b}}), ok);
    EXPECT_EQ(shown(), (Shown{b, kGen1}));
    // displayId of another display without generation: refused, the capture goes on.
    EXPECT_EQ(p.start({{"displayId", a}}), invalid);
    EXPECT_EQ(shown(false), (Shown{b, kGen1}));
    // A generation that is no UUID is refused before the running capture is touched.
    EXPECT_EQ(p.start({{"displayId", a}, {"streamGeneration", "word"}}), invalid);
    EXPECT_EQ(shown(false), (Shown{b, kGen1}));
    // Unknown display with a new generation: the look-up's error.
    EXPECT_EQ(p.start({{"displayId", "x11:1:1"}, {"streamGeneration", kGen2}}), (Json{{"err", "display_not_found"}}));

    // The running display changes: frames report it, the same generation is refused and
    // leaves the capture, a new generation replaces it.
    ASSERT_EQ(p.start({{"displayId", b}, {"streamGeneration", kGen1}}), ok);
    EXPECT_EQ(shown(), (Shown{b, kGen1}));
    ASSERT_EQ(testing::run_shell("xrandr --delmonitor B && xrandr --setmonitor B 900/254x1080/286+960+0 none"), 0);
    Json gone = p.frame();
    EXPECT_EQ(gone, (Json{{"err", "capture_display_changed"}}));
    EXPECT_EQ(p.start({{"displayId", b}, {"streamGeneration", kGen1}}), invalid);
    EXPECT_EQ(p.frame(), (Json{{"err", "capture_display_changed"}}));
    ASSERT_EQ(p.start({{"displayId", b}, {"streamGeneration", kGen2}}), ok);
    EXPECT_EQ(shown(), (Shown{b, kGen2}));

    EXPECT_EQ(p.call("stop_screen_capture", Json::object()), ok);
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::capture
