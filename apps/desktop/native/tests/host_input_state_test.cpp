/*
 * Exercises the life of an input session, from registration and lease renewal through sweeping and
 * stopping to shutdown of the whole state. Registering hands the executor's half of a session to a
 * control channel, while the caller puts its own half in the sessions map; the two halves share
 * lease, counters and flags. Removing a session moves its done flag to the stopping list, which a
 * later wait polls until the executor has let go. The fixture's clock moves only when a test or
 * its auto-advance moves it, so deadlines are exact to the nanosecond. Where no executor runs,
 * done stays false unless the test sets it.
 */
#include "host_input/state.h"

#include <gtest/gtest.h>

#include "host_input/executor.h"
#include "session_log/diagnostics_sink.h"
#include "support/host_input_fakes.h"

namespace velto::host_input {
namespace {

using namespace std::chrono_literals;
using testing::stages_of;
using Lines = std::vector<std::string>;

// Gives each test a fresh state and a control channel whose receiving end the test holds itself.
// Registrations therefore stay in the channel until the test pops them or runs an executor on it.
class HostInput : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<HostInputState>(fakes.options());
    channel = std::make_shared<ControlChannel>();
    sender = std::make_shared<ControlSenderToken>(channel);
  }

  // Deadlines are taken from the fake clock; a duration of zero or less gives one that has already
  // passed.
  Instant in(Duration d) const { return fakes.clock->now() + d; }

  // Registers without storing: the session is not in the state's map until insert() puts it there.
  // Functions that look sessions up by id do not find it before that.
  Result<InputSession> start(const std::string& id, Duration lease = 30s) {
    return register_input_session(*state, id, in(lease), std::make_shared<DisplayBinding>(), sender);
  }

  // Takes the sessions lock itself, so a caller must not be holding it. The id is copied out
  // first, because a key read from the session could be emptied by the move. A failed ASSERT
  // returns from this helper but not from the test.
  void insert(InputSession session) {
    auto sessions = state->sessions.lock();
    ASSERT_TRUE(sessions);
    auto id = session.id;
    (*sessions)->insert_or_assign(id, std::move(session));
  }

  // Declared first and so destroyed last, after the state that was built from its options.
  testing::Fakes fakes;
  std::unique_ptr<HostInputState> state;
  std::shared_ptr<ControlChannel> channel;
  ControlSender sender;
};

TEST_F(HostInput, RegistrationNeedsAFutureDeadlineAndALiveExecutor) {
  // A deadline equal to now already counts as passed. A refused registration leaves nothing in the
  // channel.
  EXPECT_EQ(start("a", 0s).error(), "input_session_expired");
  EXPECT_EQ(start("a", -1s).error(), "input_session_expired");
  EXPECT_EQ(channel->queue.size(), 0u);

  auto a = start("a", 1ns);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "a");
  EXPECT_FALSE(a->stopped->load());
  EXPECT_EQ(a->queue->capacity(), 256u);
  // One nanosecond ahead is enough to be accepted, and the lease keeps exactly that.
  EXPECT_EQ(lease_remaining(*a->lease), 1ns);
  ASSERT_EQ(channel->queue.size(), 1u);
  auto registered = channel->queue.try_pop();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->id, "a");
  // Lease and counters are the same objects on both sides, not copies, which is how a renewal made
  // on the session reaches the executor.
  EXPECT_EQ(registered->lease, a->lease);
  EXPECT_EQ(registered->counters, a->counters);

  channel->queue.close();  // the executor has ended
  EXPECT_EQ(start("b").error(), "input_worker_unavailable");
}

