// The capture thread and the capture-lease watchdog, driven by scripted capturers: the
// thread's retry cadence, its reaction to a changed display, how a record is ended
// (also when its thread is stuck), and which captures the watchdog ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/screen_capture.h"
#include "support/capture_fakes.h"
#include "support/host_input_fakes.h"

namespace velto::capture {
namespace {

using testing::eventually;
using testing::frame_of;
using testing::Log;
using testing::Script;
using testing::ScriptedCapturer;

using namespace std::chrono_literals;
using screen_capture::CaptureError;
using screen_capture::CaptureResult;

// Generous bound for things that happen on other threads; never a measured time.
constexpr auto kPatience = 20s;

DisplayInfo display(int32_t x = 0, std::string name = "X11 2 × 1", bool primary = true) {
  return DisplayInfo{"x11:1:7", std::move(name), x, 0, 2, 1, primary};
}

// Runs the thread body on the test's thread; every wait is logged instead of slept and
// the stop is requested after `waits` of them.
struct Harness {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  CaptureShared shared;
  CaptureThreadEnv env;
  std::function<Result<DisplayInfo>(int)> lookup = [](int) { return Result<DisplayInfo>(display()); };
  bool wayland = false;
  int waits_left = 0;
  int lookups = 0;

  explicit Harness(int waits) : waits_left(waits) {
    env.find_display = [this](const std::string& id) {
      log->add("lookup " + id);
      return lookup(++lookups);
    };
    env.is_wayland = [this] { return wayland; };
    env.warn = [this](const char* message, const std::string& error) { log->add(std::string(message) + ": " + error); };
    env.wait = [this](CaptureShared& s, Duration d) {
      log->add("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      if (--waits_left <= 0) s.request_stop();
    };
  }

  std::vector<std::string> run(Script script, std::optional<DisplayInfo> shown = std::nullopt) {
    {
      ScriptedCapturer capturer(std::move(script), log);
      run_capture_thread(capturer, "primary", shown, shared, env);
    }
    return log->lines();
  }
};

TEST(CaptureThread, RetriesAFailedStartEverySecondWithOneWarningEach) {
  Harness h(5);
  auto lines = h.run({.start = [](int) -> CaptureResult<void> { return screen_capture::capture_failure("linux_capture_unavailable"); }});
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    want.push_back("start primary");
    want.push_back("screen capture waiting for desktop: platform error: linux_capture_unavailable");
    want.push_back("wait 1000");
  }
  want.push_back("stop");
  want.push_back("destroyed");
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(h.shared.display_changed);
}

TEST(CaptureThread, ACaptureErrorOrAnEmptyResultStopsEmptiesAndRestartsAfterASecond) {
  Harness h(2);
  auto lines = h.run({.capture = [](int n) -> CaptureResult<std::optional<CapturedFrame>> {
    if (n == 1) return std::optional<CapturedFrame>(frame_of("d", 1));
    if (n == 2) return screen_capture::capture_failure("linux_capture_unavailable");
    if (n == 3) return std::optional<CapturedFrame>(frame_of("d", 3));
    return std::optional<CapturedFrame>();
  }});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "start primary", "capture",  // a frame: straight on to the next pass
                       "capture", "screen capture paused; retrying: platform error: linux_capture_unavailable",
                       "recycle 1", "stop", "wait 1000",  //
                       "start primary", "capture",        //
                       "capture", "stop", "recycle 3", "wait 1000",  // nothing new outside Wayland
                       "stop", "destroyed"}));
  auto slot = h.shared.latest_frame.lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(**slot);
}

TEST(CaptureThread, OnWaylandAnEmptyResultJustAsksAgain) {
  Harness h(1);
  h.wayland = true;
  int calls = 0;
  auto lines = h.run({.capture = [&](int n) -> CaptureResult<std::optional<CapturedFrame>> {
    if (++calls == 3) h.shared.request_stop();
    (void)n;
    return std::optional<CapturedFrame>();
  }});
  EXPECT_EQ(lines, (std::vector<std::string>{"start primary", "capture", "capture", "capture", "stop", "destroyed"}));
}

TEST(CaptureThread, KeepsOnlyTheNewestFrameAndHandsTheReplacedPixelsBack) {
  Harness h(1);
  int calls = 0;
  auto lines = h.run({.capture = [&](int n) -> CaptureResult<std::optional<CapturedFrame>> {
    if (++calls == 3) h.shared.request_stop();
    return std::optional<CapturedFrame>(frame_of("d", uint8_t(n)));
  }});
  EXPECT_EQ(lines, (std::vector<std::string>{"start primary", "capture", "capture", "recycle 1", "capture",
                                             "recycle 2", "stop", "destroyed"}));
  auto slot = h.shared.latest_frame.lock();
  ASSERT_TRUE(slot && **slot);
  EXPECT_EQ((**slot)->data[0], 3);
}

