/*
 * Follows a request from submission to answer. A submission checks its diagnostic metadata, then
 * the session's liveness, puts the request in the session's bounded queue and waits as a coroutine
 * for the reply or the time limit. Tests usually play the executor: they take requests from the
 * receiving end, answer or drop them, and then poll the io_context so the waiting task resumes.
 * One case sends requests through the real executor thread instead. The remaining tests cover the
 * exact status text and the narrowing of restart errors.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input/submit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "host_input/executor.h"
#include "support/host_input_fakes.h"

namespace velto::host_input {
namespace {

using namespace std::chrono_literals;
using testing::stages_of;
using Lines = std::vector<std::string>;

constexpr const char* id_a = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";

using Pending = std::shared_ptr<std::optional<HostInputReply>>;

// The slot is shared, so it stays valid for the task even if the test lets go of its own pointer.
// An empty slot means that the task has not finished.
boost::asio::awaitable<void> store_into(Pending out, boost::asio::awaitable<HostInputReply> task) {
  out->emplace(co_await std::move(task));
}

// Submissions run as tasks on an io_context the test turns by hand; the session's
// queue is read by the test itself unless a case starts the real executor thread.
class Submit : public ::testing::Test {
 protected:
  void SetUp() override { make_state(fakes.options()); }

  // Lets a case replace the state with one built from other options. Call it before open(),
  // because sessions registered earlier belong to the state that is thrown away.
  void make_state(HostInputOptions options) {
    state = std::make_unique<HostInputState>(std::move(options));
    channel = std::make_shared<ControlChannel>();
    sender = std::make_shared<ControlSenderToken>(channel);
  }

  // Registers `id` on the test's own channel and keeps the executor's end of it.
  void open(const std::string& id, Duration lease = 30s) {
    auto session =
        register_input_session(*state, id, fakes.clock->now() + lease, std::make_shared<DisplayBinding>(), sender);
    ASSERT_TRUE(session);
    // Taking the registration makes the test the executor for this session. It has to be kept:
    // destroying it closes the queue and ends the requests that wait there.
    auto reg = channel->queue.try_pop();
    ASSERT_TRUE(reg);
    receivers.push_back(std::move(reg).value());
    (**state->sessions.lock()).insert_or_assign(id, std::move(session).value());
  }

  // Returns a value, so ASSERT cannot be used; a missing session is reported first and then fails
  // on value().
  InputSessionHandle handle(const std::string& id) {
    auto h = input_session_handle(*state, id);
    EXPECT_TRUE(h) << h.error();
    return std::move(h).value();
  }

  // Polls once before returning, which runs the task up to its first real wait. A refusal is
  // therefore already in the slot, and an accepted request is in the queue, in the order of the
  // calls.
  Pending spawn(boost::asio::awaitable<HostInputReply> task) {
    auto out = std::make_shared<std::optional<HostInputReply>>();
    boost::asio::co_spawn(io, store_into(out, std::move(task)), boost::asio::detached);
    io.poll();
    return out;
  }

  // A submission that the test completes itself.
  Pending submit(const InputSessionHandle& h, RequestBody body, std::optional<std::uint64_t> seq = std::nullopt,
                 std::optional<std::string> recovery = std::nullopt) {
    return spawn(submit_input_request(h, seq, std::move(recovery), std::move(body)));
  }

  // Folds three outcomes into one string for easy comparison: still waiting, the status as JSON,
  // or the error code. The three stars go through the pointer, the optional and the result to the
  // status.
  static std::string text(const Pending& p) {
    if (!p->has_value()) return "(waiting)";
    return (*p)->ok() ? serialize_host_input_status(***p) : (*p)->error();
  }

  static RequestBody move_to(float x) { return request::InjectBound{std::nullopt, std::nullopt, input::MouseMove{x, x}}; }

  testing::Fakes fakes;
  boost::asio::io_context io;
  // Keeps `io` from stopping whenever it runs out of ready work between steps.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<HostInputState> state;
  std::shared_ptr<ControlChannel> channel;
  ControlSender sender;
  std::vector<Register> receivers;
};

// Compared as text, so the order of the keys counts as well as their values.
const std::string ok_status =
    R"({"elevated":false,"inputAvailable":true,"elevationRequired":false,"monitorFollowSupported":false})";

TEST_F(Submit, HandlesOnlyForLiveSessionsUnderTheExactId) {
  open(id_a);
  EXPECT_TRUE(input_session_handle(*state, id_a));
  std::string upper = id_a;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(input_session_handle(*state, upper).error(), "input_session_expired");
  EXPECT_EQ(input_session_handle(*state, "not-a-uuid").error(), "input_session_expired");
  // This session is registered and live, yet gets no handle: the id must also be a UUID.
  open("session-without-uuid");
  EXPECT_EQ(input_session_handle(*state, "session-without-uuid").error(), "input_session_expired");

  auto h = handle(id_a);
  EXPECT_TRUE(bridge_session_valid(h));
  fakes.clock->advance(30s);  // the lease passes: no sweep needed
  EXPECT_FALSE(bridge_session_valid(h));
  EXPECT_EQ(input_session_handle(*state, id_a).error(), "input_session_expired");

  state->sessions.poison_for_test();
  EXPECT_EQ(input_session_handle(*state, id_a).error(), "input_worker_unavailable");
  // Builds a new state, since the lock poisoned above stays poisoned and would hide the answer
  // given after shutdown.
  SetUp();
  shutdown_host_input(*state);
  EXPECT_EQ(input_session_handle(*state, id_a).error(), "input_session_expired");
}

TEST_F(Submit, DiagnosticMetadataIsCheckedFirst) {
  open(id_a);
  auto h = handle(id_a);
  // A sequence has to lie between 1 and 9007199254740991, which is 2^53 - 1, the largest integer a
  // script number holds without doubt; 0 and 2^53 are refused. A recovery id must parse as a UUID,
  // but capitals and braces are accepted, unlike with session ids.
  const std::vector<std::tuple<std::optional<std::uint64_t>, std::optional<std::string>, std::string>> cases = {
      {0, std::nullopt, "input_diagnostic_invalid"},
      {9007199254740992ull, std::nullopt, "input_diagnostic_invalid"},
      {1, std::nullopt, "(waiting)"},
      {9007199254740991ull, std::nullopt, "(waiting)"},
      {std::nullopt, "not-a-uuid", "input_diagnostic_invalid"},
      {std::nullopt, "6F1C1B3E-4D2A-4C5B-9E8F-7A6B5C4D3E2F", "(waiting)"},
      {std::nullopt, "{6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f}", "(waiting)"},
  };
  for (const auto& [seq, recovery, expected] : cases) {
    // Accepted requests stay in the waiting state, as nobody takes them from the queue.
    EXPECT_EQ(text(submit(h, request::QueryStatus{}, seq, recovery)), expected);
  }
  // Before liveness: a stopped session still answers the metadata code.
  h.stopped->store(true);
  EXPECT_EQ(text(submit(h, request::QueryStatus{}, std::nullopt, "nope")), "input_diagnostic_invalid");
  EXPECT_EQ(text(submit(h, request::QueryStatus{}, 0)), "input_diagnostic_invalid");
  EXPECT_EQ(text(submit(h, request::QueryStatus{})), "input_session_expired");
}

TEST_F(Submit, TheQueueHolds256AndRefusesThe257th) {
  open(id_a);
  auto h = handle(id_a);
  std::vector<Pending> waiting;
  // Fills the queue to its capacity. Each request counts as pending until it is dealt with.
  for (int i = 0; i < 256; ++i) waiting.push_back(submit(h, request::QueryStatus{}));
  EXPECT_EQ(h.counters->pending, 256u);
  // Throws away the records of the filling, so that what follows shows just the refused request.
  fakes.recorder->take();
  auto refused = submit(h, request::QueryStatus{});
  EXPECT_EQ(text(refused), "input_queue_full");
  // The refused request is counted first and taken off again, so the count is back at 256.
  EXPECT_EQ(h.counters->pending, 256u);
  auto records = fakes.recorder->take();
  EXPECT_EQ(stages_of(records), (Lines{"queued", "error:input_queue_full"}));
  EXPECT_EQ(records[1].record.queue_depth, 256.0);  // 257 capped

  // The executor's end goes away: every waiting requester learns it at once.
  receivers.clear();
  io.poll();
  for (auto& w : waiting) EXPECT_EQ(text(w), "input_worker_unavailable");
  // Once the receiving end is gone, a new request cannot be queued at all, and that failure has
  // the same code as a full queue. Requests already queued got input_worker_unavailable instead.
  EXPECT_EQ(text(submit(h, request::QueryStatus{})), "input_queue_full");
}

TEST_F(Submit, AnswersAndLateAnswers) {
  open(id_a);
  auto h = handle(id_a);
  auto status = submit(h, request::QueryStatus{});
  auto request = receivers[0].queue.try_take();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->meta.input_operation, session_log::InputOperation::status);
  EXPECT_TRUE(request->reply.send(executor_status()).ok());
  // Sending the reply only makes the waiting task ready; it runs and fills the slot when the
  // io_context is polled.
  io.poll();
  EXPECT_EQ(text(status), ok_status);

  auto error = submit(h, request::ReleaseAll{});
  request = receivers[0].queue.try_take();
  EXPECT_EQ(request->meta.input_operation, session_log::InputOperation::release);
  (void)request->reply.send(fail("input_x11_unavailable"));
  io.poll();
  // The executor's error code reaches the requester unchanged.
  EXPECT_EQ(text(error), "input_x11_unavailable");

  // Dropped unanswered: the executor went away or dropped the request.
  auto dropped = submit(h, request::QueryStatus{});
  receivers[0].queue.try_take().reset();
  io.poll();
  EXPECT_EQ(text(dropped), "input_worker_unavailable");

  // An answer that arrives after the lease ended is replaced.
  fakes.recorder->take();
  auto late = submit(h, request::QueryStatus{});
  request = receivers[0].queue.try_take();
  // One second past the 30 s lease, while the request is still unanswered.
  fakes.clock->advance(31s);
  (void)request->reply.send(executor_status());
  io.poll();
  EXPECT_EQ(text(late), "input_session_expired");
  // Replacing the late answer adds no error record.
  EXPECT_EQ(stages_of(fakes.recorder->take()), (Lines{"queued"}));
}

TEST_F(Submit, NoAnswerWithinTheLimit) {
  // The limit is shortened to keep the test quick. It is measured in real time, since the fake
  // clock does not drive the io_context's timers.
  auto options = fakes.options();
  options.answer_timeout = 20ms;
  make_state(options);
  open(id_a);
  auto h = handle(id_a);
  // Set by hand so that the check below can tell that the timeout cleared it.
  h.counters->input_available = true;
  fakes.recorder->take();
  auto status = submit(h, request::QueryStatus{}, 7);
  while (!status->has_value()) io.run_one_for(1s);
  // The requester sees the general worker error; that it was a timeout shows only in the record.
  EXPECT_EQ(text(status), "input_worker_unavailable");
  EXPECT_FALSE(h.counters->input_available);
  auto records = fakes.recorder->take();
  ASSERT_EQ(stages_of(records), (Lines{"queued", "error:input_injection_timeout"}));
  EXPECT_EQ(records[1].record.sequence, 7u);
  EXPECT_EQ(records[1].record.queue_depth, 1.0);
  EXPECT_EQ(records[1].record.elapsed_ms, 0.0);  // the test's clock did not move
  // The request is still queued; nobody waits for it any more.
  auto request = receivers[0].queue.try_take();
  ASSERT_TRUE(request);
  // The executor can tell from this that an answer would reach nobody.
  EXPECT_FALSE(request->reply.receiver_alive());

  // An elevation request has no limit.
  auto elevate = submit(h, request::Elevate{});
  // Five times the 20 ms limit that ended the status request above.
  io.run_for(100ms);
  EXPECT_EQ(text(elevate), "(waiting)");
  request = receivers[0].queue.try_take();
  EXPECT_EQ(request->meta.input_operation, session_log::InputOperation::elevate);
  (void)request->reply.send(executor_status());
  while (!elevate->has_value()) io.run_one_for(1s);
  EXPECT_EQ(text(elevate), ok_status);
}

TEST_F(Submit, MouseMovesAreSampledOncePerSecond) {
  open(id_a);
  auto h = handle(id_a);
  fakes.recorder->take();
  std::vector<Pending> waiting;
  // The first move is recorded and starts the one-second interval.
  waiting.push_back(submit(h, move_to(0.1f), 11));
  fakes.clock->advance(999ms);
  // At 999 ms this move falls inside the interval and leaves no record, though it is queued like
  // the others.
  waiting.push_back(submit(h, move_to(0.2f), 12));
  waiting.push_back(spawn(submit_with_handle(
      h, 13, request::InjectBound{std::nullopt, std::nullopt, input::ButtonDown{0}})));
  // Makes it exactly 1000 ms since the recorded move, and that is enough for the next one to be
  // recorded.
  fakes.clock->advance(1ms);
  waiting.push_back(submit(h, move_to(0.3f), 14));
  auto records = fakes.recorder->take();
  ASSERT_EQ(stages_of(records), (Lines{"queued", "queued", "queued"}));
  std::vector<std::uint64_t> sequences;
  for (auto& r : records) sequences.push_back(*r.record.sequence);
  // Move 12 is missing. The button press, 13, is recorded although it came at the same moment,
  // because sampling applies to moves.
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{11, 13, 14}));
  EXPECT_EQ(records[0].record.event_kind, session_log::InputEventKind::mouse_move);
  EXPECT_EQ(records[1].record.event_kind, session_log::InputEventKind::mouse_button_down);
  // Requests 11, 12 and 13 are in the queue at this point; the unrecorded move counts too.
  EXPECT_EQ(records[1].record.queue_depth, 3.0);
  EXPECT_EQ(records[0].record.worker_generation, h.counters->worker_generation());
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(h.counters->worker_generation().size(), 36u);
  EXPECT_EQ(h.counters->submitted, 4u);

  // Only the sampled requests ask the executor for their later stages.
  std::vector<bool> sampled;
  while (auto r = receivers[0].queue.try_take()) sampled.push_back(r->meta.record);
  // All four requests arrive, in order; the second carries a false flag, so its later stages stay
  // unrecorded too.
  EXPECT_EQ(sampled, (std::vector<bool>{true, false, true, true}));
}

TEST_F(Submit, ThroughTheExecutorThread) {
  fakes.starts->add({.name = "A"});
  auto executor = ensure_input_executor(*state);
  ASSERT_TRUE(executor);
  auto session = register_input_session(*state, id_a, fakes.clock->now() + 30s, std::make_shared<DisplayBinding>(),
                                        *executor);
  ASSERT_TRUE(session);
  (**state->sessions.lock()).insert_or_assign(id_a, std::move(session).value());

  // Answers come from another thread, so a single poll could miss them. This turns the io_context
  // up to 10000 times, waiting at most 1 ms each time, and returns "(waiting)" if nothing came.
  auto wait = [&](Pending p) {
    for (int i = 0; i < 10000 && !p->has_value(); ++i) io.run_one_for(1ms);
    return text(p);
  };
  EXPECT_EQ(wait(spawn(submit_to_session(*state, id_a, 1,
                                         request::InjectBound{std::nullopt, std::nullopt, input::KeyDown{65}}))),
            ok_status);
  EXPECT_EQ(wait(spawn(submit_to_session(*state, id_a, std::nullopt, request::SecureAttention{}))),
            "sas_platform_unavailable");
  // An unknown session is reported through the awaited result, like the other errors.
  EXPECT_EQ(wait(spawn(submit_to_session(*state, "6f1c1b3e-0000-4c5b-9e8f-7a6b5c4d3e2f", std::nullopt,
                                         request::QueryStatus{}))),
            "input_session_expired");

  // These calls hand nothing back, so the effect has to be read from the back end's log. The call
  // for an unknown id must not disturb the real one.
  release_input_session_async(*state, id_a, io.get_executor());
  release_input_session_async(*state, "unknown", io.get_executor());
  for (int i = 0; i < 10000; ++i) {
    io.run_one_for(1ms);
    // Taking the log also empties it, so each turn looks at new lines only; the search has to
    // happen in the same turn.
    auto lines = fakes.log->take();
    if (std::find(lines.begin(), lines.end(), "A.release_all") != lines.end()) {
      SUCCEED();
      return;
    }
  }
  ADD_FAILURE() << "the release never reached the back end";
}

TEST(HostInputStatusJson, KeysInOrderAndFollowOnlyWhenThere) {
  EXPECT_EQ(serialize_host_input_status(HostInputStatus{}), ok_status);
  HostInputStatus follow;
  follow.elevated = true;
  // The quote inside the request id has to come out escaped, and the follow object goes last,
  // after the four fixed keys.
  follow.monitor_follow = MonitorFollowResult{"r\"1", "DP-1"};
  EXPECT_EQ(serialize_host_input_status(follow),
            R"({"elevated":true,"inputAvailable":true,"elevationRequired":false,"monitorFollowSupported":false,)"
            R"("monitorFollow":{"requestId":"r\"1","targetDisplayId":"DP-1"}})");
}

TEST_F(Submit, RestartErrorsNarrowToTheRestartCodes) {
  // A restart may report a limited set of codes. Those in the set pass unchanged; others, such as
  // input_display_changed, become input_worker_unavailable. The step is handed back as given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"input_display_changed", "input_worker_unavailable"},
      {"input_x11_unavailable", "input_worker_unavailable"},
      {"linux_portal_closed", "input_worker_unavailable"},
      {"input_previous_session_stopping", "input_previous_session_stopping"},
      {"input_queue_full", "input_queue_full"},
      {"input_session_expired", "input_session_expired"},
      {"input_helper_identity_invalid", "input_helper_identity_invalid"},
  };
  for (const auto& [code, narrowed] : cases) {
    auto [step, out] = normalize_input_restart_error(*state, id_a, std::nullopt, "restart", code);
    EXPECT_EQ(step, "restart");
    EXPECT_EQ(out, narrowed) << code;
  }
  // Drops what the loop recorded, so that exactly one record is left to check.
  fakes.recorder->take();
  auto [step, out] = normalize_input_restart_error(*state, id_a, "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f", "release",
                                                   "input_queue_full");
  EXPECT_EQ(step, "release");
  auto records = fakes.recorder->take();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0].record;
  EXPECT_EQ(stages_of(records), (Lines{"error:input_queue_full"}));
  // The operation in the record follows from the step "release", not from the restart as a whole.
  EXPECT_EQ(r.input_operation, session_log::InputOperation::release);
  EXPECT_EQ(r.native_input_error, session_log::NativeInputError::queue_full);
  EXPECT_EQ(r.recovery_request_id, "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f");
  // No depth is given even though the code says the queue was full; this function is handed a code
  // and measures no queue.
  EXPECT_FALSE(r.queue_depth.has_value());
}

}  // namespace
}  // namespace velto::host_input
