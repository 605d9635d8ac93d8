/*
 * Runs the input executor one pass at a time on the test thread, so the effects of a pass can be
 * read as soon as it returns. A test registers sessions over a control channel, puts requests into
 * their queues, calls pass() and then looks at the reply receivers, the back-end log and the
 * diagnostic records. Leases follow a fake clock that moves when a test or a script hook advances
 * it. The sessions share one executor and one desktop, so the expected logs interleave the lines
 * of several back ends in call order.
 */
#include "host_input/executor.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/host_input_fakes.h"

namespace velto::host_input {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdapterScript;
using testing::stages_of;
using Lines = std::vector<std::string>;

// Sessions are registered with the sender made here, which ties them to this fixture's executor;
// it does nothing until a test runs a pass.
class Executor : public ::testing::Test {
 protected:
  // One test calls this again for each of its cases. That swaps in a new state, channel, sender
  // and executor but keeps the fakes, so the log has to be emptied by hand.
  void SetUp() override {
    state = std::make_unique<HostInputState>(fakes.options());
    channel = std::make_shared<ControlChannel>();
    sender = std::make_shared<ControlSenderToken>(channel);
    executor = std::make_unique<InputExecutor>(channel, state->options());
  }

  // The lease ends 30 s from the fake clock's present. The back end is started by the next pass,
  // not here, and scripts are handed out in the order of opening, so the first session gets the
  // first script. Callers pass their own binding when they want to inspect it later.
  InputSession open(const std::string& id, std::shared_ptr<DisplayBinding> binding = nullptr) {
    if (!binding) binding = std::make_shared<DisplayBinding>();
    auto session = register_input_session(*state, id, fakes.clock->now() + 30s, binding, sender);
    EXPECT_TRUE(session);
    return std::move(session).value();
  }

  // Does the enqueuing side's work by hand, including the pending count, which the push does not
  // raise. The executor lowers it as it serves requests: three puts followed by one pass leave 2.
  ReplyReceiver put(InputSession& session, RequestBody body, bool record = false) {
    auto [tx, rx] = make_reply();
    RequestMeta meta;
    meta.enqueued = fakes.clock->now();
    meta.record = record;
    meta.worker_generation = session.counters->worker_generation();
    if (auto* inject = std::get_if<request::InjectBound>(&body)) {
      // Relies on InputEventKind listing its values in the same order as the alternatives of the
      // event variant. A kind inserted into only one of them would shift the numbers.
      meta.event_kind = static_cast<session_log::InputEventKind>(inject->event.index());
    }
    session.counters->pending++;
    EXPECT_TRUE(session.queue->try_push(ExecutorRequest{std::move(meta), std::move(body), std::move(tx)}).ok());
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }

  // Without a context the event suits only a session that has no display selected.
  static RequestBody inject(input::InputEvent event, std::optional<DisplayContext> context = std::nullopt) {
    return request::InjectBound{std::move(context), std::nullopt, std::move(event)};
  }

  // The answer a request got: "ok", an error code, or "(no answer)" / "(dropped)".
  static std::string answer(ReplyReceiver& rx) {
    // Does not wait: a time-out means that no pass has answered yet, while the other error means
    // the request was discarded with its reply unused.
    auto got = rx.try_receive();
    if (!got) return got.error() == RecvError::timeout ? "(no answer)" : "(dropped)";
    return got->ok() ? "ok" : got->error();
  }

  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) executor->run_pass();
  }

  testing::Fakes fakes;
  std::unique_ptr<HostInputState> state;
  std::shared_ptr<ControlChannel> channel;
  ControlSender sender;
  std::unique_ptr<InputExecutor> executor;
};

