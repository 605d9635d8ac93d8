// The LAN snapshot as the front end reads it, the state events and the data event queue.

#include "local_lan/snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "support/lan_fixtures.h"
#include "support/recording_lan_shell.h"
#include "velto/common/json.h"

namespace velto::local_lan {
namespace {

using namespace std::chrono_literals;
using lan_session::Clock;
using nlohmann::json;
using testing::Phase;

// The expected JSON in this file spells this id out by hand, so a change here has to be made in
// those strings too.
constexpr const char* kLogin = "5e0c4b1a-7d2f-4e39-8a61-c2b3d4e5f607";
// The four keys stand in alphabetical order because the comparison is made on text, and
// write_sorted puts them in that order.
const std::string kFalse4 = R"({"file":false,"image":false,"input":false,"text":false})";

// Writes with sorted keys, so two equal values give the same string whatever order their keys were
// inserted in. Expected strings must therefore list their keys sorted at each level.
std::string text(const json& value) { return velto::json::write_sorted(value); }

// The login's expiry without a session follows the wall clock: checked, then pinned.
json pinned(json snapshot) {
  // With a session present the login's expiry is the session's own and can be compared exactly, so
  // only the login without a session needs this treatment.
  if (snapshot["login"].is_object() && snapshot["session"].is_null()) {
    const std::uint64_t expires = snapshot["login"]["expiresAt"];
    // The clock is read again after the snapshot was made, so the expiry may lag behind now plus
    // 15 minutes but not run ahead of it. A snapshot made at T carries T+900000. Checked at T+3,
    // the allowed window is T+895003 to T+900003. The 5000 ms leave room for a slow machine.
    EXPECT_GE(expires, epoch_millis() + 900000 - 5000);
    EXPECT_LE(expires, epoch_millis() + 900000);
    // The moving value gives way to a fixed one, so that the whole snapshot can be compared as a
    // single string.
    snapshot["login"]["expiresAt"] = 1;
  }
  return snapshot;
}

TEST(LanSnapshot, HostWithAShareAndNoSession) {
  LanConnection record;
  record.login_id = kLogin;
  record.name = "Desk";
  record.sharing = true;
  // The secret is given with its length, 8 bytes, so the literal's terminating zero is not part of
  // it. The four flags are positional: input, text, image, file. Here {true, true, false, false}
  // comes out as input and text true in the share object below.
  record.share_settings = LanShareSettings{"4f0d6b3e-9a1c-4e27-8b5d-0c1e2f3a4b5c", "192.168.1.20",
                                           SecretBytes(reinterpret_cast<const std::uint8_t*>("Kq7vX2pL"), 8),
                                           1700000900000, {true, true, false, false}, 43897};
  // The share grants input and text, yet the top-level permissions are all false: those belong to
  // a session, and there is none. The share's own grants appear only inside "share".
  const std::string expected =
      R"({"connectionId":null,"error":null,"leaseMs":0,"login":{"consent":true,"desktopReady":true,)"
      R"("deviceId":"5e0c4b1a-7d2f-4e39-8a61-c2b3d4e5f607","epoch":0,"expiresAt":1,)"
      R"("id":"5e0c4b1a-7d2f-4e39-8a61-c2b3d4e5f607","identityId":null,"kind":"guest","name":"Desk","ownerId":null},)"
      R"("operationId":null,"peerName":null,"peers":[],"permissions":)" + kFalse4 +
      R"(,"phase":"sharing","requestCode":null,"requestListener":null,"revision":0,"role":"host","session":null,)"
      R"("share":{"address":"192.168.1.20","expiresAt":1700000900000,"id":"4f0d6b3e-9a1c-4e27-8b5d-0c1e2f3a4b5c",)"
      R"("password":"Kq7vX2pL","permissions":{"file":false,"image":false,"input":true,"text":true},"port":43897}})";
  EXPECT_EQ(text(pinned(snapshot(record))), expected);
}

// A login id alone does not make a login. Without a share, a link or a session the record reads as
// idle, and both login and role are null rather than left out.
TEST(LanSnapshot, IdleRecordHasNoLoginAndNoRole) {
  LanConnection record;
  record.login_id = kLogin;
  const json s = snapshot(record);
  EXPECT_TRUE(s["login"].is_null());
  EXPECT_TRUE(s["role"].is_null());
  EXPECT_EQ(s["phase"], "idle");
}

TEST(LanSnapshot, ControllerInAnApprovedSessionWithoutPeerName) {
  LanConnection record;
  record.login_id = kLogin;
  record.name = "Laptop";
  record.sharing = true;
  record.local_address = "10.1.2.2:51000";
  // An approved session is not active yet. It reads as phase "preparing" at the top level, while
  // the session object itself still says "pending".
  const auto ids = testing::open_session(record, Phase::approved, {true, false, true, false}, LanRole::Controller);
  // Taken after the session was opened, so a little of its 120 s may already be used up. That is
  // why the lease is checked against a range and not an exact number.
  const Instant now = Clock::now();
  const json s = snapshot(record, now);
  EXPECT_EQ(s["role"], "controller");
  EXPECT_EQ(s["phase"], "preparing");
  EXPECT_LE(s["leaseMs"].get<std::uint64_t>(), 120000u);
  EXPECT_GT(s["leaseMs"].get<std::uint64_t>(), 110000u);
  // On a controller this record fills the controller's side and the peer fills the host's side. A
  // peer name that is not known gives an empty "name" and a null "ip" inside the session.
  const std::string expected_session =
      R"({"clipboardAllowed":false,"controllerDevice":{"id":"5e0c4b1a-7d2f-4e39-8a61-c2b3d4e5f607",)"
      R"("ip":"10.1.2.2:51000","name":"Laptop"},"controllerLoginId":"5e0c4b1a-7d2f-4e39-8a61-c2b3d4e5f607",)"
      R"("createdAt":1700000000000,"expiresAt":)" + std::to_string(record.host_state.session->expires_at_ms) +
      R"(,"fileAllowed":false,"hostAccessMode":"interactive","hostDevice":{"id":")" + std::string(testing::kPeerLogin) +
      R"(","ip":null,"name":""},"hostLoginId":")" + testing::kPeerLogin + R"(","id":")" + ids.session_id +
      R"(","imageAllowed":true,"inputAllowed":true,"lanAccess":"password","mode":"lan","reason":null,"state":"pending"})";
  EXPECT_EQ(text(s["session"]), expected_session);
  EXPECT_EQ(s["login"]["consent"], false);
  // With a session the login expires together with it, so this value needs no pinning.
  EXPECT_EQ(s["login"]["expiresAt"], record.host_state.session->expires_at_ms);
  EXPECT_EQ(text(s["permissions"]), R"({"file":false,"image":true,"input":true,"text":false})");
}