// A renewal needs two things: the present lease must still be running and the new deadline must
// lie ahead. The new deadline replaces the old one even when it is earlier.
TEST_F(HostInput, RenewalMovesALiveLeaseOnly) {
  auto a = std::move(start("a", 10s).value());
  // Earlier but still in the future: shortens the lease.
  EXPECT_TRUE(renew_input_lease(a, in(5s)));
  EXPECT_EQ(lease_remaining(*a.lease), 5s);
  EXPECT_TRUE(renew_input_lease(a, in(35s)));
  EXPECT_EQ(lease_remaining(*a.lease), 35s);
  // A refused renewal changes nothing; the 35 s set before are still there.
  EXPECT_EQ(renew_input_lease(a, in(0s)).error(), "input_session_expired");
  EXPECT_EQ(lease_remaining(*a.lease), 35s);

  // One instant after the deadline the lease is never revived.
  fakes.clock->advance(35s + 1ns);
  EXPECT_EQ(lease_remaining(*a.lease), 0s);
  EXPECT_EQ(renew_input_lease(a, in(30s)).error(), "input_session_expired");
  EXPECT_EQ(lease_remaining(*a.lease), 0s);

  auto b = std::move(start("b").value());
  // The stopped flag alone blocks renewal, though the lease has its full 30 s left.
  b.stopped->store(true);
  EXPECT_EQ(renew_input_lease(b, in(30s)).error(), "input_session_expired");

  auto c = std::move(start("c").value());
  // With the deadline's lock poisoned, renewal reports input_worker_unavailable, while
  // lease_remaining has no error to give and answers zero, so such a lease looks expired.
  c.lease->deadline.poison_for_test();
  EXPECT_EQ(renew_input_lease(c, in(30s)).error(), "input_worker_unavailable");
  EXPECT_EQ(lease_remaining(*c.lease), 0s);
  EXPECT_EQ(remaining_until(*fakes.clock, in(0s)).error(), "input_session_expired");
  EXPECT_EQ(remaining_until(*fakes.clock, in(2s)).value(), 2s);
}

TEST_F(HostInput, SweepCollectsStoppedExpiredAndBrokenSessions) {
  {
    // The inner block gives the lock back before insert() takes it.
    auto sessions = state->sessions.lock();
    EXPECT_TRUE(collect_expired_input_sessions(**sessions).empty());
  }
  insert(std::move(start("live").value()));
  insert(std::move(start("stopped").value()));
  insert(std::move(start("short", 1s).value()));
  insert(std::move(start("broken").value()));
  auto sessions = state->sessions.lock();
  auto& map = **sessions;
  map.at("stopped").stopped->store(true);
  map.at("broken").lease->deadline.poison_for_test();
  // Uses up the 1 s lease exactly; a lease with nothing left counts as expired. "live" still has
  // 29 s and stays out of the result.
  fakes.clock->advance(1s);
  auto expired = collect_expired_input_sessions(map);
  // Sorted so that the check does not depend on the order in which the map is walked.
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(expired, (Lines{"broken", "short", "stopped"}));
}

TEST_F(HostInput, StopRecordsTheReleaseAndQueuesTheDoneFlag) {
  auto a = std::move(start("a").value());
  // Both flags are copied out beforehand: insert() moves the session away and the stop then takes
  // it out of the map.
  auto stopped = a.stopped;
  auto done = a.done;
  insert(std::move(a));
  stop_input_session_by_id(*state, "unknown");
  EXPECT_TRUE(fakes.recorder->take().empty());

  stop_input_session_by_id(*state, "a");
  EXPECT_TRUE(stopped->load());
  auto records = fakes.recorder->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].session_id, "a");
  EXPECT_EQ(stages_of(records), (Lines{"release:stopped"}));
  EXPECT_EQ(records[0].record.lease_ms, 0.0);
  EXPECT_EQ(records[0].record.origin, session_log::DiagnosticOrigin::host_native);
  {
    auto stopping = state->stopping.lock();
    ASSERT_EQ((*stopping)->size(), 1u);
    // The list holds the very flag the session had, so setting it later on the executor's side is
    // seen by whoever waits.
    EXPECT_EQ((**stopping)[0], done);
  }
  EXPECT_TRUE((*state->sessions.lock())->empty());
}

// One record comes from the stop call and the second from the executor when its next pass meets
// the stopped session. The executor is driven by hand on the test's thread, so the first pass must
// come before the stop to pick the session up from the channel.
TEST_F(HostInput, StoppingALiveSessionGivesTwoReleaseRecords) {
  fakes.starts->add({.name = "A"});
  InputExecutor executor(channel, state->options());
  insert(std::move(start("a").value()));
  executor.run_pass();
  stop_input_session_by_id(*state, "a");
  executor.run_pass();
  EXPECT_EQ(stages_of(fakes.recorder->take()), (Lines{"release:stopped", "release:stopped"}));
  // The second pass has set the done flag, so the wait succeeds at once.
  EXPECT_TRUE(wait_for_stopping_sessions(*state));
}