// The first pass serves one request of each session. A was the last to inject, so its input is
// released before B's wheel event. In the second pass A takes the desktop back, which releases B;
// the third needs no release, as A is still the owner.
TEST_F(Executor, InjectsInQueueOrderOneRequestPerSessionPerPass) {
  fakes.starts->add({.name = "A"});
  fakes.starts->add({.name = "B"});
  auto a = open("a");
  auto b = open("b");
  auto a1 = put(a, inject(input::KeyDown{65}));
  auto a2 = put(a, inject(input::KeyUp{65}));
  auto a3 = put(a, inject(input::MouseMove{0.5f, 0.25f}));
  auto b1 = put(b, inject(input::Wheel{0, -3}));
  pass();
  EXPECT_EQ(fakes.log->take(), (Lines{"A.started", "B.started", "A.key_down 65", "A.release_all", "B.wheel 0.000000,-3.000000"}));
  EXPECT_EQ(answer(a1), "ok");
  EXPECT_EQ(answer(b1), "ok");
  EXPECT_EQ(answer(a2), "(no answer)");
  EXPECT_EQ(a.counters->pending, 2u);
  pass(2);
  EXPECT_EQ(fakes.log->take(), (Lines{"B.release_all", "A.key_up 65", "A.move 0.500000,0.250000"}));
  EXPECT_EQ(answer(a2), "ok");
  EXPECT_EQ(answer(a3), "ok");
  EXPECT_EQ(a.counters->pending, 0u);
  EXPECT_TRUE(a.counters->input_available);
}

// The pause between passes ends as soon as there is work: a registration rings the
// executor's doorbell, a session's queue rings the same one, and the steady clock's
// wait ends on a ring however long it was to last (a ring before the wait counts too).
TEST_F(Executor, RegistrationsAndRequestsEndThePauseBetweenPasses) {
  // take() reports a ring and clears it, which is why one registration gives true once and then
  // false.
  EXPECT_FALSE(channel->doorbell->take());
  auto a = open("a");
  EXPECT_TRUE(channel->doorbell->take());
  EXPECT_FALSE(channel->doorbell->take());
  EXPECT_EQ(a.queue->doorbell, channel->doorbell);

  Doorbell bell;
  std::thread ringer([&] { bell.ring(); });
  // Uses the real clock, so a ring that failed to end this wait would show as a test that hangs
  // for an hour and not as a failed expectation.
  steady_clock()->sleep_unless_rung(std::chrono::hours(1), bell);
  ringer.join();
  bell.ring();
  steady_clock()->sleep_unless_rung(std::chrono::hours(1), bell);
  // The wait has used up the ring that ended it.
  EXPECT_FALSE(bell.take());
}

// A leaves key 16 pressed, and it would still be down while B types if A were not released first.
TEST_F(Executor, ReleasesThePreviousOwnerBeforeAnotherSessionInjects) {
  fakes.starts->add({.name = "A"});
  fakes.starts->add({.name = "B"});
  auto a = open("a");
  auto b = open("b");
  pass();
  fakes.log->take();
  // Status queries and releases do not take the desktop over; injections do.
  auto a1 = put(a, inject(input::KeyDown{16}));
  auto b1 = put(b, request::QueryStatus{});
  pass();
  auto b2 = put(b, inject(input::KeyDown{65}));
  pass();
  auto b3 = put(b, inject(input::KeyUp{65}));
  pass();
  // A's release stands directly before B's first key and not at B's status query. B's second key
  // needs none, as B owns the desktop by then.
  EXPECT_EQ(fakes.log->take(), (Lines{"A.key_down 16", "B.ready", "A.release_all", "B.key_down 65", "B.key_up 65"}));
  for (auto* rx : {&a1, &b1, &b2, &b3}) EXPECT_EQ(answer(*rx), "ok");
}

// B's request is refused with a code derived from A's release error. One that begins with "input_"
// passes unchanged and "x_connection_lost" becomes "input_injection_failed", while the two Wayland
// cases turn their "linux_" errors into Wayland codes.
TEST_F(Executor, AFailedReleaseRefusesTheRequestThatNeededIt) {
  const std::vector<std::tuple<bool, std::string, std::string>> cases = {
      {false, "input_x11_unavailable", "input_x11_unavailable"},
      {false, "x_connection_lost", "input_injection_failed"},
      {true, "linux_portal_closed", "input_wayland_permission_required"},
      {true, "linux_eis_unavailable", "input_wayland_unavailable"},
  };
  for (const auto& [wayland, error, code] : cases) {
    SetUp();
    fakes.log->take();
    fakes.starts->add({.name = "A", .wayland = wayland, .release_error = error});
    fakes.starts->add({.name = "B"});
    auto a = open("a");
    auto b = open("b");
    auto a1 = put(a, inject(input::KeyDown{16}));
    auto b1 = put(b, inject(input::KeyDown{65}));
    pass();
    EXPECT_EQ(answer(a1), "ok");
    EXPECT_EQ(answer(b1), code) << error;
    fakes.recorder->take();
    // A stays the owner: its next event needs no release, and nothing was recorded for
    // the refused request.
    auto a2 = put(a, inject(input::KeyUp{16}));
    pass();
    EXPECT_EQ(answer(a2), "ok");
    // B has no key line: its request was refused before reaching its own back end.
    EXPECT_EQ(fakes.log->take(), (Lines{"A.started", "B.started", "A.key_down 16", "A.release_all", "A.key_up 16"}));
    EXPECT_TRUE(fakes.recorder->take().empty());
  }
}

