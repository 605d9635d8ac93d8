// The share and session windows and transitions, on a clock the test moves itself.

#include <gtest/gtest.h>

#include <string>

#include "velto/lan-session/lan_host_state.h"

namespace {

using namespace std::chrono_literals;
using namespace velto::lan_session;

// The login ids differ, as store_session demands. Host sessions get random ids, so in the host
// tests kSession and kConnection serve as well-formed ids that name no session.
const std::string kHostLogin = "6f1c1c9e-6e33-4a57-9bd6-3a1d2b0c4e11";
const std::string kControllerLogin = "0b7d6a2e-1f43-4c8e-a1d2-9e8f7a6b5c44";
const std::string kSession = "3c2b1a09-8f7e-4d6c-b5a4-938271605f4e";
const std::string kConnection = "a1b2c3d4-e5f6-4789-8abc-def012345678";
// With every flag granted, a refusal must come from the state, the role or the kind of use.
const LocalPermissions kAll{true, true, true, true};

// A fixed point on the monotonic clock that the tests step forward.
struct FakeClock {
  Instant now = Instant{} + 1000h;
  std::uint64_t ms = 1'700'000'000'000ULL;
  // Both clocks move by the same step, so display times can be checked against the same moments as
  // the deadlines.
  void advance(std::chrono::milliseconds d) {
    now += d;
    ms += static_cast<std::uint64_t>(d.count());
  }
};

// Starts each test with a fresh share and no session. The helpers must run in the order accept,
// approve, activate, and all of them act at the clock's current time.
struct HostFixture : ::testing::Test {
  FakeClock clock;
  LanHostState state;
  std::string share_id;
  std::string connection_id;
  std::string session_id;

