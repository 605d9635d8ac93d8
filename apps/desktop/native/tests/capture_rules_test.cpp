// The capture and frame command bodies with scripted capturers and displays: which
// capture a frame request reads, when a frame counts as another display's, the bounded
// waits for a stuck capture thread or display look-up, and what a start that fails at
// each authorisation leaves behind.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capture/capture_commands.h"
#include "support/capture_fakes.h"

namespace velto::capture {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::frame_of;
using testing::Log;
using testing::Script;
using testing::ScriptedCapturer;

const std::string kGen = "0b7c1d2e-3f40-4152-8637-48596a7b8c9d";
const std::string kGen2 = "9a8b7c6d-5e4f-4031-8213-243546576879";

struct Rig {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  CaptureServices s;
  std::function<Status(int)> auth = [](int) { return Status{}; };
  int auth_calls = 0;
  // The desktop's one display, 2 x 1 pixels unless a test changes it.
  DisplayInfo shown{"x11:1:7", "X11 2 × 1", 0, 0, 2, 1, true};
  std::function<Result<DisplayInfo>(const std::string&)> finder = [this](const std::string& id) -> Result<DisplayInfo> {
    if (id == "primary" || id == shown.id) return shown;
    return fail("display_not_found");
  };
  Script script;

  Rig() {
    s.captures = std::make_shared<CaptureMap>();
    s.authorise = [this](const std::string&) { return auth(++auth_calls); };
    s.find_display = [this](const std::string& id) { return finder(id); };
    s.capturer_for_display = [this](const std::string&) { return std::make_unique<ScriptedCapturer>(script, log); };
    s.session_capturer = [this] { return std::make_unique<ScriptedCapturer>(script, log); };
    s.thread_env.find_display = s.find_display;
    s.thread_env.is_wayland = [] { return true; };  // an empty result just asks again
  }
  ~Rig() { stop_all_screen_captures(*s.captures, 20s); }