// The code of the failed start is kept and answers the later injection and status query; secure
// attention has its own refusal. At one request per session and pass, the dead session's three
// requests are spread over the three passes, beside a1, then c1, then a2.
TEST_F(Executor, ASessionWithoutBackEndNeverBlocksTheOthers) {
  fakes.starts->add({.name = "A"});
  fakes.starts->add_failure("input_x11_unavailable");
  fakes.starts->add({.name = "C"});
  auto a = open("a");
  auto dead = open("dead");
  auto c = open("c");
  auto a1 = put(a, inject(input::KeyDown{16}));
  auto d1 = put(dead, inject(input::KeyDown{65}));
  auto d2 = put(dead, request::QueryStatus{});
  pass();
  auto d3 = put(dead, request::SecureAttention{});
  auto c1 = put(c, inject(input::KeyDown{66}));
  pass();
  auto a2 = put(a, inject(input::KeyUp{16}));
  pass();
  EXPECT_EQ(answer(a1), "ok");
  EXPECT_EQ(answer(d1), "input_x11_unavailable");
  EXPECT_EQ(answer(d2), "input_x11_unavailable");
  EXPECT_EQ(answer(d3), "sas_platform_unavailable");
  EXPECT_EQ(answer(c1), "ok");
  EXPECT_EQ(answer(a2), "ok");
  // The failed session's requests neither released A nor stood between A and C.
  EXPECT_EQ(fakes.log->take(), (Lines{"A.started", "C.started", "A.key_down 16", "A.release_all", "C.key_down 66",
                                      "C.release_all", "A.key_up 16"}));
}

TEST_F(Executor, RemovesStoppedAndExpiredSessions) {
  fakes.starts->add({.name = "A"});
  fakes.starts->add({.name = "B"});
  auto a = open("a");
  auto b = open("b");
  pass();
  fakes.log->take();
  fakes.recorder->take();
  // Queued before the stop flag is set, which shows that a pass looks at the flag before it serves
  // the queue. The request is dropped without any answer.
  auto queued = put(a, inject(input::KeyDown{65}));
  a.stopped->store(true);
  pass();
  EXPECT_EQ(answer(queued), "(dropped)");
  EXPECT_TRUE(a.done->load());
  EXPECT_EQ(fakes.log->take(), (Lines{"A.release_all", "A.destroyed"}));
  auto records = fakes.recorder->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, "a");
  EXPECT_EQ(stages_of(records), (Lines{"release:stopped"}));
  EXPECT_EQ(records[0].record.lease_ms, 0.0);
  // The record belongs to the session's end and not to a request, so it names no operation.
  EXPECT_FALSE(records[0].record.input_operation.has_value());

  // A request queued just before the lease passes is never executed.
  auto late = put(b, inject(input::KeyDown{65}));
  // Exactly the length that open() grants: a lease counts as expired at its deadline, not only
  // after it.
  fakes.clock->advance(30s);
  pass();
  EXPECT_EQ(answer(late), "(dropped)");
  EXPECT_TRUE(b.done->load());
  // On expiry the executor sets the stop flag itself, so others who hold the flag can see that the
  // session has ended.
  EXPECT_TRUE(b.stopped->load());
  EXPECT_EQ(stages_of(fakes.recorder->take()), (Lines{"release:input_session_expired"}));
  EXPECT_EQ(fakes.log->take(), (Lines{"B.release_all", "B.destroyed"}));
  EXPECT_EQ(executor->session_count(), 0u);
}

TEST_F(Executor, EndsOnceEverySenderIsGoneAndReleasesWhatIsLeft) {
  fakes.starts->add({.name = "A"});
  auto a = open("a");
  EXPECT_TRUE(executor->run_pass());
  sender.reset();
  // The session holds a sender token of its own, so dropping the fixture's sender alone would not
  // end the executor.
  a.executor.reset();
  // The session was neither stopped nor expired, yet the final pass still tears it down and marks
  // it done.
  EXPECT_FALSE(executor->run_pass());
  EXPECT_TRUE(a.done->load());
  EXPECT_EQ(executor->session_count(), 0u);
  // Its channel refuses registrations from then on.
  executor.reset();
  // A new token can still be made for the old channel, but with the executor gone a registration
  // over it is refused.
  auto token = std::make_shared<ControlSenderToken>(channel);
  EXPECT_EQ(register_input_session(*state, "b", fakes.clock->now() + 1s, std::make_shared<DisplayBinding>(), token)
                .error(),
            "input_worker_unavailable");
}