TEST(CaptureThread, AChangedDisplayStaysChangedAndOnlyStopsFromThenOn) {
  struct Case {
    const char* what;
    std::function<Result<DisplayInfo>(int)> second_lookup;
    bool changed;
  } cases[] = {
      {"moved one pixel", [](int) { return Result<DisplayInfo>(display(1)); }, true},
      {"gone", [](int) { return Result<DisplayInfo>(fail("display_not_found")); }, true},
      {"renamed, no longer primary", [](int) { return Result<DisplayInfo>(display(0, "other", false)); }, false},
  };
  for (const auto& c : cases) {
    Harness h(3);
    h.lookup = [&](int n) { return n == 1 ? Result<DisplayInfo>(display()) : c.second_lookup(n); };
    int calls = 0;
    auto lines = h.run({.capture = [&](int n) -> CaptureResult<std::optional<CapturedFrame>> {
                          if (!c.changed && ++calls == 2) h.shared.request_stop();
                          return std::optional<CapturedFrame>(frame_of("x11:1:7", uint8_t(n)));
                        }},
                       display());
    if (c.changed) {
      EXPECT_EQ(lines, (std::vector<std::string>{"lookup x11:1:7", "start primary", "capture", "lookup x11:1:7",
                                                 "recycle 1", "stop", "wait 100", "stop", "wait 100", "stop",
                                                 "wait 100", "stop", "destroyed"}))
          << c.what;
      EXPECT_TRUE(h.shared.display_changed) << c.what;
      auto slot = h.shared.latest_frame.lock();
      ASSERT_TRUE(slot);
      EXPECT_FALSE(**slot) << c.what;
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"lookup x11:1:7", "start primary", "capture", "lookup x11:1:7",
                                                 "capture", "recycle 1", "stop", "destroyed"}))
          << c.what;
      EXPECT_FALSE(h.shared.display_changed) << c.what;
    }
  }
}

TEST(CaptureThread, AStopAlreadyRequestedOnlyStopsTheCapturer) {
  Harness h(1);
  h.shared.request_stop();
  EXPECT_EQ(h.run({}), (std::vector<std::string>{"stop", "destroyed"}));
}

std::unique_ptr<ScreenCapture> spawn(Script script, std::shared_ptr<Log> log, CaptureThreadEnv env = {}) {
  if (!env.find_display) {
    env = default_capture_thread_env();
    env.is_wayland = [] { return true; };
  }
  auto record = spawn_capture_thread(std::make_unique<ScriptedCapturer>(std::move(script), log), 1280, 80, 24,
                                     false, "primary", std::nullopt, "", env);
  EXPECT_TRUE(record);
  return record ? std::move(record).value() : nullptr;
}

TEST(ScreenCaptureRecord, TheThreadAppliesTheSettingsFirstAndEndsWhenTheRecordIsDropped) {
  auto log = std::make_shared<Log>();
  auto record = spawn({.capture = [](int n) -> CaptureResult<std::optional<CapturedFrame>> {
                        std::this_thread::sleep_for(1ms);
                        return std::optional<CapturedFrame>(frame_of("d", uint8_t(n)));
                      }},
                      log);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->max_width, 1280u);
  EXPECT_EQ(record->quality, 80);
  EXPECT_FALSE(record->display);
  ASSERT_TRUE(eventually([&] {
    auto slot = record->shared->latest_frame.lock();
    return slot && **slot;
  }));
  auto shared = record->shared;
  drop_screen_capture(std::move(record), kPatience);
  EXPECT_TRUE(shared->finished());
  auto lines = log->lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "fps 24");
  EXPECT_EQ(lines[1], "cursor off");
  EXPECT_EQ(lines[2], "start primary");
  EXPECT_EQ(lines[lines.size() - 2], "stop");
  EXPECT_EQ(lines.back(), "destroyed");
}

TEST(ScreenCaptureRecord, DroppingAStuckThreadReturnsAndTheThreadFinishesOnItsOwn) {
  auto log = std::make_shared<Log>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  auto record = spawn({.capture = [&, released](int) -> CaptureResult<std::optional<CapturedFrame>> {
                        inside = true;
                        released.wait();
                        return std::optional<CapturedFrame>();
                      }},
                      log);
  ASSERT_TRUE(record);
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  auto shared = record->shared;
  drop_screen_capture(std::move(record), 20ms);
  EXPECT_FALSE(shared->finished()) << "still inside capture_frame";
  release.set_value();
  EXPECT_TRUE(eventually([&] { return shared->finished(); }));
  EXPECT_EQ(log->lines().back(), "destroyed");
}

// --- The watchdog ----------------------------------------------------------------

struct Leases {
  std::shared_ptr<host_input::testing::FakeClock> clock = std::make_shared<host_input::testing::FakeClock>();
  std::shared_ptr<host_input::CaptureLeaseMap> map = std::make_shared<host_input::CaptureLeaseMap>();

