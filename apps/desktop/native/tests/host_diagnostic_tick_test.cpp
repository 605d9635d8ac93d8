// The diagnostic tick driven one iteration at a time on a clock the test moves, with
// the main-thread steps it posts held until the test runs them.
#include "host_input/diagnostic_tick.h"

#include <gtest/gtest.h>

#include "support/host_input_fakes.h"

namespace velto::host_input {
namespace {

using namespace std::chrono_literals;
using session_log::DiagnosticCode;
using session_log::DiagnosticStage;

constexpr const char* kA = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";
constexpr const char* kB = "0b6c1a2e-0000-4000-8000-000000000001";

class Tick : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<HostInputState>(fakes.options());
    channel = std::make_shared<ControlChannel>();
    sender = std::make_shared<ControlSenderToken>(channel);
    TickHost host;
    host.state = [this] { return state; };
    host.post_to_main = [this](std::function<void()> step) {
      if (!main_loop_open) return false;
      posted.push_back(std::move(step));
      return true;
    };
    host.focus = [] { return std::optional<bool>(true); };
    tick = std::make_unique<HostDiagnosticTick>(host);
  }

  void open(const std::string& id, Duration lease = 30s) {
    auto s = register_input_session(*state, id, fakes.clock->now() + lease, std::make_shared<DisplayBinding>(), sender);
    ASSERT_TRUE(s);
    (void)channel->queue.try_pop();
    counters[id] = s->counters;
    (**state->sessions.lock()).insert_or_assign(id, std::move(s).value());
  }

  // One iteration, then a second passes.
  std::vector<testing::Recorded> step() {
    EXPECT_TRUE(tick->iterate());
    fakes.clock->advance(1s);
    return fakes.recorder->take();
  }

  static std::vector<testing::Recorded> of_stage(const std::vector<testing::Recorded>& all, DiagnosticStage stage,
                                                 bool probes) {
    std::vector<testing::Recorded> out;
    for (const auto& r : all) {
      // Probe records carry elapsedMs; session heartbeats carry queueDepth.
      bool is_probe = r.record.elapsed_ms.has_value();
      if (r.record.stage == stage && is_probe == probes) out.push_back(r);
    }
    return out;
  }

  testing::Fakes fakes;
  std::shared_ptr<HostInputState> state;
  std::shared_ptr<ControlChannel> channel;
  ControlSender sender;
  std::map<std::string, std::shared_ptr<SessionCounters>> counters;
  std::unique_ptr<HostDiagnosticTick> tick;
  std::vector<std::function<void()>> posted;
  bool main_loop_open = true;
};

TEST_F(Tick, WithoutSessionsNothingIsRecordedOrPosted) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(step().empty());
  EXPECT_TRUE(posted.empty());
}

TEST_F(Tick, IsIdleOnlyWithoutSessionsAndWithNothingLeftToReport) {
  step();
  EXPECT_TRUE(tick->idle(fakes.clock->now()));  // the thread waits for a session
  open(kA, 5s);
  step();
  EXPECT_FALSE(tick->idle(fakes.clock->now()));
  // Gone from the registry, but its probe of the main thread is still out.
  (**state->sessions.lock()).clear();
  step();
  EXPECT_FALSE(tick->idle(fakes.clock->now()));
}

TEST_F(Tick, EachLiveSessionBeatsAndOneIsFollowed) {
  open(kA);
  open(kB, 10s);
  counters[kA]->pending = 3;
  counters[kA]->input_available = true;
  auto records = step();
  auto beats = of_stage(records, DiagnosticStage::heartbeat, false);
  ASSERT_EQ(beats.size(), 2u);
  for (const auto& b : beats) {
    EXPECT_EQ(b.record.code, DiagnosticCode::ok);
    EXPECT_EQ(b.record.focused, true);
    EXPECT_EQ(b.record.lease_ms, b.session_id == kA ? 30000 : 10000);
    EXPECT_EQ(b.record.queue_depth, b.session_id == kA ? 3 : 0);
    EXPECT_EQ(b.record.input_available, b.session_id == kA);
  }
  EXPECT_EQ(posted.size(), 1u);
  auto probes = of_stage(records, DiagnosticStage::heartbeat, true);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].record.count, 1);
  EXPECT_EQ(probes[0].record.elapsed_ms, 0);
}