  StartCaptureArgs args(std::optional<std::string> display, std::optional<std::string> gen,
                        std::string session = "s") const {
    StartCaptureArgs a;
    a.session_id = std::move(session);
    a.quality = 80;
    a.display_id = std::move(display);
    a.stream_generation = std::move(gen);
    return a;
  }
  ScreenCapture* record(const std::string& id = "s") {
    auto m = s.captures->lock();
    if (!m) return nullptr;
    auto it = (**m).find(id);
    return it == (**m).end() ? nullptr : it->second.get();
  }
  bool has_frame(const std::string& id = "s") {
    ScreenCapture* r = record(id);
    if (!r) return false;
    auto slot = r->shared->latest_frame.lock();
    return slot && **slot;
  }
};

TEST(FrameCommand, WithoutASessionReadsTheOnlyCaptureOrAnswersNull) {
  Rig rig;
  ASSERT_TRUE(start_screen_capture(rig.s, rig.args(std::nullopt, std::nullopt, "a")));
  ASSERT_TRUE(eventually([&] { return rig.has_frame("a"); }));
  auto only = next_screen_frame(rig.s, false, std::nullopt);
  ASSERT_TRUE(only && *only) << (only ? "null" : only.error());
  EXPECT_TRUE((*only)->keyframe);
  EXPECT_EQ((*only)->stream_generation, "");

  rig.auth = [](int) -> Status { return fail("input_session_expired"); };
  EXPECT_EQ(next_screen_frame(rig.s, false, std::nullopt).error(), "input_session_expired");

  rig.auth = [](int) { return Status{}; };
  ASSERT_TRUE(start_screen_capture(rig.s, rig.args(std::nullopt, std::nullopt, "b")));
  rig.auth = [](int) -> Status { return fail("input_session_expired"); };
  auto two = next_screen_frame(rig.s, false, std::nullopt);
  ASSERT_TRUE(two);
  EXPECT_FALSE(*two) << "two captures and no session: null without any check";
  EXPECT_EQ(next_screen_frame(rig.s, false, std::string("b")).error(), "input_session_expired");
}

TEST(FrameCommand, AnEndedThreadIsReportedEvenWithAFrameStored) {
  Rig rig;
  ASSERT_TRUE(start_screen_capture(rig.s, rig.args("primary", kGen)));
  ASSERT_TRUE(eventually([&] { return rig.has_frame(); }));
  auto shared = rig.record()->shared;
  shared->request_stop();
  ASSERT_TRUE(eventually([&] { return shared->finished(); }));
  EXPECT_EQ(next_screen_frame(rig.s, false, std::string("s")).error(), "capture_worker_stopped");
}

TEST(FrameCommand, AFrameThatDoesNotFitTheDisplayMarksTheCaptureChangedForGood) {
  struct Case {
    const char* display_id;
    CapturedFrame frame;
    bool fits;
  } cases[] = {
      {"x11:1:7", frame_of("x11:1:7", 9, 2, 1), true},
      {"x11:1:7", frame_of("x11:1:7", 9, 4, 1), false},   // resized
      {"x11:1:7", frame_of("x11:1:8", 9, 2, 1), false},   // another display's frame
      {"wayland:5", frame_of("wayland:5", 9, 4, 3), true},  // portal streams may differ in size
      {"wayland:5", frame_of("wayland:6", 9, 2, 1), false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.shown.id = c.display_id;
    rig.script.capture = [f = c.frame](int) {
      std::this_thread::sleep_for(1ms);
      return screen_capture::CaptureResult<std::optional<CapturedFrame>>(std::optional<CapturedFrame>(f));
    };
    ASSERT_TRUE(start_screen_capture(rig.s, rig.args(std::string(c.display_id), kGen)));
    ASSERT_TRUE(eventually([&] { return rig.has_frame(); }));
    auto first = next_screen_frame(rig.s, false, std::string("s"));
    if (c.fits) {
      ASSERT_TRUE(first && *first) << c.display_id;
      EXPECT_EQ((*first)->screen_width, c.frame.width);
      continue;
    }
    ASSERT_FALSE(first) << c.display_id;
    EXPECT_EQ(first.error(), "capture_display_changed");
    EXPECT_TRUE(rig.record()->shared->display_changed);
    EXPECT_EQ(next_screen_frame(rig.s, true, std::string("s")).error(), "capture_display_changed");
  }
}

TEST(FrameCommand, ADisplayLookUpThatHangsIsGivenUpAndCountsAsAChangedDisplay) {
  Rig rig;
  ASSERT_TRUE(start_screen_capture(rig.s, rig.args("primary", kGen)));
  ASSERT_TRUE(eventually([&] { return rig.has_frame(); }));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Self-contained: the abandoned look-up thread may outlive the rig.
  rig.s.find_display = [shown = rig.shown, released](const std::string&) -> Result<DisplayInfo> {
    released.wait();
    return shown;
  };
  rig.s.lookup_limit = 20ms;
  EXPECT_EQ(next_screen_frame(rig.s, false, std::string("s")).error(), "capture_display_changed");
  EXPECT_TRUE(rig.record()->shared->display_changed);
  release.set_value();
}

TEST(StartCommand, AStuckCaptureThreadDoesNotHoldTheStartForeverNorRunBesideANewOne) {
  Rig rig;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  rig.script.capture = [&, released](int) {
    inside = true;
    released.wait();
    return screen_capture::CaptureResult<std::optional<CapturedFrame>>(std::optional<CapturedFrame>());
  };
  ASSERT_TRUE(start_screen_capture(rig.s, rig.args("primary", kGen)));
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  auto stuck_shared = rig.record()->shared;
  rig.s.join_limit = 20ms;
  rig.script = Script{};
  // The old thread outlasts the join limit: the start fails like a thread creation,
  // the session is left without a capture, and nothing new runs beside the old one.
  EXPECT_EQ(start_screen_capture(rig.s, rig.args("primary", kGen2)).error(), "thread_spawn_failed");
  EXPECT_EQ(rig.record(), nullptr);
  EXPECT_TRUE(stuck_shared->stop_requested());
  EXPECT_TRUE(capture_thread_lingers("s"));
  EXPECT_EQ(start_screen_capture(rig.s, rig.args(std::nullopt, std::nullopt)).error(), "thread_spawn_failed");
  EXPECT_EQ(rig.record(), nullptr);
  // Another session is not held back.
  ASSERT_TRUE(start_screen_capture(rig.s, rig.args("primary", kGen2, "other")));
  EXPECT_FALSE(capture_thread_lingers("other"));

  release.set_value();
  EXPECT_TRUE(eventually([&] { return stuck_shared->finished(); }));
  ASSERT_TRUE(start_screen_capture(rig.s, rig.args("primary", kGen2)));
  EXPECT_NE(rig.record()->shared, stuck_shared);
  EXPECT_EQ(rig.record()->stream_generation, kGen2);
  EXPECT_FALSE(capture_thread_lingers("s"));
}

TEST(StartCommand, HungDisplayLookUpsAreBoundedPerSession) {
  Rig wedged;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Self-contained: the abandoned look-up threads may outlive the rig.
  wedged.s.find_display = [calls, released](const std::string&) -> Result<DisplayInfo> {
    ++*calls;
    released.wait();
    return fail("display_not_found");
  };
  wedged.s.lookup_limit = 20ms;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(start_screen_capture(wedged.s, wedged.args("primary", kGen, "wedged")).error(),
              "display_inventory_unavailable");
  }
  EXPECT_TRUE(eventually([&] { return calls->load() == 2; }));
  // Two hang: the session's next look-up is refused without asking the desktop again.
  EXPECT_EQ(start_screen_capture(wedged.s, wedged.args("primary", kGen, "wedged")).error(),
            "display_inventory_unavailable");
  EXPECT_EQ(calls->load(), 2);

  // Every other session still looks its displays up, for a start and for its frames.
  Rig healthy;
  healthy.script.capture = [f = frame_of(healthy.shown.id, 9, 2, 1)](int) {
    std::this_thread::sleep_for(1ms);
    return screen_capture::CaptureResult<std::optional<CapturedFrame>>(std::optional<CapturedFrame>(f));
  };
  ASSERT_TRUE(start_screen_capture(healthy.s, healthy.args("primary", kGen, "healthy")));
  ASSERT_TRUE(eventually([&] { return healthy.has_frame("healthy"); }));
  auto frame = next_screen_frame(healthy.s, false, std::string("healthy"));
  ASSERT_TRUE(frame && *frame) << (frame ? "null" : frame.error());
  EXPECT_FALSE(healthy.record("healthy")->shared->display_changed);

  release.set_value();
  EXPECT_TRUE(eventually([&] {
    return start_screen_capture(wedged.s, wedged.args("primary", kGen, "wedged")).error() == "display_not_found";
  }));
}

TEST(StartCommand, WhatAFailedStartLeavesDependsOnTheStageItFailedAt) {
  struct Case {
    const char* what;
    int refuse_at;  // authorisation call refused, 0 for none
    StartCaptureArgs args;
    std::string error;
    bool old_kept, new_running;
  };
  Rig probe;
  const Case cases[] = {
      {"first authorisation", 1, probe.args("primary", kGen2), "input_session_expired", true, false},
      {"generation not a UUID", 0, probe.args("primary", "word"), "capture_context_invalid", true, false},
      {"second authorisation", 2, probe.args("primary", kGen2), "input_session_expired", false, false},
      {"display look-up", 0, probe.args("x11:9:9", kGen2), "display_not_found", false, false},
      {"third authorisation", 3, probe.args("primary", kGen2), "input_session_expired", false, false},
      {"success", 0, probe.args("primary", kGen2), "", false, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_TRUE(start_screen_capture(rig.s, rig.args("primary", kGen)));
    auto old_shared = rig.record()->shared;
    rig.auth_calls = 0;
    rig.auth = [&c](int n) -> Status {
      if (n == c.refuse_at) return fail("input_session_expired");
      return {};
    };
    auto started = start_screen_capture(rig.s, c.args);
    EXPECT_EQ(started ? std::string() : started.error(), c.error) << c.what;
    ScreenCapture* now = rig.record();
    EXPECT_EQ(now != nullptr && now->shared == old_shared, c.old_kept) << c.what;
    EXPECT_EQ(now != nullptr && now->shared != old_shared, c.new_running) << c.what;
    EXPECT_EQ(old_shared->stop_requested(), !c.old_kept) << c.what;
  }
}

}  // namespace
}  // namespace velto::capture