TEST_F(Executor, DisplayBindingDecidesWhichInjectionsApply) {
  fakes.displays->insert({"DP-1", testing::display("DP-1", 0, 0, 1920, 1080, true)});
  fakes.displays->insert({"HDMI-1", testing::display("HDMI-1", 1920, 0, 1280, 1024)});
  fakes.starts->add({.name = "A"});
  auto a = open("a");
  const DisplayContext dp1{"DP-1", "0b4a3f5e-8a4b-4a4b-9f3e-3a2b1c0d9e8f"};
  // Shares its generation with DP-1. Once that generation has been bound to DP-1 it cannot select
  // another display, whereas the next context brings its own and is accepted.
  const DisplayContext hdmi_same_gen{"HDMI-1", dp1.stream_generation};
  const DisplayContext hdmi{"HDMI-1", "{7c3e9a1b-2d4f-4e6a-8b0c-1d2e3f4a5b6c}"};

  // The steps build on each other: each one meets the binding that the earlier ones left, so their
  // order cannot be changed freely.
  std::vector<std::pair<RequestBody, std::string>> steps;
  steps.emplace_back(inject(input::KeyDown{65}, dp1), "input_display_changed");  // nothing selected yet
  steps.emplace_back(inject(input::KeyDown{65}), "ok");
  steps.emplace_back(request::SetDisplay{{"nowhere", dp1.stream_generation}}, "display_not_found");
  // Selecting by the word "primary" is refused too, with another code than an unknown id; the next
  // step selects DP-1 by its own id and succeeds.
  steps.emplace_back(request::SetDisplay{{"primary", dp1.stream_generation}}, "input_display_changed");
  steps.emplace_back(request::SetDisplay{dp1}, "ok");
  steps.emplace_back(inject(input::KeyUp{65}), "input_display_changed");
  steps.emplace_back(inject(input::KeyUp{65}, dp1), "ok");
  steps.emplace_back(inject(input::KeyUp{65}, hdmi), "input_display_changed");
  steps.emplace_back(request::SetDisplay{hdmi_same_gen}, "input_display_context_invalid");
  steps.emplace_back(request::SetDisplay{hdmi}, "ok");
  steps.emplace_back(inject(input::KeyUp{66}, hdmi), "ok");
  for (auto& [body, expected] : steps) {
    auto rx = put(a, std::move(body));
    pass();
    EXPECT_EQ(answer(rx), expected) << &body - &steps[0].first;
  }
  // Refused steps leave no line. Of the eleven, only the two accepted selections, each a bind and
  // a ready, and the three accepted keys appear after the start.
  EXPECT_EQ(fakes.log->take(), (Lines{"A.started", "A.key_down 65", "A.bind:DP-1", "A.ready", "A.key_up 65",
                                      "A.bind:HDMI-1", "A.ready", "A.key_up 66"}));

  // The bound display moved: the same context is refused until selected anew.
  (*fakes.displays)["HDMI-1"].x = 0;
  // Even selecting the display again is refused while the generation is the old one: its x went
  // from 1920 to 0 after that generation had been bound.
  auto moved = put(a, request::SetDisplay{hdmi});
  pass();
  EXPECT_EQ(answer(moved), "input_display_changed");
}

// A failed bind must not fall back to the state before any selection, in which events without a
// context are accepted. The selection stays active with nothing bound, so events with and without
// a context are both refused.
TEST_F(Executor, AFailedBindLeavesTheSessionBoundToNothing) {
  fakes.displays->insert({"DP-1", testing::display("DP-1", 0, 0, 800, 600)});
  fakes.starts->add({.name = "A", .bind_error = "xrandr_failed"});
  auto binding = std::make_shared<DisplayBinding>();
  auto a = open("a", binding);
  const DisplayContext dp1{"DP-1", "0b4a3f5e8a4b4a4b9f3e3a2b1c0d9e8f"};
  auto bind = put(a, request::SetDisplay{dp1});
  pass();
  EXPECT_EQ(answer(bind), "input_injection_failed");
  EXPECT_TRUE(binding->selection_active);
  auto with = put(a, inject(input::KeyDown{65}, dp1));
  pass();
  auto without = put(a, inject(input::KeyDown{65}));
  pass();
  EXPECT_EQ(answer(with), "input_display_changed");
  EXPECT_EQ(answer(without), "input_display_changed");
}

