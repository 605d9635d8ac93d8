// The host-service stop: the fixed order on every call, a bound on every step, and a
// step never run twice at once, with recording and hanging stand-ins for the services.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run_end.h"

namespace {

using namespace std::chrono_literals;
using velto::app::HostServiceShutdown;
using velto::app::HostServiceStop;

struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string name) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(name));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// A stand-in that never ends by itself: it waits until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

HostServiceStop recording(std::string_view name, std::shared_ptr<Recorder> rec) {
  return {name, 10s, [name, rec](const velto::shell::AppHandle&) { rec->add(std::string(name)); }};
}

const std::vector<std::string> kFixedOrder = {"peer_security", "printer_sharing", "lan_mode",  "shell_send",
                                              "file_transfers", "host_input",     "wallpaper", "screen_captures"};

// Whatever began after window "main" was destroyed is stopped at the exit event.
TEST(HostServiceShutdown, EveryCallStopsInTheFixedOrder) {
  auto rec = std::make_shared<Recorder>();
  std::vector<HostServiceStop> steps;
  for (const auto& name : kFixedOrder) steps.push_back(recording(name, rec));
  HostServiceShutdown shutdown(std::move(steps));
  velto::shell::AppHandle app;
  shutdown.run(app);  // window "main" destroyed
  EXPECT_EQ(rec->snapshot(), kFixedOrder);
  shutdown.run(app);  // the exit event
  std::vector<std::string> twice = kFixedOrder;
  twice.insert(twice.end(), kFixedOrder.begin(), kFixedOrder.end());
  EXPECT_EQ(rec->snapshot(), twice);
}

bool wait_for_calls(Recorder& rec, std::size_t n) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (rec.snapshot().size() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A step still running from the first call: the exit waits for it, then runs it again.
TEST(HostServiceShutdown, TheExitWaitsForAStepStillRunningAndRunsItAgain) {
  auto rec = std::make_shared<Recorder>();
  auto gate = std::make_shared<Gate>();
  HostServiceShutdown shutdown({
      recording("peer_security", rec),
      {"printer_sharing", 2s,
       [rec, gate](const velto::shell::AppHandle&) {
         rec->add("printer_sharing:start");
         gate->wait();
         rec->add("printer_sharing:end");
       }},
      recording("lan_mode", rec),
  });
  velto::shell::AppHandle app;
  shutdown.run(app);
  EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"peer_security", "printer_sharing:start", "lan_mode"}));
  std::thread exit([&] { shutdown.run(app); });
  ASSERT_TRUE(wait_for_calls(*rec, 4));  // the exit's call is past its first step
  gate->release();
  exit.join();
  EXPECT_EQ(rec->snapshot(),
            (std::vector<std::string>{"peer_security", "printer_sharing:start", "lan_mode", "peer_security",
                                      "printer_sharing:end", "printer_sharing:start", "printer_sharing:end",
                                      "lan_mode"}));
}

TEST(HostServiceShutdown, AHangingServiceIsLeftBehindAfterItsBoundAndNeverStartedTwice) {
  auto rec = std::make_shared<Recorder>();
  auto gate = std::make_shared<Gate>();
  HostServiceShutdown shutdown({
      recording("peer_security", rec),
      {"printer_sharing", 200ms,
       [rec, gate](const velto::shell::AppHandle&) {
         rec->add("printer_sharing:start");
         gate->wait();
         rec->add("printer_sharing:end");
       }},
      recording("lan_mode", rec),
      recording("host_input", rec),
  });
  velto::shell::AppHandle app;
  shutdown.run(app);
  EXPECT_EQ(rec->snapshot(),
            (std::vector<std::string>{"peer_security", "printer_sharing:start", "lan_mode", "host_input"}));
  // The exit event's call waits for the hanging step only up to its bound and does not
  // start it again; the other steps run again.
  shutdown.run(app);
  EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"peer_security", "printer_sharing:start", "lan_mode",
                                                       "host_input", "peer_security", "lan_mode", "host_input"}));
  gate->release();
  ASSERT_TRUE(wait_for_calls(*rec, 8));
  EXPECT_EQ(rec->snapshot().back(), "printer_sharing:end");
}

TEST(HostServiceShutdown, AStepThatThrowsDoesNotStopTheNextOne) {
  auto rec = std::make_shared<Recorder>();
  HostServiceShutdown shutdown({
      {"peer_security", 10s, [](const velto::shell::AppHandle&) { throw std::runtime_error("lock poisoned"); }},
      recording("shell_send", rec),
  });
  shutdown.run(velto::shell::AppHandle{});
  EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"shell_send"}));
}

TEST(HostServiceShutdown, TheProgramsOrderFollowsTheFixedOrderAndBoundsEveryStep) {
  // Services join the list as they land; whatever is there keeps the fixed order.
  auto order = velto::app::host_service_stop_order();
  ASSERT_FALSE(order.empty());
  std::size_t at = 0;
  for (const auto& step : order) {
    while (at < kFixedOrder.size() && kFixedOrder[at] != step.name) ++at;
    ASSERT_LT(at, kFixedOrder.size()) << step.name << " is out of order or unknown";
    EXPECT_GT(step.bound.count(), 0) << step.name;
    ++at;
  }
}

}  // namespace

namespace {

TEST(HostServiceShutdown, PrinterSharingStopsSecondWithinItsBound) {
  // Its step sets the closing flag first and removes the queues on the stopping thread
  // (printers_test covers that); here: where it stands and how long it may take.
  auto order = velto::app::host_service_stop_order();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0].name, "peer_security");
  EXPECT_EQ(order[1].name, "printer_sharing");
  EXPECT_EQ(order[1].bound, std::chrono::milliseconds(60000));
  order[1].stop(velto::shell::AppHandle{});  // without the state it skips
}

}  // namespace

namespace {

TEST(HostServiceShutdown, WallpaperIsRestoredBetweenHostInputAndTheScreenCaptures) {
  auto order = velto::app::host_service_stop_order();
  std::vector<std::string> names;
  for (const auto& step : order) names.emplace_back(step.name);
  auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  ASSERT_LT(at("wallpaper"), static_cast<long>(names.size()));
  EXPECT_EQ(at("wallpaper"), at("host_input") + 1);
  EXPECT_EQ(at("screen_captures"), at("wallpaper") + 1);
  EXPECT_EQ(order[at("wallpaper")].bound, std::chrono::milliseconds(5000));
  order[at("wallpaper")].stop(velto::shell::AppHandle{});  // without the state it skips
}

}  // namespace
