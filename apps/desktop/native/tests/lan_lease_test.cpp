// The lease checks other subsystems make for LAN sessions, on their own and wired into
// the real host input state the way the application wires them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host_input/session_commands.h"
#include "host_input/state.h"
#include "local_lan/connection.h"
#include "local_lan/host_session.h"
#include "local_lan/lease.h"
#include "support/host_input_fakes.h"
#include "support/lan_fixtures.h"
#include "velto/common/runtime.h"

namespace velto::local_lan {
namespace {

using namespace std::chrono_literals;
using testing::Phase;

const std::string kUnknown = "7e57ab1e-0000-4000-8000-000000000000";

Instant now() { return lan_session::Clock::now(); }

// The one LAN state of this program: the lease checks reach the first one made.
LocalLanState& lan() {
  static LocalLanState* state = new LocalLanState();
  return *state;
}

// Puts a fresh session in `phase` on the primary (or a new host peer) and forgets the
// earlier ones, so each test starts from its own session.
testing::SessionIds fresh_session(Phase phase, LocalPermissions permissions = {true, true, true, true},
                                  LanRole role = LanRole::Host) {
  auto guard = lan().primary()->lock();
  LanConnection& p = **guard;
  p.peers.clear();
  p.host_state = LanHostState{};
  p.link.reset();
  return testing::open_session(p, phase, permissions, role);
}

// Must stay the first test: nothing has made a LocalLanState before it.
TEST(LanLeaseCheck, UnknownIdsAnswerTheCallersDeadlineBeforeAndAfterLanModeStarts) {
  const Instant asked = now() + 35s;
  ASSERT_EQ(published_primary(), nullptr);
  for (std::string_view role : {"host", "controller", "Host", ""}) {
    auto before = check_session_use(kUnknown, role, LanUseKind::Input, asked);
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, asked);
  }
  auto lease_before = host_lease_deadline(kUnknown);
  ASSERT_TRUE(lease_before);
  EXPECT_FALSE(*lease_before);

  (void)lan();
  ASSERT_EQ(published_primary(), lan().primary());
  // A later state does not replace the published one.
  LocalLanState second;
  EXPECT_EQ(published_primary(), lan().primary());
  for (std::string_view role : {"host", "controller", "Host", ""}) {
    auto after = check_session_use(kUnknown, role, LanUseKind::File, asked);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, asked);
  }
  auto lease_after = host_lease_deadline(kUnknown);
  ASSERT_TRUE(lease_after);
  EXPECT_FALSE(*lease_after);
}

// The outcome table by session state, for the host's and the controller's session.
TEST(LanLeaseCheck, OutcomeFollowsSessionStateRoleAndUse) {
  enum Col { pending, approved, active, ended };
  struct Row {
    LanRole side;
    LanUseKind use;
    bool allowed[4];
  };
  const Row rows[] = {
      {LanRole::Host, LanUseKind::Session, {false, false, true, false}},
      {LanRole::Host, LanUseKind::HostLease, {false, true, true, false}},
      {LanRole::Host, LanUseKind::Input, {false, false, true, false}},
      {LanRole::Host, LanUseKind::Text, {false, false, true, false}},
      {LanRole::Host, LanUseKind::Image, {false, false, true, false}},
      {LanRole::Host, LanUseKind::File, {false, false, true, false}},
      {LanRole::Controller, LanUseKind::Session, {false, false, true, false}},
      {LanRole::Controller, LanUseKind::HostLease, {false, false, false, false}},
      {LanRole::Controller, LanUseKind::File, {false, false, true, false}},
  };
  for (const Row& row : rows) {
    for (Col col : {pending, approved, active, ended}) {
      auto ids = fresh_session(static_cast<Phase>(col), {true, true, true, true}, row.side);
      const Instant asked = now() + 35s;
      auto got = check_session_use(ids.session_id, row.side == LanRole::Host ? "host" : "controller", row.use, asked);
      ASSERT_EQ(got.ok(), row.allowed[col]) << "use " << static_cast<int>(row.use) << " phase " << col;
      if (got) {
        EXPECT_LE(*got, now() + 8s);
      } else {
        EXPECT_EQ(got.error(), "lan_permission_denied");
      }
    }
  }
}

TEST(LanLeaseCheck, AMissingPermissionTheOtherRoleAndACapitalisedRoleAreRefused) {
  auto ids = fresh_session(Phase::active, {false, true, false, true});
  const Instant asked = now() + 35s;
  EXPECT_EQ(check_session_use(ids.session_id, "host", LanUseKind::Input, asked).error(), "lan_permission_denied");
  EXPECT_EQ(check_session_use(ids.session_id, "host", LanUseKind::Image, asked).error(), "lan_permission_denied");
  EXPECT_TRUE(check_session_use(ids.session_id, "host", LanUseKind::Text, asked));
  EXPECT_EQ(check_session_use(ids.session_id, "controller", LanUseKind::Text, asked).error(), "lan_session_expired");
  EXPECT_EQ(check_session_use(ids.session_id, "Host", LanUseKind::Text, asked).error(), "lan_permission_denied");
  EXPECT_EQ(check_session_use(ids.session_id, "", LanUseKind::Text, asked).error(), "lan_permission_denied");
  // The caller's earlier deadline wins.
  const Instant soon = now() + 1s;
  EXPECT_EQ(*check_session_use(ids.session_id, "host", LanUseKind::Text, soon), soon);
}