  void SetUp() override {
    auto share = state.new_share(clock.now);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // share id.
    ASSERT_TRUE(share);
    share_id = *share;
  }
  // Stores the new ids on each call, so after a second accept the other helpers address the newer
  // session. A failed assertion leaves only this helper, not the calling test.
  void accept() {
    auto record = state.accept_session(share_id, kHostLogin, kControllerLogin, clock.now, clock.ms);
    ASSERT_TRUE(record) << record.error();
    connection_id = record->connection_id;
    session_id = record->session_id;
  }
  void approve() { ASSERT_TRUE(state.approve(connection_id, kAll, clock.now, clock.ms)); }
  void activate() { ASSERT_TRUE(state.activate(connection_id, clock.now, clock.ms)); }
};

TEST_F(HostFixture, AcceptedSessionIsPendingWithFreshIdsAndThirtySecondWindow) {
  accept();
  const LanSessionRecord& s = *state.session;
  EXPECT_EQ(s.state, LanSessionState::Pending);
  EXPECT_EQ(s.role, LanRole::Host);
  // The hyphenated UUID text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(s.session_id.size(), 36u);
  EXPECT_NE(s.session_id, s.connection_id);
  EXPECT_EQ(s.deadline, clock.now + 30s);
  // Already set while pending, although the 30 s deadline is what ends the session at this stage.
  EXPECT_EQ(s.hard_limit, clock.now + 7200s);
  EXPECT_EQ(s.created_at_ms, clock.ms);
  EXPECT_EQ(s.expires_at_ms, clock.ms + 30000);
  EXPECT_EQ(s.permissions, LocalPermissions{});
}

TEST_F(HostFixture, TransitionsSetTheirWindows) {
  accept();
  // Moves off the creation time, so a deadline wrongly counted from creation (120 s) would differ
  // from the right one at 130 s.
  clock.advance(10s);
  approve();
  EXPECT_EQ(state.session->state, LanSessionState::Approved);
  EXPECT_EQ(state.session->deadline, clock.now + 120s);
  EXPECT_EQ(state.session->expires_at_ms, clock.ms + 120000);
  EXPECT_EQ(state.session->permissions, kAll);
  const Instant first_hard_limit = state.session->hard_limit;

  clock.advance(100s);
  activate();
  EXPECT_EQ(state.session->state, LanSessionState::Active);
  EXPECT_EQ(state.session->deadline, clock.now + 8s);
  // The hard limit is set afresh from activation.
  EXPECT_EQ(state.session->hard_limit, clock.now + 7200s);
  // Activation comes 110 s after creation, so the new limit lies 110 s beyond the first.
  EXPECT_GT(state.session->hard_limit, first_hard_limit);
  EXPECT_EQ(state.session->expires_at_ms, clock.ms + 7200000);

  // Still inside the 8 s window; the heartbeat moves the deadline from 8 s to 13 s after
  // activation.
  clock.advance(5s);
  ASSERT_TRUE(state.keepalive(connection_id, clock.now));
  EXPECT_EQ(state.session->deadline, clock.now + 8s);

  EXPECT_EQ(state.end_session(connection_id), session_id);
  EXPECT_EQ(state.session->state, LanSessionState::Ended);
  EXPECT_EQ(state.session->permissions, LocalPermissions{});
  // Ending an ended session answers its id again.
  EXPECT_EQ(state.end_session(), session_id);
}

// The clock stands still throughout, so no refusal here can come from a window running out.
TEST_F(HostFixture, OperationsRefuseWhatTheStateDoesNotAllow) {
  accept();
  EXPECT_EQ(state.activate(connection_id, clock.now, clock.ms).error(), "lan_permission_denied");
  EXPECT_EQ(state.keepalive(connection_id, clock.now).error(), "lan_permission_denied");
  // Refused although the session is pending, because this record has the host role.
  EXPECT_EQ(state.record_approval(connection_id, kAll, clock.now, clock.ms).error(), "lan_permission_denied");
  EXPECT_EQ(state.set_permission(connection_id, kAll, LanRole::Host, clock.now).error(), "lan_permission_denied");
  approve();
  // A second approval fails too, so repeating it cannot restart the 120 s window.
  EXPECT_EQ(state.approve(connection_id, kAll, clock.now, clock.ms).error(), "lan_permission_denied");
  activate();
  // The empty braces mean all four flags off; the unchanged permissions checked next prove that
  // the refused call wrote nothing.
  EXPECT_EQ(state.set_permission(connection_id, {}, LanRole::Controller, clock.now).error(),
            "lan_permission_denied");
  EXPECT_EQ(state.session->permissions, kAll);
  ASSERT_TRUE(state.set_permission(connection_id, {true, false, false, false}, LanRole::Host, clock.now));
  EXPECT_EQ(state.session->permissions, (LocalPermissions{true, false, false, false}));
  // Another connection id, or one in other letter case, names no session.
  std::string upper = connection_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id that matches no session looks the same as an expired session, hence this error rather
  // than "lan_permission_denied".
  EXPECT_EQ(state.keepalive(upper, clock.now).error(), "lan_session_expired");
  EXPECT_EQ(state.keepalive(kConnection, clock.now).error(), "lan_session_expired");
}

TEST_F(HostFixture, NewShareIsBusyWhileActiveAndReplacesTheSessionAfterItsDeadline) {
  accept();
  approve();
  activate();
  EXPECT_EQ(state.new_share(clock.now).error(), "lan_busy");
  // The busy check runs before anything is written, so the old share survives the refusal.
  EXPECT_EQ(state.share->id, share_id);
  clock.advance(8s);  // no heartbeat: the deadline is reached
  auto next = state.new_share(clock.now);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, share_id);
  // The session was never ended explicitly; new_share removed it because its deadline had passed.
  EXPECT_FALSE(state.session);
  EXPECT_EQ(state.share->expires_at, clock.now + 900s);
}

TEST_F(HostFixture, ShareIdsCompareByteForByteAndExpireAfterNineHundredSeconds) {
  std::string upper = share_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(state.accept_session(upper, kHostLogin, kControllerLogin, clock.now, clock.ms).error(),
            "lan_share_expired");
  // The two sides of the exclusive limit: one second before it the share holds, at the limit
  // itself it does not. The times are passed directly, so the fixture's clock stays put.
  EXPECT_TRUE(state.share_valid(share_id, clock.now + 899s));
  EXPECT_FALSE(state.share_valid(share_id, clock.now + 900s));
  EXPECT_EQ(state.accept_session(share_id, kHostLogin, kControllerLogin, clock.now + 900s, clock.ms).error(),
            "lan_share_expired");
}

TEST_F(HostFixture, AcceptIsBusyWhileASessionIsLiveAndReplacesOneThatIsNot) {
  accept();
  const std::string first = session_id;
  EXPECT_EQ(state.accept_session(share_id, kHostLogin, kControllerLogin, clock.now, clock.ms).error(), "lan_busy");
  // Reaches the pending deadline exactly, while the share has 870 s left, so the same share id
  // admits a second session.
  clock.advance(30s);
  accept();
  EXPECT_NE(session_id, first);
}