TEST_F(HostInput, WaitForStoppingSessions) {
  EXPECT_TRUE(wait_for_stopping_sessions(*state));  // empty: at once
  EXPECT_EQ(fakes.clock->sleeps, 0);

  auto a = std::move(start("a").value());
  auto b = std::move(start("b").value());
  auto b_done = b.done;
  insert(std::move(a));
  insert(std::move(b));
  {
    auto sessions = state->sessions.lock();
    // The caller holds the lock and passes the map in. Calling this without the lock held would
    // let another thread change the map meanwhile.
    remove_input_session(*state, **sessions, "a");
    remove_input_session(*state, **sessions, "b");
    remove_input_session(*state, **sessions, "b");  // gone already: nothing more
  }
  EXPECT_EQ((*state->stopping.lock())->size(), 2u);

  // Neither is ever marked done: the wait gives up after 2 s of polling every 5 ms.
  fakes.clock->auto_advance = true;
  const Instant began = fakes.clock->now();
  EXPECT_EQ(wait_for_stopping_sessions(*state).error(), "input_previous_session_stopping");
  EXPECT_EQ(fakes.clock->now() - began, 2s);
  // 2 s divided into sleeps of 5 ms is 400.
  EXPECT_EQ(fakes.clock->sleeps, 400);

  // Done entries are pruned, keeping the order of the rest.
  b_done->store(true);
  fakes.clock->sleeps = 0;
  // Session a is still not done, so the wait fails again, but b's entry has left the list.
  EXPECT_FALSE(wait_for_stopping_sessions(*state));
  EXPECT_EQ((*state->stopping.lock())->size(), 1u);

  state->stopping.poison_for_test();
  EXPECT_EQ(wait_for_stopping_sessions(*state).error(), "input_worker_unavailable");
}

TEST_F(HostInput, WaitEndsWhenHostInputShutsDown) {
  auto a = std::move(start("a").value());
  insert(std::move(a));
  {
    auto sessions = state->sessions.lock();
    remove_input_session(*state, **sessions, "a");
  }
  fakes.clock->auto_advance = true;
  // Shutdown is raised after the third sleep. The wait notices before a fourth and ends with
  // input_session_expired instead of running through its 2 s.
  fakes.clock->after_sleep = [&](int sleeps) {
    if (sleeps == 3) state->shut_down->store(true);
  };
  EXPECT_EQ(wait_for_stopping_sessions(*state).error(), "input_session_expired");
  EXPECT_EQ(fakes.clock->sleeps, 3);
}

TEST_F(HostInput, CaptureLeaseLiveness) {
  // The stored lease and the returned one share the same cell and flag, so the test can stop a
  // lease from outside and can see when the state stops it.
  auto put_lease = [&](const std::string& id, Duration left) {
    CaptureLease lease{std::make_shared<LeaseCell>(fakes.clock, in(left)), make_flag()};
    (**state->capture_leases->lock())[id] = lease;
    return lease;
  };
  auto live = put_lease("live", 10s);
  auto stopped = put_lease("stopped", 10s);
  stopped.stopped->store(true);
  put_lease("short", 1s);
  fakes.clock->advance(1s);

  auto found = capture_lease_liveness(*state, "live");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->lease, live.lease);
  // Ids are compared with their case.
  EXPECT_EQ(capture_lease_liveness(*state, "LIVE").error(), "input_session_expired");
  EXPECT_EQ(capture_lease_liveness(*state, "stopped").error(), "input_session_expired");
  EXPECT_EQ(capture_lease_liveness(*state, "short").error(), "input_session_expired");
  EXPECT_EQ(capture_lease_liveness(*state, "absent").error(), "input_session_expired");

  // Sets the flag on the capture leases before emptying the map, so a holder of a copy learns that
  // its lease is over.
  shutdown_host_input(*state);
  EXPECT_TRUE(live.stopped->load());
  EXPECT_TRUE((*state->capture_leases->lock())->empty());
  EXPECT_EQ(capture_lease_liveness(*state, "live").error(), "input_session_expired");

  // A second state is needed, because the fixture's is shut down by now and would answer
  // input_session_expired.
  HostInputState broken(fakes.options());
  broken.capture_leases->poison_for_test();
  EXPECT_EQ(capture_lease_liveness(broken, "live").error(), "input_worker_unavailable");
}