TEST(LanSnapshot, LeaseCountsToTheNearerLimit) {
  LanConnection record;
  (void)testing::open_session(record, Phase::active);
  const Instant now = Clock::now();
  record.host_state.session->deadline = now + 8s;
  // The hard limit is the nearer one here. 3 s + 250 ms + 999 us gives 3250, since the part below
  // a millisecond is cut off and not rounded up.
  record.host_state.session->hard_limit = now + 3s + 250ms + 999us;
  EXPECT_EQ(lease_ms(record, now), 3250u);
  record.host_state.session->hard_limit = now + 1h;
  record.host_state.session->deadline = now + 20s;  // capped at 8 s while active
  EXPECT_EQ(lease_ms(record, now), 8000u);
  // A deadline already past gives 0. The result is unsigned, so a plain subtraction would wrap to
  // a huge lease.
  record.host_state.session->deadline = now - 1s;
  EXPECT_EQ(lease_ms(record, now), 0u);
  // Once the session has ended, the 5 s still left on its deadline count for nothing.
  record.host_state.session->state = LanSessionState::Ended;
  record.host_state.session->deadline = now + 5s;
  EXPECT_EQ(lease_ms(record, now), 0u);
}

TEST(LanSnapshot, EndedSessionReadsEndedWithItsReason) {
  LanConnection record;
  (void)testing::open_session(record, Phase::ended);
  // The reason is kept on the record, not in the session, and the snapshot shows it in two places:
  // the session's "reason" and the top-level "error".
  record.end_reason = "lan_connection_timeout";
  const json s = snapshot(record);
  EXPECT_EQ(s["phase"], "ended");
  EXPECT_EQ(s["session"]["state"], "ended");
  EXPECT_EQ(s["session"]["reason"], "lan_connection_timeout");
  EXPECT_EQ(s["error"], "lan_connection_timeout");
}

TEST(LanSnapshot, PeerRecordEmitsLanPeerStateWithoutShareOrPeers) {
  auto primary = std::make_shared<ConnectionCell>();
  testing::RecordingLanShell shell;
  auto guard = primary->lock();
  LanConnection& p = **guard;
  p.login_id = kLogin;
  p.sharing = true;
  p.share_settings = LanShareSettings{"4f0d6b3e-9a1c-4e27-8b5d-0c1e2f3a4b5c", "10.0.0.1", SecretBytes(), 1, {}, 1};
  auto peer = testing::add_peer(p, primary, "peer-1", Phase::active);
  {
    // This guard has its own scope because the primary's snapshot locks its peers itself. It must
    // be gone before the primary is emitted below.
    auto peer_guard = peer->lock();
    (**peer_guard).share_settings = p.share_settings;
    emit_state(shell, **peer_guard);
    // The revision goes up before the payload is built: the record and the first event both show
    // 1.
    EXPECT_EQ((**peer_guard).revision.load(), 1u);
  }
  emit_state(shell, p);
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "lan-peer-state");
  // The peer was given share settings above, so the null shows that a peer record leaves them out
  // on purpose.
  EXPECT_TRUE(events[0].second["share"].is_null());
  EXPECT_EQ(events[0].second["peers"], json::array());
  EXPECT_EQ(events[0].second["revision"], 1);
  EXPECT_EQ(events[1].first, "lan-state");
  ASSERT_EQ(events[1].second["peers"].size(), 1u);
  EXPECT_EQ(events[1].second["peers"][0]["phase"], "active");
  EXPECT_FALSE(events[1].second["share"].is_null());
}