TEST_F(HostFixture, EqualLoginIdsAreInvalid) {
  EXPECT_EQ(state.accept_session(share_id, kHostLogin, kHostLogin, clock.now, clock.ms).error(),
            "lan_session_invalid");
  // The login check precedes the store, so not even a pending record is left behind.
  EXPECT_FALSE(state.session);
}

TEST_F(HostFixture, PendingSessionNotApprovedWithinThirtySecondsExpires) {
  accept();
  clock.advance(30s);
  EXPECT_EQ(state.approve(connection_id, kAll, clock.now, clock.ms).error(), "lan_session_expired");
  // Expiry is judged from the times at each call and is not recorded, so the state still reads
  // Pending.
  EXPECT_EQ(state.session->state, LanSessionState::Pending);
}

TEST_F(HostFixture, ApprovedSessionExpiresAfterOneHundredTwentySeconds) {
  accept();
  approve();
  // One second short of the approved deadline; the next step lands on it, where the session stops
  // being live.
  clock.advance(119s);
  EXPECT_TRUE(state.session_live(clock.now));
  clock.advance(1s);
  EXPECT_FALSE(state.session_live(clock.now));
  EXPECT_EQ(state.activate(connection_id, clock.now, clock.ms).error(), "lan_session_expired");
}

TEST_F(HostFixture, HeartbeatsEveryTwoSecondsLastUntilTheHardLimit) {
  accept();
  approve();
  activate();
  const Instant hard = state.session->hard_limit;
  // The strict comparison stops the loop 2 s before the limit, with the last heartbeat at 7198 s.
  // From 7194 s on, now + 8 s would pass the limit, so the assertion inside exercises the cap.
  while (clock.now + 2s < hard) {
    clock.advance(2s);
    ASSERT_TRUE(state.keepalive(connection_id, clock.now));
    ASSERT_LE(state.session->deadline, hard);
  }
  // Jumps to the limit itself, which ends the session however recent the last heartbeat was. Only
  // the monotonic time is set, as neither call below takes milliseconds.
  clock.now = hard;
  EXPECT_EQ(state.keepalive(connection_id, clock.now).error(), "lan_session_expired");
  EXPECT_FALSE(state.session_live(clock.now));
}

TEST_F(HostFixture, EndSessionWithAnotherConnectionIdLeavesItUntouched) {
  accept();
  approve();
  // A well-formed id of no session: the call answers nothing, and state and permissions must stay
  // as approved.
  EXPECT_EQ(state.end_session(kConnection), std::nullopt);
  EXPECT_EQ(state.session->state, LanSessionState::Approved);
  EXPECT_EQ(state.session->permissions, kAll);
}

// The use table of check_permission, phase by phase (all four permissions granted).
TEST_F(HostFixture, CheckPermissionFollowsTheUseTable) {
  // The enumerators index the columns of `allowed`, so their order must match the order of the
  // values in each row.
  enum Phase { pending, approved, active, ended };
  struct Row {
    LanUseKind use;
    bool allowed[4];
  };
  const Row rows[] = {
      {LanUseKind::Session, {false, false, true, false}},
      {LanUseKind::HostLease, {false, true, true, false}},
      {LanUseKind::Input, {false, false, true, false}},
      {LanUseKind::Text, {false, false, true, false}},
      {LanUseKind::Image, {false, false, true, false}},
      {LanUseKind::File, {false, false, true, false}},
  };
  // Captures by reference, so it sees the session id that accept() stores later. A failed ASSERT
  // returns from the lambda only, and the remaining phases still run.
  auto check = [&](Phase phase) {
    for (const Row& r : rows) {
      auto got = state.check_permission(session_id, LanRole::Host, r.use, clock.now);
      ASSERT_EQ(got.ok(), r.allowed[phase]) << "phase " << phase << " use " << static_cast<int>(r.use);
      if (got) {
        // Only an upper bound; the exact answer is checked in the next test.
        EXPECT_LE(*got, clock.now + 8s);
      } else {
        // With the clock still, the time test passes in every phase, even after the end, so each
        // refusal is a denial and not an expiry.
        EXPECT_EQ(got.error(), "lan_permission_denied");
      }
    }
  };
  accept();
  check(pending);
  approve();
  check(approved);
  activate();
  check(active);
  state.end_session();
  check(ended);
}