TEST(LanLeaseCheck, FindsASessionOnAHostPeerAndAPoisonedPeerAnswersNativeUnavailable) {
  (void)fresh_session(Phase::ended);
  SharedConnection peer;
  std::string id;
  {
    auto guard = lan().primary()->lock();
    peer = testing::add_peer(**guard, lan().primary(), "peer", Phase::active, {true, false, false, false});
    id = (*peer->lock())->host_state.session->session_id;
  }
  EXPECT_TRUE(check_session_use(id, "host", LanUseKind::Input, now() + 35s));
  EXPECT_EQ(check_session_use(id, "host", LanUseKind::File, now() + 35s).error(), "lan_permission_denied");
  auto lease = host_lease_deadline(id);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(*lease);
  EXPECT_LE(**lease, now() + 8s);

  peer->poison_for_test();
  EXPECT_EQ(check_session_use(id, "host", LanUseKind::Input, now() + 35s).error(), "lan_native_unavailable");
  EXPECT_EQ(host_lease_deadline(id).error(), "lan_native_unavailable");
  (*lan().primary()->lock())->peers.clear();
}

// ---- wired into host input -------------------------------------------------------------

struct WiredFixture : ::testing::Test {
  host_input::testing::Fakes fakes;
  std::unique_ptr<host_input::HostInputState> input;

  void SetUp() override {
    (void)lan();
    auto options = fakes.options();
    // LAN sessions live on the steady clock; host input measures its leases on it too.
    options.clock = host_input::steady_clock();
    options.lan_check = host_input_lan_check();
    input = std::make_unique<host_input::HostInputState>(std::move(options));
  }
  host_input::Duration capture_lease_left(const std::string& id) {
    auto leases = input->capture_leases->lock();
    return host_input::lease_remaining(*(*leases)->at(id).lease);
  }
};

TEST_F(WiredFixture, AnInputLeaseAskedForThirtyFiveSecondsIsCutToEight) {
  auto ids = fresh_session(Phase::active);
  fakes.starts->add({.name = "A"});
  // The command's road: set_host_input_session with a 35 s lease.
  Runtime runtime;
  ASSERT_TRUE(runtime.block_on(
      host_input::apply_input_session(runtime, "main", *input, ids.session_id, "host", true, true, 35000)));
  {
    auto sessions = input->sessions.lock();
    auto left = host_input::lease_remaining(*(*sessions)->at(ids.session_id).lease);
    EXPECT_GT(left, 0s);
    EXPECT_LE(left, 8s);
  }
  // The capture lease too; an id that is no LAN session keeps what it asked for.
  ASSERT_TRUE(host_input::apply_capture_session("main", *input, ids.session_id, true, 35000));
  EXPECT_LE(capture_lease_left(ids.session_id), 8s);
  ASSERT_TRUE(host_input::apply_capture_session("main", *input, kUnknown, true, 35000));
  EXPECT_GT(capture_lease_left(kUnknown), 8s);
}

TEST_F(WiredFixture, TheRoleHostCapitalisedIsRefused) {
  auto ids = fresh_session(Phase::active);
  Runtime runtime;
  Status started =
      runtime.block_on(host_input::apply_input_session(runtime, "main", *input, ids.session_id, "Host", true, true, 35000));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "lan_permission_denied");
}

TEST_F(WiredFixture, AnApprovedSessionHasAHostLeaseButNoInput) {
  auto ids = fresh_session(Phase::approved);
  ASSERT_TRUE(host_input::apply_capture_session("main", *input, ids.session_id, true, 35000));
  EXPECT_LE(capture_lease_left(ids.session_id), 8s);
  EXPECT_TRUE(host_session_deadline(*input, ids.session_id));
  const auto began = input->clock().now();
  EXPECT_EQ(host_input::start_or_renew_input_session(*input, ids.session_id, "host", true, true, began + 35s, began)
                .error(),
            "lan_permission_denied");
}

TEST_F(WiredFixture, AnEndedSettledSessionIsExpiredEvenWithAHostInputLease) {
  std::string id;
  {
    auto guard = lan().primary()->lock();
    LanConnection& p = **guard;
    p.peers.clear();
    p.host_state = LanHostState{};
    auto peer = testing::add_peer(p, lan().primary(), "peer", Phase::active);
    id = (*peer->lock())->host_state.session->session_id;
  }
  ASSERT_TRUE(host_input::apply_capture_session("main", *input, id, true, 35000));
  {
    // The driver ended; its record is settled into the primary.
    auto guard = lan().primary()->lock();
    LanConnection& p = **guard;
    auto peer = p.peers.at("peer");
    std::unordered_set<Uuid> issued;
    {
      auto peer_guard = peer->lock();
      (void)(*peer_guard)->host_state.end_session();
      issued = (*peer_guard)->issued_sessions;
    }
    LocalLanState::remember_sessions(p, peer, issued, "lan_user_closed");
  }
  EXPECT_EQ(check_session_use(id, "host", LanUseKind::File, now() + 35s).error(), "lan_session_expired");
  EXPECT_EQ(check_session_use(testing::upper(id), "host", LanUseKind::File, now() + 35s).error(),
            "lan_session_expired");
  // The capture lease of the same id does not make it a host session again.
  EXPECT_EQ(host_session_deadline(*input, id).error(), "lan_session_expired");
  EXPECT_EQ(host_input::apply_capture_session("main", *input, id, true, 35000).error(), "lan_session_expired");
  // An id that is no LAN session still depends on host input alone.
  EXPECT_EQ(host_session_deadline(*input, kUnknown).error(), "input_session_expired");
  ASSERT_TRUE(host_input::apply_capture_session("main", *input, kUnknown, true, 35000));
  EXPECT_TRUE(host_session_deadline(*input, kUnknown));
}

}  // namespace
}  // namespace velto::local_lan