  host_input::CaptureLease add(const std::string& id, Duration left) {
    host_input::CaptureLease lease{std::make_shared<host_input::LeaseCell>(clock, clock->now() + left),
                                   host_input::make_flag()};
    auto m = map->lock();
    EXPECT_TRUE(m);
    (**m)[id] = lease;
    return lease;
  }
};

std::vector<std::string> ids_of(CaptureMap& captures) {
  std::vector<std::string> ids;
  auto m = captures.lock();
  if (m) {
    for (const auto& [id, r] : **m) ids.push_back(id);
  }
  return ids;
}

TEST(CaptureLeaseWatchdog, EndsEveryCaptureWithoutALiveLeaseUnderExactlyItsIdUntilHostInputShutsDown) {
  Leases leases;
  leases.add("live", 30s);
  leases.add("LATE", 30s);  // another spelling does not keep "late" alive
  leases.add("passed", 0s);
  leases.add("released", 30s).stopped->store(true);
  auto captures = std::make_shared<CaptureMap>();
  std::vector<std::shared_ptr<CaptureShared>> threads;
  auto log = std::make_shared<Log>();
  for (const char* id : {"live", "late", "passed", "released", "none"}) {
    auto record = spawn({.capture = [](int) -> CaptureResult<std::optional<CapturedFrame>> {
                          std::this_thread::sleep_for(1ms);
                          return std::optional<CapturedFrame>();
                        }},
                        log);
    ASSERT_TRUE(record);
    threads.push_back(record->shared);
    auto m = captures->lock();
    ASSERT_TRUE(m);
    (**m)[id] = std::move(record);
  }
  auto shut_down = host_input::make_flag();
  std::thread watchdog([&] { run_capture_lease_watchdog(shut_down, captures, leases.map, 5ms); });

  EXPECT_TRUE(eventually([&] { return ids_of(*captures) == std::vector<std::string>{"live"}; }));
  for (std::size_t i = 1; i < threads.size(); ++i) EXPECT_TRUE(eventually([&] { return threads[i]->finished(); }));
  EXPECT_FALSE(threads[0]->finished());

  leases.clock->advance(31s);  // the live lease runs out
  EXPECT_TRUE(eventually([&] { return ids_of(*captures).empty(); }));
  EXPECT_TRUE(eventually([&] { return threads[0]->finished(); }));

  // Once host input has shut down the watchdog ends and removes nothing more. With no
  // capture left it waits for activity, as the host services' stop gives it.
  leases.add("fresh", 30s);
  shut_down->store(true);
  notify_capture_activity();
  watchdog.join();
  auto record = spawn({}, log);
  {
    auto m = captures->lock();
    ASSERT_TRUE(m);
    (**m)["orphan"] = std::move(record);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ids_of(*captures), std::vector<std::string>{"orphan"});
  stop_all_screen_captures(*captures);
  EXPECT_TRUE(ids_of(*captures).empty());
}

TEST(CaptureLeaseWatchdog, WaitsWithNoCaptureAndWakesForOneThatStarts) {
  Leases leases;
  auto captures = std::make_shared<CaptureMap>();
  auto log = std::make_shared<Log>();
  auto shut_down = host_input::make_flag();
  std::thread watchdog([&] { run_capture_lease_watchdog(shut_down, captures, leases.map, 5ms); });
  // A capture without a lease, started while the watchdog waits: the start's wake-up
  // brings it to its pass, which ends the capture long before its idle limit.
  auto record = spawn({}, log);
  auto shared = record->shared;
  {
    auto m = captures->lock();
    ASSERT_TRUE(m);
    (**m)["unleased"] = std::move(record);
  }
  notify_capture_activity();
  EXPECT_TRUE(eventually([&] { return ids_of(*captures).empty(); }));
  EXPECT_TRUE(eventually([&] { return shared->finished(); }));
  shut_down->store(true);
  notify_capture_activity();
  watchdog.join();
}

TEST(CaptureLeaseWatchdog, EndsWhenEitherMapIsGoneAndRemovesNothingThroughAPoisonedMap) {
  Leases leases;
  auto captures = std::make_shared<CaptureMap>();
  auto log = std::make_shared<Log>();
  {
    auto m = captures->lock();
    ASSERT_TRUE(m);
    (**m)["kept"] = spawn({}, log);
  }
  leases.map->poison_for_test();
  auto shut_down = host_input::make_flag();
  std::weak_ptr<host_input::CaptureLeaseMap> weak_leases = leases.map;
  std::thread watchdog([&, weak_leases] { run_capture_lease_watchdog(shut_down, captures, weak_leases, 5ms); });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ids_of(*captures), std::vector<std::string>{"kept"});
  leases.map.reset();
  watchdog.join();  // ends at its next pass
  stop_all_screen_captures(*captures);
}

}  // namespace
}  // namespace velto::capture