TEST_F(HostInput, ShutdownEndsEverySessionAndRefusesWhatFollows) {
  auto a = std::move(start("a").value());
  // Kept because the session itself moves into the map, which shutdown empties.
  auto a_stopped = a.stopped;
  insert(std::move(a));
  EXPECT_TRUE(check_input_executor_running(*state));

  shutdown_host_input(*state);
  EXPECT_TRUE(a_stopped->load());
  EXPECT_TRUE((*state->sessions.lock())->empty());
  // After shutdown the wait reports that host input has ended, whatever the stopping list holds.
  EXPECT_EQ(wait_for_stopping_sessions(*state).error(), "input_session_expired");
  EXPECT_EQ(check_input_executor_running(*state).error(), "input_session_expired");
  EXPECT_EQ(capture_lease_liveness(*state, "a").error(), "input_session_expired");
  shutdown_host_input(*state);  // again: nothing further
  EXPECT_TRUE(state->shut_down->load());

  // A broken map is left as it is; the other steps still run.
  HostInputState other(fakes.options());
  auto sessions_broken = register_input_session(other, "b", in(10s), std::make_shared<DisplayBinding>(), sender);
  auto b_stopped = sessions_broken->stopped;
  (**other.sessions.lock()).insert_or_assign("b", std::move(sessions_broken).value());
  // The test keeps one copy and the map gets another; both point to one flag.
  CaptureLease lease{std::make_shared<LeaseCell>(fakes.clock, in(10s)), make_flag()};
  (**other.capture_leases->lock())["b"] = lease;
  other.sessions.poison_for_test();
  shutdown_host_input(other);
  EXPECT_TRUE(lease.stopped->load());
  EXPECT_FALSE(b_stopped->load());
}

// Here a real thread runs next to the test, so waiting is done by short real sleeps, up to 10000
// of about 1 ms, while leases still follow the fake clock.
TEST_F(HostInput, ExecutorThreadStartsOnceAndServesSessions) {
  fakes.starts->add({.name = "A"});
  auto first = ensure_input_executor(*state);
  auto second = ensure_input_executor(*state);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The second call hands back the sender of the running executor and starts no other; one entry
  // in the list of starts is enough.
  EXPECT_EQ(*first, *second);

  auto a = register_input_session(*state, "a", in(30s), std::make_shared<DisplayBinding>(), *first);
  ASSERT_TRUE(a);
  auto done = a->done;
  auto [tx, rx] = make_reply();
  RequestMeta meta;
  meta.enqueued = fakes.clock->now();
  ASSERT_TRUE(a->queue->try_push(ExecutorRequest{meta, request::QueryStatus{}, std::move(tx)}).ok());
  auto reply = rx.try_receive();
  // Goes on only while the error is a timeout, meaning no answer yet. If the sending half was
  // dropped, the loop ends at once and the ASSERT below reports it.
  for (int i = 0; i < 10000 && !reply && reply.error() == RecvError::timeout; ++i) {
    std::this_thread::sleep_for(1ms);
    reply = rx.try_receive();
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value(), executor_status());
  // Dropping the record stops it; the executor lets go of it on a later pass.
  a = fail("dropped");
  for (int i = 0; i < 10000 && !done->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done->load());
  // Read after done is set, since by then the executor has released and destroyed its back end.
  // Read earlier, the last two entries could be missing.
  EXPECT_EQ(fakes.log->take(), (Lines{"A.started", "A.ready", "A.release_all", "A.destroyed"}));
}

}  // namespace
}  // namespace velto::host_input

namespace velto::host_input {
namespace {

// The buffer has to exist before anything is recorded. No executor runs here, so the stop call
// gives the one record expected, not the two that a served session gives.
TEST(HostInputSessionLog, RecordsReachTheProcessSink) {
  session_log::create_diagnostic_buffer();
  HostInputState state;  // the production sink
  const std::string id = "0b4a3f5e-8a4b-4a4b-9f3e-3a2b1c0d9e8f";
  auto channel = std::make_shared<ControlChannel>();
  auto sender = std::make_shared<ControlSenderToken>(channel);
  // The deadline has to come from the state's own clock, as that is what the lease is measured
  // against.
  auto session = register_input_session(state, id, state.clock().now() + std::chrono::seconds(30),
                                        std::make_shared<DisplayBinding>(), sender);
  ASSERT_TRUE(session);
  (**state.sessions.lock()).insert_or_assign(id, std::move(session).value());
  stop_input_session_by_id(state, id);
  auto taken = session_log::take_session_diagnostics(id);
  ASSERT_EQ(taken.records.size(), 1u);
  EXPECT_EQ(taken.records[0].stage, session_log::DiagnosticStage::release);
  EXPECT_EQ(taken.records[0].code, session_log::DiagnosticCode::stopped);
}

}  // namespace
}  // namespace velto::host_input
