/*
 * Drives the window-facing host-input commands through a blocking runtime and checks the text each
 * one returns, either a serialized status or an error code. The fixture builds one HostInputState
 * from shared fakes; a test queues a back-end script, opens a session that picks it up, sends
 * commands, and then reads the back-end log, the diagnostic records or the session map. A script
 * has to be queued before the session that uses it is registered. Reading the log or the records
 * with take() also empties them, so many tests call it just to discard earlier lines. Many refusal
 * cases carry several defects at once, so the code returned shows which check comes first.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "host_input/operation_commands.h"
#include "host_input/restart.h"
#include "host_input/session_commands.h"
#include "host_input/submit.h"
#include "support/host_input_fakes.h"
#include "velto/common/runtime.h"

namespace velto::host_input {
namespace {

using namespace std::chrono_literals;
using testing::stages_of;
using Lines = std::vector<std::string>;

constexpr const char* id_a = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";
// Braces and upper case: sessions open under this spelling too, so the id check takes more than
// the bare lower-case form of id_a.
constexpr const char* id_b = "{0F1C1B3E-4D2A-4C5B-9E8F-7A6B5C4D3E2F}";
// Serves both as the stream half of a display context and as a restart's request id; each of those
// is refused when it is not a UUID.
constexpr const char* generation = "11111111-2222-4333-8444-555555555555";

// Compared as one string, so the key order and the absence of spaces in the serialized status
// count as much as its four flags.
const std::string ok_status =
    R"({"elevated":false,"inputAvailable":true,"elevationRequired":false,"monitorFollowSupported":false})";

// The command bodies with the real executor thread, scripted back ends, a clock the
// test moves and a LAN check the test decides.
class HostInputCommands : public ::testing::Test {
 protected:
  // The screen has to be in the fake display map before a test can select "screen-1". Two tests
  // replace this state with one built from fakes.options() alone, which leaves out the LAN check
  // installed here, so lan_refusal has no effect in them.
  void SetUp() override {
    fakes.displays->emplace("screen-1", testing::display("screen-1", 0, 0, 1920, 1080, true));
    auto options = fakes.options();
    // Handing the deadline back unchanged grants the lease in full, so the lease lengths the tests
    // compare depend only on the request and the fake clock.
    options.lan_check = [this](const std::string& id, std::string_view role, LanUse use,
                               Instant deadline) -> Result<Instant> {
      // Logged before the refusal, so that a refused call is seen as well. An entry is the role
      // and the number of the enum value, such as "host:1" for an injection.
      lan_calls.push_back(std::string(role) + ":" + std::to_string(static_cast<int>(use)));
      if (lan_refusal) return fail(*lan_refusal);
      return deadline;
    };
    state = std::make_unique<HostInputState>(std::move(options));
  }

  // Blocks the test thread until the command has finished. Window and id go through unchecked, so
  // a refusal comes from the command itself.
  Status session(const std::string& window, const std::string& id, const std::string& role, bool active,
                 bool input_allowed, std::uint64_t lease_ms) {
    return runtime.block_on(apply_input_session(runtime, window, *state, id, role, active, input_allowed, lease_ms));
  }
  // Queues the script first, because the executor takes a queued script when it starts the
  // session's back end. The script's name prefixes its log lines, as in "x.started". A renewal
  // starts no back end, so opening an id that is still live only renews the lease to 30 s and
  // leaves the script queued.
  Status open(const std::string& id, testing::FakeAdapterScript script = {}) {
    if (script.name.empty()) script.name = "x";
    fakes.starts->add(std::move(script));
    return session("main", id, "host", true, true, 30000);
  }

  // Folds success and failure into one string so that a single comparison covers both. They cannot
  // be confused: a status is a JSON object, an error a bare code.
  static std::string text(const HostInputReply& r) { return r ? serialize_host_input_status(*r) : r.error(); }

  // Takes the event in its unconverted form, so the command's own event check runs: KeyDown{0} is
  // refused there with "input_event_invalid". The optional parts default to a request without
  // sequence number or display context.
  std::string inject(const std::string& window, const std::string& id, input::InputEventDto event,
                     std::optional<std::uint64_t> seq = std::nullopt, std::optional<std::string> display = std::nullopt,
                     std::optional<std::string> stream = std::nullopt) {
    return text(runtime.block_on(inject_input(window, *state, id, std::move(event), seq, display, stream)));
  }
  // Returns once the request is answered, by which time the log holds the back end's lines for it.
  // Tests therefore also use a status query as a barrier before they read the log.
  std::string operation(const std::string& window, const std::string& id, RequestBody request) {
    return text(runtime.block_on(host_input_operation(window, *state, id, std::move(request))));
  }

  // Zero stands for two cases, an id that is not in the map and a lease with nothing left, so a
  // test of a stop need not know which one occurred. The map stays locked until the return, so the
  // entry cannot vanish while its lease is read.
  Duration lease_left(const std::string& id) {
    auto sessions = state->sessions.lock();
    auto it = (*sessions)->find(id);
    if (it == (*sessions)->end()) return Duration::zero();
    return lease_remaining(*it->second.lease);
  }

  // Lines of the back-end log once the executor has answered everything asked so far.
  Lines backend() { return fakes.log->take(); }

  // Fields are destroyed from last to first, so the state goes before the runtime its commands ran
  // on, and both go before this holder of the fakes.
  testing::Fakes fakes;
  Runtime runtime;
  std::unique_ptr<HostInputState> state;
  // While this is set each LAN check fails with its text; when empty, the check passes.
  std::optional<std::string> lan_refusal;
  std::vector<std::string> lan_calls;
};

// A lease of 1 to 35000 ms starts or renews a session. A lease of 0 or above the limit, another
// role than host, an inactive flag or disallowed input turns the same request into a stop, which
// still reports success. The limit does not shorten: 35001 ms ends the session instead of giving
// it 35 s.
TEST_F(HostInputCommands, LeaseBoundsDecideBetweenStartAndStop) {
  struct Case {
    std::string role;
    bool active, input_allowed;
    std::uint64_t lease_ms;
    std::optional<Duration> lease;  // none: the request was a stop
  } cases[] = {
      {"host", true, true, 35000, 35s},  {"host", true, true, 1, 1ms},      {"host", true, true, 35001, {}},
      {"host", true, true, 50000, {}},   {"host", true, true, 0, {}},       {"host", true, false, 30000, {}},
      {"host", false, true, 30000, {}},  {"controller", true, true, 30000, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(open(id_a));  // a live session the request either renews or stops
    auto applied = session("main", id_a, c.role, c.active, c.input_allowed, c.lease_ms);
    ASSERT_TRUE(applied) << c.lease_ms << " " << applied.error();
    if (c.lease) {
      // Exact equality works because the fake clock stands still between the request and this
      // reading.
      EXPECT_EQ(lease_left(id_a), *c.lease) << c.role << " " << c.lease_ms;
    } else {
      EXPECT_EQ(lease_left(id_a), Duration::zero()) << c.role << " " << c.lease_ms;
      // A stopped session answers with the same code as a well-formed id that never had one.
      EXPECT_EQ(check_host_input_session(*state, id_a).error(), "input_session_expired");
    }
  }
  // Stopping what does not exist is no error.
  EXPECT_TRUE(session("main", id_b, "host", false, false, 0));
}

// The address of the lease cell is compared because a renewal has to write the new deadline into
// the existing cell, where whoever already holds that cell sees it. The new lease counts from now
// and is not added to the old one: 30 s less the 10 s that pass leaves 20 s, and a renewal of
// 25000 ms makes it 25 s, not 45 s.
TEST_F(HostInputCommands, RenewalKeepsTheSessionAndRecordsTheNewGrant) {
  ASSERT_TRUE(open(id_a));
  const LeaseCell* first = (**state->sessions.lock()).at(id_a).lease.get();
  // Drops the records of the opening, so that the renewal's grant is the only one left to compare.
  fakes.recorder->take();
  fakes.clock->advance(10s);
  ASSERT_TRUE(session("main", id_a, "host", true, true, 25000));
  EXPECT_EQ((**state->sessions.lock()).at(id_a).lease.get(), first);
  EXPECT_EQ(lease_left(id_a), 25s);
  auto records = fakes.recorder->take();
  ASSERT_EQ(stages_of(records), (Lines{"grant:ok"}));
  EXPECT_EQ(records[0].record.lease_ms, 25000);
  // One back end, asked once: no second registration.
  EXPECT_EQ(operation("main", id_a, request::QueryStatus{}), ok_status);
  EXPECT_EQ(backend(), (Lines{"x.started", "x.ready"}));
}

// Each refused row also fails the checks that come after the one it names. The first has a foreign
// window, a malformed id and a pending LAN refusal, and gets the window error; the second corrects
// the window and gets the id error.
TEST_F(HostInputCommands, SessionRequestsCheckWindowIdLanAndShutDownInOrder) {
  lan_refusal = "lan_permission_denied";
  struct Case {
    std::string window, id;
    bool active, input_allowed;
    std::string want;
  } cases[] = {
      {"remote-x", "abc", true, true, "input_main_window_required"},
      {"main", "abc", true, true, "input_session_invalid"},
      {"main", id_a, true, true, "lan_permission_denied"},
      {"main", id_a, true, false, ""},  // a stop asks LAN mode nothing
  };
  for (const auto& c : cases) {
    auto applied = session(c.window, c.id, "host", c.active, c.input_allowed, 30000);
    EXPECT_EQ(applied ? "" : applied.error(), c.want) << c.window << " " << c.id;
  }
  // Cleared before the shutdown, since a start refused by the LAN check would show nothing about
  // what the shutdown does.
  lan_refusal.reset();
  shutdown_host_input(*state);
  // After the shutdown a start is told that the session has expired, while a stop still succeeds,
  // as it does for an id without a session.
  EXPECT_EQ(session("main", id_a, "host", true, true, 30000).error(), "input_session_expired");
  EXPECT_TRUE(session("main", id_a, "host", false, true, 30000));
}

// Capture sessions have their own rule for long leases: 50000 ms is cut to 35 s, whereas the same
// value stops an input session. These calls need no runtime and return their result directly.
TEST_F(HostInputCommands, CaptureLeases) {
  auto lease_of = [&](const std::string& id) { return capture_lease_liveness(*state, id); };
  EXPECT_EQ(apply_capture_session("remote-x", *state, "abc", true, 1000).error(), "input_main_window_required");
  EXPECT_EQ(apply_capture_session("main", *state, "abc", true, 1000).error(), "input_session_invalid");

  ASSERT_TRUE(apply_capture_session("main", *state, id_a, true, 50000));  // held for 35 s
  // Keeps pointers to the lease and the stop flag, so the later renewal and stop show up through
  // this one value without a second lookup.
  auto held = lease_of(id_a);
  ASSERT_TRUE(held);
  EXPECT_EQ(lease_remaining(*held->lease), 35s);
  ASSERT_TRUE(apply_capture_session("main", *state, id_a, true, 2000));  // shorter: earlier deadline
  EXPECT_EQ(lease_remaining(*held->lease), 2s);

  ASSERT_TRUE(apply_capture_session("main", *state, id_a, true, 0));  // a stop
  EXPECT_TRUE(held->stopped->load());
  EXPECT_EQ(lease_of(id_a).error(), "input_session_expired");
  EXPECT_TRUE(apply_capture_session("main", *state, id_b, false, 1000));

  // The session of id_a has been stopped by now, so this request is a fresh start that has to pass
  // the LAN check.
  lan_refusal = "lan_session_expired";
  EXPECT_EQ(apply_capture_session("main", *state, id_a, true, 1000).error(), "lan_session_expired");
  lan_refusal.reset();
  shutdown_host_input(*state);
  EXPECT_EQ(apply_capture_session("main", *state, id_a, true, 1000).error(), "input_session_expired");
}

// Parsing has three outcomes: an error, success without a context when both halves are absent, and
// success with one. A display id may have 128 characters but not 129, must not be empty and must
// hold no control characters. That last check works on decoded UTF-8: the bytes C2 85 are the
// control character U+0085 and are refused, while C2 A0, which starts with the same byte, is a
// no-break space and passes.
TEST(DisplayContext, ParsedOnlyAsAWholePair) {
  struct Case {
    std::optional<std::string> display, stream;
    bool context, ok;
  } cases[] = {
      {std::nullopt, std::nullopt, false, true},
      {"screen-1", std::nullopt, false, false},
      {std::nullopt, generation, false, false},
      {std::string(128, 'd'), generation, true, true},
      {std::string(129, 'd'), generation, false, false},
      {"", generation, false, false},
      {"screen\t1", generation, false, false},
      {"screen\xC2\x85", generation, false, false},
      {"\xC3\xA9\xC2\xA0screen", generation, true, true},
      {"screen-1", "not-a-uuid", false, false},
      {"screen-1", "{11111111-2222-4333-8444-555555555555}", true, true},
      {"screen-1", "11111111222243338444555555555555", true, true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_display_context(c.display, c.stream);
    ASSERT_EQ(static_cast<bool>(parsed), c.ok) << c.display.value_or("-") << " " << c.stream.value_or("-");
    if (parsed) {
      EXPECT_EQ(parsed->has_value(), c.context);
    } else {
      EXPECT_EQ(parsed.error(), "input_display_context_invalid");
    }
  }
}

// Each condition fails alone: button 1 and a move come with a good id, and "abc" comes with a good
// event. Both the press and the release of button 0 qualify.
TEST(FollowRequest, OnlyOnTheLeftButton) {
  EXPECT_TRUE(check_follow_request(generation, input::ButtonDown{0}));
  EXPECT_TRUE(check_follow_request(generation, input::ButtonUp{0}));
  EXPECT_FALSE(check_follow_request(generation, input::ButtonDown{1}));
  EXPECT_FALSE(check_follow_request(generation, input::MouseMove{0.5f, 0.5f}));
  EXPECT_FALSE(check_follow_request("abc", input::ButtonDown{0}));
}

// The rows step through window, sequence number, display context and event, with later defects
// left in. A sequence number may run from 1 to 9007199254740991, which is 2^53 - 1, the end of the
// range in which a double holds each integer exactly; 0 and 2^53 are refused.
TEST_F(HostInputCommands, InjectChecksComeInOrderAndOnlyTheSessionCheckRecords) {
  const input::InputEventDto bad_key = input::dto::KeyDown{0};
  const input::InputEventDto move = input::dto::MouseMove{0.5f, 0.5f};
  struct Case {
    std::string window, id;
    input::InputEventDto event;
    std::optional<std::uint64_t> seq;
    std::optional<std::string> display, stream;
    std::string want;
  } cases[] = {
      {"remote-x", "abc", bad_key, 0, "d", std::nullopt, "input_main_window_required"},
      {"main", "abc", bad_key, 0, "d", std::nullopt, "input_diagnostic_invalid"},
      {"main", "abc", bad_key, 9007199254740992ull, std::nullopt, std::nullopt, "input_diagnostic_invalid"},
      {"main", "abc", bad_key, 1, "d", std::nullopt, "input_display_context_invalid"},
      {"main", id_a, bad_key, 1, std::nullopt, std::nullopt, "input_event_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject(c.window, c.id, c.event, c.seq, c.display, c.stream), c.want);
  EXPECT_TRUE(fakes.recorder->take().empty());

  // A UUID without a live session: one error record carrying the event and sequence.
  EXPECT_EQ(inject("main", id_a, move, 9007199254740991ull), "input_session_expired");
  auto records = fakes.recorder->take();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0].record;
  EXPECT_EQ(records[0].session_id, id_a);
  EXPECT_EQ(r.stage, session_log::DiagnosticStage::error);
  EXPECT_EQ(r.input_operation, session_log::InputOperation::inject);
  EXPECT_EQ(r.event_kind, session_log::InputEventKind::mouse_move);
  EXPECT_EQ(r.sequence, 9007199254740991ull);
  EXPECT_EQ(r.code, session_log::DiagnosticCode::input_session_expired);
  EXPECT_EQ(r.native_input_error, session_log::NativeInputError::session_expired);

  EXPECT_EQ(inject("main", "abc", move), "input_session_invalid");
  lan_refusal = "lan_permission_denied";
  // There is still no session for id_a, yet the LAN code is returned, so the LAN check runs before
  // the session lookup.
  EXPECT_EQ(inject("main", id_a, move), "lan_permission_denied");
  EXPECT_EQ(lan_calls.back(), "host:1");
}

// The first loop sends a malformed id from a foreign window, which shows that the window check
// comes first for all three kinds of request.
TEST_F(HostInputCommands, OperationsOnALiveSessionReachTheExecutor) {
  for (RequestBody request : {RequestBody{request::ReleaseAll{}}, RequestBody{request::QueryStatus{}},
                              RequestBody{request::SecureAttention{}}}) {
    EXPECT_EQ(operation("remote-x", "abc", request), "input_main_window_required");
  }
  EXPECT_EQ(operation("main", "abc", request::SecureAttention{}), "input_session_invalid");
  EXPECT_EQ(operation("main", id_a, request::SecureAttention{}), "input_session_expired");

  ASSERT_TRUE(open(id_a));
  EXPECT_EQ(inject("main", id_a, input::dto::KeyDown{65}, 1), ok_status);
  EXPECT_EQ(operation("main", id_a, request::ReleaseAll{}), ok_status);
  EXPECT_EQ(operation("main", id_a, request::QueryStatus{}), ok_status);
  // Leaves no line in the log compared next, so the refusal comes without a logged call to the
  // back end.
  EXPECT_EQ(operation("main", id_a, request::SecureAttention{}), "sas_platform_unavailable");
  EXPECT_EQ(backend(), (Lines{"x.started", "x.key_down 65", "x.release_all", "x.ready"}));

  // Opening succeeds even though this back end reports a locked desktop: readiness is asked for by
  // the status query, not at registration.
  ASSERT_TRUE(open(id_b, {.name = "y", .ready_error = "input_desktop_locked"}));
  EXPECT_EQ(operation("main", id_b, request::QueryStatus{}), "input_desktop_locked");
}

TEST_F(HostInputCommands, DisplaySelectionNeedsALiveSessionAndAWholeContext) {
  auto select = [&](const std::string& window, const std::string& id, std::optional<std::string> display,
                    std::optional<std::string> stream) {
    return text(runtime.block_on(apply_input_display(window, *state, id, std::move(display), std::move(stream))));
  };
  EXPECT_EQ(select("remote-x", id_a, "screen-1", generation), "input_main_window_required");
  EXPECT_EQ(select("main", id_a, "screen-1", generation), "input_session_expired");
  ASSERT_TRUE(open(id_a));
  // An injection may leave out both halves of the context, but a selection that names nothing is
  // refused.
  EXPECT_EQ(select("main", id_a, std::nullopt, std::nullopt), "input_display_context_invalid");
  EXPECT_EQ(select("main", id_a, std::string(129, 'd'), generation), "input_display_context_invalid");
  EXPECT_EQ(select("main", id_a, "screen-1", generation), ok_status);
  // Bound now: an injection must name the same pair.
  EXPECT_EQ(inject("main", id_a, input::dto::MouseMove{0, 0}), "input_display_changed");
  EXPECT_EQ(inject("main", id_a, input::dto::MouseMove{0, 0}, std::nullopt, "screen-1", generation), ok_status);
}

// The time limit must not cover the text as a whole: progress from character to character has to
// keep the requester waiting. The test after this one shows the other side, a single stalled
// character that does end the wait.
TEST_F(HostInputCommands, ALongTextIsAnsweredWhenTypedEvenPastTheTimeLimit) {
  auto options = fakes.options();
  options.answer_timeout = 500ms;
  // Swapped before any session is opened, because sessions live in the state's own map and would
  // be lost with the old one.
  state = std::make_unique<HostInputState>(std::move(options));
  // Each character takes a fiftieth of the limit, the whole text three limits.
  ASSERT_TRUE(open(id_a, {.name = "x", .during_inject = [](const input::InputEvent&) {
                            // Sleeps in real time on the executor's thread, so it delays each
                            // character and not just the test.
                            std::this_thread::sleep_for(10ms);
                          }}));
  EXPECT_EQ(inject("main", id_a, input::dto::TextInput{std::string(150, 'a')}), ok_status);
  // One line for the start and one for each character.
  EXPECT_EQ(backend().size(), 1u + 150u);
}

// The character in progress cannot be called back, so "b" is still typed, but "c" and "d" must not
// follow once the requester has been told that its request failed.
TEST_F(HostInputCommands, TypingStopsOnceTheRequesterGaveUp) {
  auto options = fakes.options();
  // The limit runs out although nothing advances the fake clock here, so the wait for an answer is
  // measured in real time.
  options.answer_timeout = 300ms;
  state = std::make_unique<HostInputState>(std::move(options));
  // The second character stalls until the requester has heard its time-out.
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(open(id_a, {.name = "x", .during_inject = [gave_up](const input::InputEvent& e) {
                            // Text reaches the hook one character per call, so this matches only
                            // the second character of "abcd".
                            if (std::get<input::Text>(e).text != "b") return;
                            // Bounded at 2000 rounds of 5 ms, about 10 s, so a time-out that never
                            // comes leads to a failed expectation and not to a hang.
                            for (int i = 0; i < 2000 && !gave_up->load(); ++i) std::this_thread::sleep_for(5ms);
                          }}));
  EXPECT_EQ(inject("main", id_a, input::dto::TextInput{"abcd"}), "input_worker_unavailable");
  gave_up->store(true);
  // An answered status query shows the executor has left the text.
  for (int i = 0; i < 500 && operation("main", id_a, request::QueryStatus{}) != ok_status; ++i) {
  }
  // The polling above adds a varying number of ready lines, so only the lines that begin with
  // "x.text" are compared. Calling rfind with position 0 makes it a prefix test.
  Lines typed;
  for (auto& line : backend()) {
    if (line.rfind("x.text", 0) == 0) typed.push_back(line);
  }
  EXPECT_EQ(typed, (Lines{"x.text a", "x.text b"}));
}

TEST_F(HostInputCommands, EveryPromptAnswerReachesItsRequester) {
  // Answers that arrive while the requester is still starting its wait are the ones
  // that once resumed it on another thread before the wait had finished setting up.
  ASSERT_TRUE(open(id_a));
  int wrong = 0;
  // The comparison binds tighter than +=, so each wrong answer adds one. Counting them shows how
  // often a race was hit in 1000 rounds.
  for (int i = 0; i < 1000; ++i) wrong += operation("main", id_a, request::QueryStatus{}) != ok_status;
  EXPECT_EQ(wrong, 0);
}

// The test never lifts the key, so the release in the log comes from the shutdown. The log is read
// with no further barrier, which works because the call returns only after the back end has been
// destroyed. A second shutdown finds nothing left to do and reports success too.
TEST_F(HostInputCommands, ShutdownWaitsUntilHeldInputIsReleased) {
  ASSERT_TRUE(open(id_a));
  EXPECT_EQ(inject("main", id_a, input::dto::KeyDown{16}), ok_status);
  backend();
  EXPECT_TRUE(shutdown_host_input_and_wait(*state, 10s));
  EXPECT_EQ(backend(), (Lines{"x.release_all", "x.destroyed"}));
  EXPECT_TRUE(shutdown_host_input_and_wait(*state, 10s));
  EXPECT_EQ(check_host_input_session(*state, id_a).error(), "input_session_expired");
}

// The restart's answer as the page sees it: "" for success, else {"code","step"}.
std::string restart_text(const Result<RestartOutcome>& r) {
  // Failure has two levels: an outer error is already text, while the inner one is a structure of
  // code and step that has to be serialized.
  if (!r) return r.error();
  return *r ? "" : serialize_restart_failure(r->error());
}

// The order differs from the other commands: the request id is checked before the window, so
// "remote-x" with the id "x" gets the diagnostic error. A foreign window is then reported as
// "input_worker_unavailable" and, unlike a bad request id, leaves a record.
TEST_F(HostInputCommands, RestartRefusalsComeInOrder) {
  auto restart = [&](const std::string& window, const std::string& id, std::optional<std::string> request) {
    return restart_text(runtime.block_on(restart_host_input(runtime, window, *state, id, std::move(request))));
  };
  EXPECT_EQ(restart("remote-x", id_a, "x"), R"({"code":"input_diagnostic_invalid","step":"restart"})");
  EXPECT_EQ(restart("main", id_a, "urn:uuid:x"), R"({"code":"input_diagnostic_invalid","step":"restart"})");
  EXPECT_TRUE(fakes.recorder->take().empty());

  EXPECT_EQ(restart("remote-x", id_a, std::nullopt), R"({"code":"input_worker_unavailable","step":"restart"})");
  auto records = fakes.recorder->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].record.input_operation, session_log::InputOperation::restart);

  // No live session: nothing released, removed or registered.
  ASSERT_TRUE(open(id_b));
  ASSERT_EQ(operation("main", id_b, request::QueryStatus{}), ok_status);  // its back end is up
  backend();
  EXPECT_EQ(restart("main", id_a, generation), R"({"code":"input_session_expired","step":"restart"})");
  EXPECT_EQ(operation("main", id_b, request::QueryStatus{}), ok_status);
  EXPECT_EQ(backend(), (Lines{"x.ready"}));  // no release, no new back end

  // A failed release stops the restart with its own step.
  fakes.starts->add({.name = "r", .release_error = std::string("input_injection_failed")});
  // Goes through session() and not open(), since the script with the failing release is already
  // queued and open() would add another.
  ASSERT_TRUE(session("main", id_a, "host", true, true, 30000));
  fakes.recorder->take();
  EXPECT_EQ(restart("main", id_a, std::nullopt), R"({"code":"input_injection_failed","step":"release"})");
  records = fakes.recorder->take();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().record.input_operation, session_log::InputOperation::release);
}

// A restart keeps the binding object, so the selected display survives, but puts the lease in a
// new cell. The new lease takes over the old deadline, so restarting cannot be used to gain time.
TEST_F(HostInputCommands, RestartRegistersTheSessionAgainWithANewBackEnd) {
  ASSERT_TRUE(open(id_a, {.name = "old"}));
  ASSERT_EQ(operation("main", id_a, request::SetDisplay{"screen-1", generation}), ok_status);
  auto binding = (**state->sessions.lock()).at(id_a).binding;
  const LeaseCell* lease_before = (**state->sessions.lock()).at(id_a).lease.get();
  const Duration left = lease_left(id_a);
  fakes.clock->advance(1500us);  // leaves a fraction of a millisecond on the lease
  fakes.starts->add({.name = "new"});
  fakes.recorder->take();
  backend();

  auto restarted = runtime.block_on(restart_host_input(runtime, "main", *state, id_a, std::string(generation)));
  ASSERT_EQ(restart_text(restarted), "");
  auto& entry = (**state->sessions.lock()).at(id_a);
  EXPECT_EQ(entry.binding, binding);
  EXPECT_NE(entry.lease.get(), lease_before);
  EXPECT_EQ(lease_left(id_a), left - 1500us);  // the same deadline
  auto records = fakes.recorder->take();
  std::optional<session_log::DiagnosticRecord> grant;
  // Picks the grant out of whatever else the restart recorded; with several grants the last one
  // would count.
  for (auto& r : records) {
    if (r.record.stage == session_log::DiagnosticStage::grant) grant = r.record;
  }
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->input_operation, session_log::InputOperation::restart);
  EXPECT_EQ(grant->code, session_log::DiagnosticCode::ok);
  // The record holds fractions of a millisecond: 30 s less 1.5 ms must appear as 29998.5, neither
  // rounded nor cut.
  const double want_ms = std::chrono::duration<double, std::milli>(left - 1500us).count();
  EXPECT_DOUBLE_EQ(*grant->lease_ms, want_ms);
  EXPECT_EQ(grant->recovery_request_id, generation);
  // The entry was looked up after the restart, so this is the generation of the new registration.
  EXPECT_EQ(grant->worker_generation, entry.counters->worker_generation());

  EXPECT_EQ(operation("main", id_a, request::QueryStatus{}), ok_status);
  Lines calls = backend();
  // Only the presence of the old back end's end and the new one's start is checked, not their
  // order; the answer to the query has to be the last line.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "old.destroyed"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "new.started"), calls.end());
  EXPECT_EQ(calls.back(), "new.ready");
}

TEST_F(HostInputCommands, RestartGivesUpOnAnExecutorThatDoesNotLetGo) {
  // The back end outlives this body (its executor lets go only after the test's end), so
  // what its release hook touches is owned by the hook itself.
  auto releases = std::make_shared<std::atomic<int>>(0);
  std::promise<void> let_go;
  auto gone = let_go.get_future().share();
  ASSERT_TRUE(open(id_a, {.name = "stuck", .during_release = [releases, gone] {
                            // The first release is the restart's own step and has to pass, or the
                            // restart would not get as far as waiting for the old session to end.
                            if (++*releases == 2) gone.wait();  // the teardown's release
                          }}));
  // The test thread is blocked inside block_on and cannot advance the clock, so the clock has to
  // move by itself for the restart's wait to reach its limit.
  fakes.clock->auto_advance = true;
  auto restarted = runtime.block_on(restart_host_input(runtime, "main", *state, id_a, std::nullopt));
  EXPECT_EQ(restart_text(restarted), R"({"code":"input_previous_session_stopping","step":"restart"})");
  let_go.set_value();
  // A restart that gave up leaves no live session: the old one is stopped and no new one took its
  // place.
  EXPECT_EQ(inject("main", id_a, input::dto::MouseMove{0.5f, 0.5f}), "input_session_expired");
}

// A probe starts an adapter, asks whether it is ready and destroys it, without a session and
// without a diagnostic record. Codes that begin with "input_" reach the caller unchanged, even the
// bare prefix; others, such as "display_not_found", become "input_injection_failed".
TEST_F(HostInputCommands, ProbesOnAThrowAwayAdapter) {
  auto probe = [&](const std::string& window) { return text(runtime.block_on(probe_host_input(runtime, window, *state))); };
  EXPECT_EQ(probe("remote-x"), "input_main_window_required");
  EXPECT_TRUE(backend().empty());
  fakes.starts->add({.name = "p"});
  EXPECT_EQ(probe("main"), ok_status);
  EXPECT_EQ(backend(), (Lines{"p.started", "p.ready", "p.destroyed"}));
  struct Case {
    std::optional<std::string> start_error, ready_error;
    std::string want;
  } cases[] = {
      {"input_x11_unavailable", {}, "input_x11_unavailable"},
      {"display_not_found", {}, "input_injection_failed"},
      {{}, "input_desktop_locked", "input_desktop_locked"},
      {{}, "input_", "input_"},
      {{}, "input", "input_injection_failed"},
      {{}, "linux_x11_unavailable", "input_injection_failed"},
  };
  for (const auto& c : cases) {
    if (c.start_error) {
      fakes.starts->add_failure(*c.start_error);
    } else {
      fakes.starts->add({.name = "p", .ready_error = c.ready_error});
    }
    EXPECT_EQ(probe("main"), c.want) << c.start_error.value_or("") << c.ready_error.value_or("");
  }
  EXPECT_TRUE(fakes.recorder->take().empty());

  // Elevation: the session first, then the probe, then the executor's status.
  auto elevate = [&](const std::string& id) {
    return text(runtime.block_on(enable_host_input_elevation(runtime, "main", *state, id)));
  };
  backend();
  EXPECT_EQ(elevate(id_a), "input_session_expired");
  EXPECT_TRUE(backend().empty());  // no probe adapter
  ASSERT_TRUE(open(id_a, {.name = "s"}));
  fakes.starts->add({.name = "p"});
  EXPECT_EQ(elevate(id_a), ok_status);
  EXPECT_EQ(text(runtime.block_on(enable_host_input_elevation(runtime, "remote-x", *state, id_a))),
            "input_main_window_required");

  // Needs only the window name: no session, state or runtime takes part.
  EXPECT_TRUE(disable_host_input_permission("main"));
  EXPECT_EQ(disable_host_input_permission("remote-x").error(), "input_main_window_required");
}

}  // namespace
}  // namespace velto::host_input