TEST(LanSnapshot, PoisonedPeerIsLeftOut) {
  auto primary = std::make_shared<ConnectionCell>();
  auto guard = primary->lock();
  auto peer = testing::add_peer(**guard, primary, "peer-1", Phase::active);
  try {
    // The guard is destroyed while the exception unwinds, which is what poisons the peer's lock.
    // The snapshot then skips that peer instead of failing as a whole.
    auto g = peer->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(snapshot(**guard)["peers"], json::array());
}

TEST(LanChannelQueue, SeventeenthEventIsRefusedAndTheQueueUnchanged) {
  LanConnection record;
  // Without an open session there is no queue to fill, and the call says so with its own code
  // rather than "lan_queue_full".
  EXPECT_EQ(queue_channel_event(record, json::object()).error(), "lan_session_expired");
  const auto ids = testing::open_session(record, Phase::active);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(queue_channel_event(record, json{{"n", i}}));
  // Both values are read after the 16th event. The refused 17th must leave them as they are: no
  // bytes charged and no waiting reader woken.
  const std::uint64_t bytes = record.link->event_bytes;
  const std::uint64_t wakes = record.link->notifier->version();
  EXPECT_EQ(queue_channel_event(record, json{{"n", 16}}).error(), "lan_queue_full");
  EXPECT_EQ(record.link->events.size(), 16u);
  EXPECT_EQ(record.link->event_bytes, bytes);
  EXPECT_EQ(record.link->notifier->version(), wakes);
  // The payload travels as a string inside the event, hence the escaped quotes around n.
  EXPECT_EQ(text(record.link->events.front()),
            R"({"connectionId":")" + ids.connection_id + R"(","kind":"data","sessionId":")" + ids.session_id +
                R"(","wire":"{\"n\":0}"})");
}

TEST(LanChannelQueue, ByteBudgetIsFourMebibytes) {
  LanConnection record;
  (void)testing::open_session(record, Phase::active);
  // Measures what an event with n letters costs, using a separate record. The ids are copied over
  // so that the wrapping has exactly the same length as in the record under test.
  const auto size_of = [&](std::size_t n) {
    LanConnection probe;
    (void)testing::open_session(probe, Phase::active);
    probe.link->connection_id = record.link->connection_id;
    probe.link->session_id = record.link->session_id;
    EXPECT_TRUE(queue_channel_event(probe, json(std::string(n, 'a'))));
    return probe.link->event_bytes;
  };
  const std::uint64_t overhead = size_of(0);
  ASSERT_TRUE(queue_channel_event(record, json(std::string(3000000, 'a'))));
  // Each letter costs one byte because 'a' needs no escaping, so an event of left - overhead
  // letters costs exactly the bytes that are left. One letter more is refused, and the exact fit
  // brings the total to 4194304: the limit itself is still allowed.
  const std::uint64_t left = 4194304 - record.link->event_bytes;
  EXPECT_EQ(queue_channel_event(record, json(std::string(left - overhead + 1, 'a'))).error(), "lan_queue_full");
  EXPECT_EQ(record.link->events.size(), 1u);
  ASSERT_TRUE(queue_channel_event(record, json(std::string(left - overhead, 'a'))));
  EXPECT_EQ(record.link->event_bytes, 4194304u);
}

TEST(LanClock, EpochMillis) {
  // Times before the epoch give 0, and 999999 ns is still short of one millisecond.
  EXPECT_EQ(epoch_millis_of({-1, 0}), 0u);
  EXPECT_EQ(epoch_millis_of({0, 999999}), 0u);
  EXPECT_EQ(epoch_millis_of({1700000000, 123456789}), 1700000000123u);
  // 9007199254740 s and 991 ms make 9007199254740991, or 2^53 - 1, the largest value up to which a
  // double holds every integer exactly. One more second, even less 991 ms, is already above it and
  // stays at that cap.
  EXPECT_EQ(epoch_millis_of({9007199254740, 991000000}), 9007199254740991u);
  EXPECT_EQ(epoch_millis_of({9007199254741, 0}), 9007199254740991u);
  // With a 64-bit time_t the seconds times 1000 would not fit in 64 bits, so the cap has to hold
  // without that product overflowing first.
  EXPECT_EQ(epoch_millis_of({std::numeric_limits<time_t>::max(), 999999999}), 9007199254740991u);
}

}  // namespace
}  // namespace velto::local_lan