TEST_F(Tick, SubmittedCountsAreCappedAndReset) {
  open(kA);
  counters[kA]->submitted = 1500000;
  auto first = of_stage(step(), DiagnosticStage::heartbeat, false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].record.count, 1000000);
  counters[kA]->submitted += 7;
  auto second = of_stage(step(), DiagnosticStage::heartbeat, false);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].record.count, 7);
}

TEST_F(Tick, AStoppedTargetIsReleasedThenReportedFor120Seconds) {
  open(kA, 5s);
  step();
  stop_input_session_by_id(*state, kA);
  fakes.recorder->take();  // the stop's own record
  std::vector<testing::Recorded> releases, lost;
  for (int i = 0; i < 130; ++i) {
    auto records = step();
    auto r = of_stage(records, DiagnosticStage::release, false);
    releases.insert(releases.end(), r.begin(), r.end());
    auto l = of_stage(records, DiagnosticStage::heartbeat, false);
    lost.insert(lost.end(), l.begin(), l.end());
  }
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].record.code, DiagnosticCode::stopped);
  EXPECT_EQ(releases[0].record.lease_ms, 4000);
  // One per second from the loss up to and including 120 s after it.
  ASSERT_EQ(lost.size(), 121u);
  for (std::size_t i = 0; i < lost.size(); ++i) {
    EXPECT_EQ(lost[i].record.input_available, false);
    // The old deadline lay 4 s ahead when the session stopped.
    bool before_deadline = i < 4;
    EXPECT_EQ(lost[i].record.code, before_deadline ? DiagnosticCode::stopped : DiagnosticCode::input_session_expired)
        << i;
    if (!before_deadline) EXPECT_EQ(lost[i].record.lease_ms, 0) << i;
  }
}

TEST_F(Tick, AnExpiredTargetIsReleasedAsExpired) {
  open(kA, 1500ms);
  step();
  fakes.clock->advance(1s);
  auto records = step();
  auto releases = of_stage(records, DiagnosticStage::release, false);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].record.code, DiagnosticCode::input_session_expired);
  EXPECT_EQ(releases[0].record.lease_ms, 0);
}

TEST_F(Tick, ABlockedMainThreadIsReportedEverySecondUntilItRunsTheStep) {
  open(kA, 30s);
  step();
  ASSERT_EQ(posted.size(), 1u);
  std::vector<double> waits;
  for (int i = 0; i < 4; ++i) {
    auto probes = of_stage(step(), DiagnosticStage::heartbeat, true);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].record.code, std::nullopt);
    waits.push_back(*probes[0].record.elapsed_ms);
  }
  EXPECT_EQ(waits, (std::vector<double>{1000, 2000, 3000, 4000}));
  EXPECT_EQ(posted.size(), 1u);  // no second probe while the first is outstanding
  posted[0]();
  auto done = of_stage(fakes.recorder->take(), DiagnosticStage::heartbeat, true);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].record.code, DiagnosticCode::ok);
  EXPECT_EQ(done[0].record.elapsed_ms, 5000);
  EXPECT_EQ(done[0].record.count, 1);
  step();
  ASSERT_EQ(posted.size(), 2u);
}

TEST_F(Tick, AClosedMainLoopEndsTheProbeAsStopped) {
  open(kA);
  main_loop_open = false;
  auto probes = of_stage(step(), DiagnosticStage::heartbeat, true);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[1].record.code, DiagnosticCode::stopped);
  // The generation was handed back, so the next second probes again.
  EXPECT_EQ(of_stage(step(), DiagnosticStage::heartbeat, true).size(), 2u);
}

TEST_F(Tick, AHeldSessionsLockSkipsTheSecondAndShutDownEndsTheThread) {
  open(kA);
  {
    auto held = state->sessions.lock();
    std::thread other([&] { EXPECT_TRUE(tick->iterate()); });
    other.join();
  }
  EXPECT_TRUE(fakes.recorder->take().empty());
  shutdown_host_input(*state);
  EXPECT_FALSE(tick->iterate());
}

}  // namespace
}  // namespace velto::host_input