TEST_F(HostFixture, CheckPermissionNeedsTheGrantedFlagTheRoleAndTheExactId) {
  accept();
  // Grants text alone, so Input and Text under the same session show the flag deciding.
  ASSERT_TRUE(state.approve(connection_id, {false, true, false, false}, clock.now, clock.ms));
  activate();
  EXPECT_EQ(state.check_permission(session_id, LanRole::Host, LanUseKind::Input, clock.now).error(),
            "lan_permission_denied");
  EXPECT_TRUE(state.check_permission(session_id, LanRole::Host, LanUseKind::Text, clock.now));
  // A role other than the record's own is refused in the first test, before any permission is
  // read, and so reads as expired.
  EXPECT_EQ(state.check_permission(session_id, LanRole::Controller, LanUseKind::Text, clock.now).error(),
            "lan_session_expired");
  EXPECT_EQ(state.check_permission(kSession, LanRole::Host, LanUseKind::Text, clock.now).error(),
            "lan_session_expired");
  // The answer is the earliest of now + 8 s and the session's own deadline.
  clock.advance(5s);
  auto until = state.check_permission(session_id, LanRole::Host, LanUseKind::Session, clock.now);
  ASSERT_TRUE(until);
  // Activated at 0 s, the session has its deadline at 8 s. Asked at 5 s, the choice is between 13
  // s and 8 s, which leaves 3 s.
  EXPECT_EQ(*until, clock.now + 3s);
  // Reaches the deadline of 8 s; the earlier query did not prolong it.
  clock.advance(3s);
  EXPECT_EQ(state.check_permission(session_id, LanRole::Host, LanUseKind::Session, clock.now).error(),
            "lan_session_expired");
}

TEST(LanHostStateController, JoinKeepsTheHostsIdsAndOnlyRecordsApproval) {
  FakeClock clock;
  LanHostState state;
  // Upper case is still valid UUID syntax, so it passes the check and shows whether the text is
  // kept as given.
  std::string upper = kSession;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto record = state.join_session(upper, kConnection, kHostLogin, kControllerLogin, clock.now, clock.ms);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->session_id, upper);  // stored as given, not rewritten
  EXPECT_EQ(record->role, LanRole::Controller);
  // The controller's record cannot be approved by the host's call. The refusal leaves it pending,
  // so record_approval can still succeed.
  EXPECT_EQ(state.approve(kConnection, kAll, clock.now, clock.ms).error(), "lan_permission_denied");
  ASSERT_TRUE(state.record_approval(kConnection, kAll, clock.now, clock.ms));
  // Approval opens the lease on the host's record only; on the controller's it stays closed, and
  // activation does not change that below.
  EXPECT_EQ(state.check_permission(upper, LanRole::Controller, LanUseKind::HostLease, clock.now).error(),
            "lan_permission_denied");
  ASSERT_TRUE(state.activate(kConnection, clock.now, clock.ms));
  EXPECT_TRUE(state.check_permission(upper, LanRole::Controller, LanUseKind::Session, clock.now));
  EXPECT_EQ(state.check_permission(upper, LanRole::Controller, LanUseKind::HostLease, clock.now).error(),
            "lan_permission_denied");
}

TEST(LanHostStateController, IdsThatAreNotUuidTextAreInvalidAndChangeNothing) {
  FakeClock clock;
  LanHostState state;
  // Each row spoils a different one of the four ids: no UUID at all, empty text, one digit too
  // many, and an opening brace without its partner.
  const struct {
    std::string session, connection, host, controller;
  } cases[] = {
      {"not-a-uuid", kConnection, kHostLogin, kControllerLogin},
      {kSession, "", kHostLogin, kControllerLogin},
      {kSession, kConnection, kHostLogin + "0", kControllerLogin},
      {kSession, kConnection, kHostLogin, "{" + kControllerLogin},
  };
  for (const auto& c : cases) {
    auto r = state.join_session(c.session, c.connection, c.host, c.controller, clock.now, clock.ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "lan_session_invalid");
    // One state serves all the rows, so a record stored by mistake in one row would be seen at
    // once.
    EXPECT_FALSE(state.session);
  }
  // Other UUID text forms are accepted.
  EXPECT_TRUE(state.join_session("3c2b1a098f7e4d6cb5a4938271605f4e", "{" + kConnection + "}",
                                 "urn:uuid:" + kHostLogin, kControllerLogin, clock.now, clock.ms));
}

TEST(LanHostStateDisplay, DisplayTimesAreCappedAtTwoToTheFiftyThreeMinusOne) {
  // Only 10 ms of room is left, so the result stops at the cap; the second case is far below it
  // and gives the plain sum.
  EXPECT_EQ(add_display_ms(kMaxDisplayMs - 10, 30000), kMaxDisplayMs);
  EXPECT_EQ(add_display_ms(1000, 30000), 31000u);
}

}  // namespace