// The limit is 512 characters, not bytes: the first text takes 1024 bytes and is typed, while one
// more character gets the whole text refused with nothing typed. A character refused midway ends
// the text but does not undo it, so "a" and "b" stay typed and "c" and "d" are not sent. An empty
// text succeeds without a line.
TEST_F(Executor, TypesTextOneCharacterAtATime) {
  FakeAdapterScript script{.name = "A"};
  script.inject_errors["text \x07"] = "input_text_invalid";
  fakes.starts->add(script);
  auto a = open("a");
  pass();
  fakes.log->take();

  std::string chars512;
  for (int i = 0; i < 512; ++i) chars512 += "\xc3\xa9";  // two bytes each
  auto typed = put(a, inject(input::Text{chars512}));
  auto too_long = put(a, inject(input::Text{chars512 + "x"}));
  // The literal is split because a hex escape takes in all hex digits that follow, and "c" and "d"
  // are hex digits.
  auto refused = put(a, inject(input::Text{"ab\x07" "cd"}));
  auto empty = put(a, inject(input::Text{""}));
  pass(4);
  EXPECT_EQ(answer(typed), "ok");
  EXPECT_EQ(answer(too_long), "input_text_invalid");
  EXPECT_EQ(answer(refused), "input_text_invalid");
  EXPECT_EQ(answer(empty), "ok");
  auto lines = fakes.log->take();
  ASSERT_EQ(lines.size(), 512u + 3u);
  EXPECT_EQ(lines[0], "A.text \xc3\xa9");
  EXPECT_EQ((Lines(lines.end() - 3, lines.end())), (Lines{"A.text a", "A.text b", "A.refused:text \x07"}));
}

TEST_F(Executor, StoppingASessionStopsTypingAtTheNextCharacter) {
  FakeAdapterScript script{.name = "A"};
  // Filled in after open(), since the flag does not exist when the script is written. The hook
  // refers to this variable and first runs during the pass, when it is set.
  std::shared_ptr<std::atomic<bool>> stopped;
  int typed = 0;
  script.during_inject = [&](const input::InputEvent&) {
    if (++typed == 3) stopped->store(true);
  };
  fakes.starts->add(script);
  auto a = open("a");
  stopped = a.stopped;
  auto rx = put(a, inject(input::Text{"abcdef"}));
  pass();
  EXPECT_EQ(answer(rx), "input_session_expired");
  // The flag is set while "c" is being typed, so that character is finished and "d" is not begun.
  // No release appears yet, because the teardown is left to a later pass.
  EXPECT_EQ(fakes.log->take(), (Lines{"A.started", "A.text a", "A.text b", "A.text c"}));
}

TEST_F(Executor, DiagnosticRecords) {
  fakes.starts->add({.name = "A"});
  auto a = open("a");
  pass();
  fakes.recorder->take();
  auto a_stages = [&] { return stages_of(fakes.recorder->take()); };

  // An unsampled success records nothing; a sampled one records its stages.
  auto quiet = put(a, inject(input::MouseMove{0.1f, 0.1f}));
  pass();
  EXPECT_EQ(answer(quiet), "ok");
  EXPECT_EQ(a_stages(), Lines{});
  auto sampled = put(a, inject(input::KeyDown{65}), true);
  pass();
  auto records = fakes.recorder->take();
  EXPECT_EQ(stages_of(records), (Lines{"started", "applied:ok", "send:ok"}));
  for (auto& r : records) {
    EXPECT_EQ(r.record.input_operation, session_log::InputOperation::inject);
    EXPECT_EQ(r.record.event_kind, session_log::InputEventKind::key_down);
    EXPECT_EQ(r.record.worker_generation, a.counters->worker_generation());
    // The depth does not count the request being served, so a single request reports 0.
    EXPECT_EQ(r.record.queue_depth, 0.0);
  }
  EXPECT_EQ(records[1].record.input_available, true);
  EXPECT_EQ(records[1].record.elevation_required, false);
  auto status = put(a, request::QueryStatus{}, true);
  pass();
  // A status query has a heartbeat where an injection has an applied stage.
  EXPECT_EQ(a_stages(), (Lines{"started", "heartbeat:ok", "send:ok"}));

  // Every error is recorded, with the session log's mapping of the code.
  auto sas = put(a, request::SecureAttention{});
  pass();
  EXPECT_EQ(answer(sas), "sas_platform_unavailable");
  records = fakes.recorder->take();
  // The requester gets the exact code, while the session log files it under a broader one and
  // marks the native error as other.
  EXPECT_EQ(stages_of(records), (Lines{"error:input_injection_failed"}));
  EXPECT_EQ(records[0].record.native_input_error, session_log::NativeInputError::other);
  EXPECT_EQ(records[0].record.input_operation, session_log::InputOperation::inject);  // as the test filled it
  EXPECT_FALSE(a.counters->input_available);

  // A slow execution is recorded although not sampled.
  FakeAdapterScript slow{.name = "S"};
  // Moving the fake clock inside the hook makes the execution appear to last 150 ms without a real
  // delay.
  slow.during_inject = [clock = fakes.clock](const input::InputEvent&) { clock->advance(150ms); };
  fakes.starts->add(slow);
  auto s = open("s");
  auto slow_rx = put(s, inject(input::KeyDown{65}));
  pass();
  EXPECT_EQ(answer(slow_rx), "ok");
  records = fakes.recorder->take();
  // There is no started record here, as slowness is known only once the execution has ended.
  EXPECT_EQ(stages_of(records), (Lines{"applied:ok", "send:ok"}));
  EXPECT_EQ(records[0].record.elapsed_ms, 150.0);
  EXPECT_EQ(records[1].record.elapsed_ms, 150.0);
}

TEST_F(Executor, RequestersThatLeftAndSessionsThatEndedMeanwhile) {
  FakeAdapterScript script{.name = "A"};
  // The script is handed over before the session opens, so its hook calls through this variable,
  // which the test changes between requests.
  std::function<void()> during;
  script.during_inject = [&](const input::InputEvent&) {
    if (during) during();
  };
  fakes.starts->add(script);
  auto a = open("a");
  pass();
  fakes.log->take();
  fakes.recorder->take();

  // Gone before execution: dropped unexecuted, nothing recorded.
  {
    // The receiver is destroyed at the end of this block, before the pass. Even though the request
    // is sampled, it leaves no record.
    auto rx = put(a, inject(input::KeyDown{65}), true);
  }
  pass();
  EXPECT_EQ(fakes.log->take(), Lines{});
  EXPECT_EQ(stages_of(fakes.recorder->take()), Lines{});

  // Gone during execution: applied, then a "send_failed" record.
  std::optional<ReplyReceiver> leaving = put(a, inject(input::KeyDown{66}));
  during = [&] { leaving.reset(); };
  pass();
  EXPECT_EQ(fakes.log->take(), Lines{"A.key_down 66"});
  EXPECT_EQ(stages_of(fakes.recorder->take()), (Lines{"send:send_failed"}));

  // The lease ran out during execution: the answer is replaced (the slow execution is
  // recorded as applied first).
  auto late = put(a, inject(input::KeyDown{67}));
  // One second more than the 30 s lease. The key has already been sent and is not undone; only the
  // answer changes.
  during = [&] { fakes.clock->advance(31s); };
  pass();
  EXPECT_EQ(answer(late), "input_session_expired");
  EXPECT_EQ(stages_of(fakes.recorder->take()), (Lines{"applied:ok", "error:input_session_expired"}));
  // The expired session is removed by the following pass, which writes the release record.
  pass();
  EXPECT_EQ(stages_of(fakes.recorder->take()), (Lines{"release:input_session_expired"}));
}

// The prefix has to match exactly, including its case and the underscore, but nothing needs to
// follow it: "input_" is kept and "input" is replaced.
TEST(ExecutorCodes, KeepInputErrorCode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"input_display_changed", "input_display_changed"},
      {"input_", "input_"},
      {"input", "input_injection_failed"},
      {"Input_x", "input_injection_failed"},
      {"display_not_found", "input_injection_failed"},
      {"", "input_injection_failed"},
  };
  for (const auto& [code, kept] : cases) EXPECT_EQ(keep_input_error_code(code), kept) << code;
}

}  // namespace
}  // namespace velto::host_input
