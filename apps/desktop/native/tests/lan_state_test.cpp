// LAN mode's state: the code list of LAN errors, finding a connection, the stops before
// an update and at shutdown, the share and request endings, and the release of a
// session's resources in the other subsystems.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/screen_capture.h"
#include "controller_keyboard.h"
#include "host_input/state.h"
#include "local_lan/connection.h"
#include "local_lan/lan_error.h"
#include "local_lan/lan_shell.h"
#include "session_topology.h"
#include "state.h"
#include "support/lan_fixtures.h"

namespace velto::local_lan {
namespace {

using namespace std::chrono_literals;
using testing::add_peer;
using testing::open_session;
using testing::Phase;
using testing::upper;
using testing::without_hyphens;

// Unwraps the result and then the guard. The lock must have succeeded, which is not checked here,
// and the reference is good only as long as the guard lives.
LanConnection& locked(Result<PoisonMutex<LanConnection>::Guard, LockError>& guard) { return **guard; }

TEST(LanErrorCode, KeepsListedCodesAndTurnsEverythingElseIntoPairingFailed) {
  // Each text goes through two mappings: code() for what a peer may send or a stop may pass, and
  // end_reason() for what is stored and logged. They differ only for the two reasons that are no
  // failure.
  const struct {
    std::string text;
    std::string code;
    std::string end_reason;
  } cases[] = {
      {"lan_busy", "lan_busy", "lan_busy"},
      {"lan_authentication_failed", "lan_authentication_failed", "lan_authentication_failed"},
      {"connection_cycle", "connection_cycle", "connection_cycle"},
      {"self_connection", "self_connection", "self_connection"},
      {"peer_verification_required", "peer_verification_required", "peer_verification_required"},
      {"host_busy", "host_busy", "host_busy"},
      // Exact comparison: other case, extra characters and prefixes are not in the list.
      {"LAN_BUSY", "lan_pairing_failed", "lan_pairing_failed"},
      {"lan_busy ", "lan_pairing_failed", "lan_pairing_failed"},
      {"lan_bus", "lan_pairing_failed", "lan_pairing_failed"},
      {"", "lan_pairing_failed", "lan_pairing_failed"},
      {"lan_device_name_invalid", "lan_pairing_failed", "lan_pairing_failed"},
      {"lan_address_invalid", "lan_pairing_failed", "lan_pairing_failed"},
      {std::string("lan_busy\0", 9), "lan_pairing_failed", "lan_pairing_failed"},
      // The two end reasons that are no failure stay as they are in end reasons and
      // logs, but are no code a peer may send or a stop may pass.
      {"lan_user_closed", "lan_pairing_failed", "lan_user_closed"},
      {"lan_connection_rejected", "lan_pairing_failed", "lan_connection_rejected"},
      {"LAN_USER_CLOSED", "lan_pairing_failed", "lan_pairing_failed"},
  };
  // The input is added to the failure message, as all rows share these two checks.
  for (const auto& c : cases) {
    EXPECT_EQ(LanError::code(c.text), c.code) << c.text;
    EXPECT_EQ(LanError::end_reason(c.text), c.end_reason) << c.text;
  }
}

TEST(LocalLanStateNew, MakesAVersionFourLoginIdAndAnEmptyPrimary) {
  LocalLanState state;
  auto guard = state.primary()->lock();
  ASSERT_TRUE(guard);
  const LanConnection& p = **guard;
  auto id = Uuid::parse(p.login_id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 4);
  // Parsing and writing the id back must give the same text, so the stored id is already in the
  // canonical form. Comparisons of ids as plain text depend on that.
  EXPECT_EQ(id->to_string(), p.login_id);
  EXPECT_TRUE(p.name.empty());
  EXPECT_FALSE(p.host_state.share || p.host_state.session || p.link || p.share_settings);
  EXPECT_TRUE(p.peers.empty());
  EXPECT_EQ(p.generation, 0u);
  EXPECT_FALSE(p.busy || p.sharing || p.request_mode);
  // Two states must not share a primary cell, or one state's lock and sessions would show up in
  // the other.
  EXPECT_NE(LocalLanState().primary(), state.primary());
}

// A primary with two peers, one active and one pending. The searched ids belong to the second
// peer, so a search that simply answers with some peer does not pass.
struct FindFixture : ::testing::Test {
  LocalLanState state;
  SharedConnection first;
  SharedConnection second;
  testing::SessionIds second_ids;

  void SetUp() override {
    auto guard = state.primary()->lock();
    LanConnection& p = locked(guard);
    first = add_peer(p, state.primary(), "a", Phase::active);
    second = add_peer(p, state.primary(), "b", Phase::pending);
    // The peer is locked while the primary is still held: first the primary, then the peer. Both
    // guards end with SetUp, which matters because find_connection takes these locks itself.
    auto peer = second->lock();
    (*peer)->operation_id = "9d1f0c4e-2b3a-4c5d-8e6f-7a8b9c0d1e2f";
    // The ids are copied out, so the tests can use them without holding the peer's lock.
    second_ids = {(*peer)->host_state.session->session_id, (*peer)->host_state.session->connection_id};
  }
};

// The three kinds of id share one lookup. A session that is still pending is found just like an
// active one.
TEST_F(FindFixture, FindsAPeerBySessionConnectionOrOperationId) {
  for (const std::string& id : {second_ids.session_id, second_ids.connection_id,
                                std::string("9d1f0c4e-2b3a-4c5d-8e6f-7a8b9c0d1e2f")}) {
    auto found = state.find_connection(id);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(*found, second) << id;
  }
  // Found again after the first search let every lock go.
  auto again = state.find_connection(second_ids.session_id);
  ASSERT_TRUE(again);
  // A guard left over from the search would keep this lock from being taken, so taking it shows
  // that the returned cell came back unlocked.
  EXPECT_TRUE((*again)->lock());
}

TEST_F(FindFixture, AnIdThatMatchesNothingGivesThePrimary) {
  // The upper-case form of an existing session id is among the misses: this search compares text,
  // unlike knows_session with the ids a record has issued.
  for (const std::string& id : {std::string("7e57ab1e-0000-4000-8000-000000000000"), upper(second_ids.session_id),
                                std::string("")}) {
    auto found = state.find_connection(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, state.primary()) << id;
    // Handed back unlocked: the caller may lock the primary at once.
    EXPECT_TRUE((*found)->lock());
  }
  // With no peers at all the answer is still a connection, the primary, and not an error.
  LocalLanState empty;
  auto found = empty.find_connection("anything");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, empty.primary());
}

TEST_F(FindFixture, PoisonedLocksAnswerNativeUnavailable) {
  // A peer's ids can be read only under its lock. If that lock is poisoned, "not found" would be a
  // guess, so the search gives an error instead of falling back to the primary.
  first->poison_for_test();
  second->poison_for_test();
  auto found = state.find_connection(second_ids.session_id);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "lan_native_unavailable");
  EXPECT_TRUE(state.primary()->lock());  // released on the way out

  // The same answer when the primary itself cannot be locked and the peers cannot even be listed.
  LocalLanState broken;
  broken.primary()->poison_for_test();
  EXPECT_EQ(broken.find_connection("x").error(), "lan_native_unavailable");
}

TEST(KnowsSession, CurrentIdByteForByteIssuedIdsInAnyUuidForm) {
  LanConnection record;
  // Opening a second session on the same record replaces the current one. The first id is then
  // known only through the record's list of issued sessions.
  auto old_ids = open_session(record, Phase::ended);
  auto ids = open_session(record, Phase::active);
  EXPECT_TRUE(LocalLanState::knows_session(record, ids.session_id));
  // Issued ids are kept as parsed UUIDs, so upper case, missing hyphens and surrounding braces all
  // lead to the same entry.
  EXPECT_TRUE(LocalLanState::knows_session(record, upper(old_ids.session_id)));
  EXPECT_TRUE(LocalLanState::knows_session(record, without_hyphens(old_ids.session_id)));
  EXPECT_TRUE(LocalLanState::knows_session(record, "{" + old_ids.session_id + "}"));
  EXPECT_FALSE(LocalLanState::knows_session(record, "7e57ab1e-0000-4000-8000-000000000000"));
  // Text that does not parse as a UUID and is not the current id is simply unknown, not an error.
  EXPECT_FALSE(LocalLanState::knows_session(record, "not a uuid"));

  // The current session's id is compared as text: a record that did not issue it (a
  // controller's joined session) knows it only as written.
  LanConnection joined;
  auto joined_ids = open_session(joined, Phase::active, {}, LanRole::Controller);
  // With the issued list emptied, only the text comparison with the current session is left, and
  // the upper-case form no longer matches.
  joined.issued_sessions.clear();
  EXPECT_TRUE(LocalLanState::knows_session(joined, joined_ids.session_id));
  EXPECT_FALSE(LocalLanState::knows_session(joined, upper(joined_ids.session_id)));
}

// A primary that offers a share and listens for requests, with both stop signals observed from
// outside. The tests change the state and then ask the receivers whether the listeners were told
// to stop.
struct StopFixture : ::testing::Test {
  LocalLanState state;
  // The receivers live in the fixture because the senders sit in the record and are dropped by the
  // stop. They must still be readable after that.
  std::optional<StopReceiver> share_stop;
  std::optional<StopReceiver> request_stop;

  void SetUp() override {
    auto guard = state.primary()->lock();
    LanConnection& p = locked(guard);
    ASSERT_TRUE(p.host_state.new_share(lan_session::Clock::now()));
    p.share_settings.emplace();
    p.share_settings->id = p.host_state.share->id;
    // The settings carry the id of the share just made, so the record holds the two halves of one
    // and the same share.
    p.sharing = true;
    // A value other than 0, so that "raised by one" gives 8 and can be told apart from a reset or
    // from a value that was left alone.
    p.generation = 7;
    p.share_listener_stop.emplace();
    share_stop = p.share_listener_stop->subscribe();
    p.request_listener.emplace();
    request_stop = p.request_listener->stop.subscribe();
  }
};

TEST_F(StopFixture, StopForUpdateIsBusyWhileAnythingIsInProgress) {
  const struct {
    const char* name;
    // Plain function pointers are enough because the lambdas capture nothing. The second argument
    // is there for the peer case, since add_peer needs the cell of the primary as well as the
    // locked record.
    void (*arrange)(LanConnection&, const SharedConnection&);
  } cases[] = {
      {"busy", [](LanConnection& p, const SharedConnection&) { p.busy = true; }},
      {"link", [](LanConnection& p, const SharedConnection&) { p.link.emplace(); }},
      {"peer", [](LanConnection& p, const SharedConnection& cell) { (void)add_peer(p, cell, "k", Phase::pending); }},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so only one cause is present at a time and each has to be
    // enough on its own. A peer still pending counts as much as a link.
    LocalLanState local;
    {
      // The guard ends with this block, because stop_for_update locks the primary itself.
      auto guard = local.primary()->lock();
      c.arrange(locked(guard), local.primary());
      // The generation and the stop sender are set only to show that a refusal comes before any
      // change: 3 stays 3 and the sender is still there.
      locked(guard).generation = 3;
      locked(guard).share_listener_stop.emplace();
    }
    auto stopped = local.stop_for_update();
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_EQ(stopped.error(), "update_busy");
    auto guard = local.primary()->lock();
    EXPECT_EQ(locked(guard).generation, 3u) << c.name;
    EXPECT_TRUE(locked(guard).share_listener_stop) << c.name;
  }
  // A state that cannot be read is treated as in use, so a poisoned lock holds the update back
  // with the same code.
  LocalLanState broken;
  broken.primary()->poison_for_test();
  EXPECT_EQ(broken.stop_for_update().error(), "update_busy");
}

TEST_F(StopFixture, StopForUpdateStopsBothListenersAndRaisesTheGenerationByOne) {
  ASSERT_TRUE(state.stop_for_update());
  EXPECT_TRUE(share_stop->stopped());
  EXPECT_TRUE(request_stop->stopped());
  auto guard = state.primary()->lock();
  const LanConnection& p = locked(guard);
  // 7 becomes 8. The new generation is how work started under the old one can tell that it is out
  // of date.
  EXPECT_EQ(p.generation, 8u);
  EXPECT_FALSE(p.share_listener_stop || p.request_listener || p.host_state.share || p.share_settings);
  EXPECT_FALSE(p.sharing);
}

TEST_F(StopFixture, ShutdownEndsTheSessionThePeersAndTheShare) {
  testing::SessionIds ids;
  SharedConnection peer;
  std::optional<StopReceiver> reader;
  {
    auto guard = state.primary()->lock();
    LanConnection& p = locked(guard);
    // Only the host state's share goes; the share settings stay, so the shutdown still has
    // something of the share to clear next to the session.
    p.host_state.share.reset();
    ids = open_session(p, Phase::active);
    // Subscribed while the link exists. The shutdown drops the link and its sender with it, so the
    // check afterwards needs a receiver of its own.
    reader = p.link->reader_stop.subscribe();
    peer = add_peer(p, state.primary(), "peer", Phase::active);
  }
  // Called with no guard held, since shutdown takes the primary's lock itself.
  state.shutdown();
  EXPECT_TRUE(share_stop->stopped());
  EXPECT_TRUE(request_stop->stopped());
  EXPECT_TRUE(reader->stopped());
  {
    auto guard = state.primary()->lock();
    LanConnection& p = locked(guard);
    // The session object stays in place, marked as ended and without permissions, so later reads
    // see an ended session and not an empty record.
    ASSERT_TRUE(p.host_state.session);
    EXPECT_EQ(p.host_state.session->state, LanSessionState::Ended);
    EXPECT_EQ(p.host_state.session->permissions, LocalPermissions{});
    EXPECT_FALSE(p.link || p.host_state.share || p.share_settings || p.sharing);
    EXPECT_TRUE(p.peers.empty());
    // Unlike the stop for an update, the shutdown leaves the generation at 7. Drivers learn of the
    // end from the session and the stop signals instead.
    EXPECT_EQ(p.generation, 7u);
    // A driver's next heartbeat finds the session gone.
    EXPECT_EQ(p.host_state.keepalive(ids.connection_id, lan_session::Clock::now()).error(), "lan_session_expired");
  }
  // The peer is gone from the primary's list, but this shared pointer keeps its cell alive, so its
  // final state can still be looked at.
  auto peer_guard = peer->lock();
  EXPECT_EQ((*peer_guard)->host_state.session->state, LanSessionState::Ended);
  EXPECT_FALSE((*peer_guard)->link);
}

TEST_F(StopFixture, ShutdownUnderAPoisonedLockDoesNothing) {
  // With the primary unreadable, shutdown returns without throwing and without signalling the
  // listeners.
  state.primary()->poison_for_test();
  state.shutdown();
  EXPECT_FALSE(share_stop->stopped());
}

TEST(EndPeerRequests, EndsEveryPeerAndAnswersTheirSessionIds) {
  LocalLanState state;
  auto guard = state.primary()->lock();
  LanConnection& p = locked(guard);
  auto a = add_peer(p, state.primary(), "a", Phase::active);
  auto b = add_peer(p, state.primary(), "b", Phase::active);
  auto poisoned = add_peer(p, state.primary(), "c", Phase::active);
  // One of the three cannot be locked. It is still removed from the list, but its session id
  // cannot be read and so is missing from the answer.
  poisoned->poison_for_test();
  std::vector<std::string> expected;
  // Walking the same container gives the expected ids in the order in which end_peer_requests
  // visits them, so the two vectors can be compared directly.
  for (const auto& [key, record] : p.peers) {
    if (auto g = record->lock()) expected.push_back((*g)->host_state.session->session_id);
  }
  auto ended = end_peer_requests(p);
  EXPECT_EQ(ended, expected);
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_TRUE(p.peers.empty());
  // The ended ids move into the primary's knowledge. A late call for one of those sessions is then
  // recognised although its peer record is gone.
  for (const auto& id : ended) EXPECT_TRUE(LocalLanState::knows_session(p, id));
  for (const auto& record : {a, b}) {
    auto g = record->lock();
    EXPECT_EQ((*g)->host_state.session->state, LanSessionState::Ended);
    // From 0 to 1: each ended peer gets a new generation of its own, separate from the primary's.
    EXPECT_EQ((*g)->generation, 1u);
    EXPECT_FALSE((*g)->link || (*g)->sharing);
  }
}

TEST(StopShare, AnOlderShareIdChangesNothing) {
  LocalLanState state;
  auto guard = state.primary()->lock();
  LanConnection& p = locked(guard);
  p.share_settings.emplace();
  p.share_settings->id = "2f0e4a1c-3b5d-4e6f-8a7b-9c0d1e2f3a4b";
  (void)add_peer(p, state.primary(), "a", Phase::active);
  // The share id must match the current settings. A stop meant for an earlier share must not end
  // the one that followed it.
  EXPECT_EQ(stop_share(p, std::nullopt, "11111111-3b5d-4e6f-8a7b-9c0d1e2f3a4b").error(), "lan_session_expired");
  // Here the share id is right but the session id is not known to the record, and that alone is
  // enough for a refusal.
  EXPECT_EQ(stop_share(p, std::string_view("c0ffee00-3b5d-4e6f-8a7b-9c0d1e2f3a4b"), p.share_settings->id).error(),
            "lan_session_expired");
  // With a link on the primary, the right share id without a session id is refused as well.
  p.link.emplace();
  EXPECT_EQ(stop_share(p, std::nullopt, p.share_settings->id).error(), "lan_session_expired");
  // None of the three refusals may have removed the peer or the settings.
  EXPECT_EQ(p.peers.size(), 1u);
  EXPECT_TRUE(p.share_settings);
}

// Three peers that differ only in their marks: the first has share settings, the second has
// request_peer set, the third has neither. Either mark gets a peer ended with the share; a peer
// without one is this device's own outgoing connection.
TEST(StopShare, EndsShareAndRequestPeersButKeepsOwnOutgoingConnections) {
  LocalLanState state;
  auto guard = state.primary()->lock();
  LanConnection& p = locked(guard);
  const std::string share_id = "2f0e4a1c-3b5d-4e6f-8a7b-9c0d1e2f3a4b";
  p.share_settings.emplace();
  p.share_settings->id = share_id;
  p.sharing = true;
  p.busy = true;
  p.operation_id = "op";
  p.share_listener_stop.emplace();
  // Taken before the stop, which drops the sender together with the share.
  auto share_stop = p.share_listener_stop->subscribe();
  auto password_peer = add_peer(p, state.primary(), "password", Phase::active);
  (*password_peer->lock())->share_settings.emplace();
  auto request_peer = add_peer(p, state.primary(), "request", Phase::active);
  (*request_peer->lock())->request_peer = true;
  auto outgoing = add_peer(p, state.primary(), "outgoing", Phase::pending);

  ASSERT_TRUE(stop_share(p, std::nullopt, share_id));
  ASSERT_EQ(p.peers.size(), 1u);
  EXPECT_EQ(p.peers.at("outgoing"), outgoing);
  // The ended peers are no longer in the list, so they are read through the pointers kept from
  // add_peer.
  EXPECT_EQ((*password_peer->lock())->host_state.session->state, LanSessionState::Ended);
  EXPECT_EQ((*request_peer->lock())->host_state.session->state, LanSessionState::Ended);
  EXPECT_EQ((*outgoing->lock())->host_state.session->state, LanSessionState::Pending);
  EXPECT_TRUE(share_stop.stopped());
  EXPECT_EQ(p.generation, 1u);
  // The operation in progress belonged to the share, so its busy flag and id are cleared with it.
  EXPECT_FALSE(p.share_settings || p.host_state.share || p.busy || p.operation_id);
  EXPECT_TRUE(p.sharing);  // the outgoing connection is still there
}

// Two conditions must meet for a peer to be ended here: it came in through a request and it is not
// active yet. "active" fails the second and "password" the first, so only "pending" goes.
TEST(StopRequestListener, EndsRequestPeersThatAreNotActive) {
  LocalLanState state;
  auto guard = state.primary()->lock();
  LanConnection& p = locked(guard);
  p.request_listener.emplace();
  auto stop = p.request_listener->stop.subscribe();
  auto active = add_peer(p, state.primary(), "active", Phase::active);
  auto pending = add_peer(p, state.primary(), "pending", Phase::pending);
  auto password = add_peer(p, state.primary(), "password", Phase::pending);
  // Both get the same marks, which leaves the session's state as the only difference between them.
  // The guard is released on each pass, since stop_request_listener has to lock the peers.
  for (const auto& r : {active, pending}) {
    auto g = r->lock();
    (*g)->request_peer = true;
    (*g)->busy = true;
  }
  stop_request_listener(p);
  EXPECT_TRUE(stop.stopped());
  EXPECT_FALSE(p.request_listener);
  EXPECT_EQ(p.peers.count("active"), 1u);
  EXPECT_EQ(p.peers.count("pending"), 0u);
  EXPECT_EQ(p.peers.count("password"), 1u);
  auto g = pending->lock();
  EXPECT_EQ((*g)->generation, 1u);
  EXPECT_EQ((*g)->host_state.session->state, LanSessionState::Ended);
  // A driver still holding this record finds the busy flag cleared and the generation moved on.
  EXPECT_FALSE((*g)->busy);
}

TEST(RememberSessions, RetiresTheRecordAndKeepsReasonsThatAreNoUserClose) {
  LocalLanState state;
  auto guard = state.primary()->lock();
  LanConnection& p = locked(guard);
  auto peer = add_peer(p, state.primary(), "peer", Phase::ended);
  // The ids are handed over as parsed UUIDs, which is why the upper-case form is recognised
  // further down.
  std::unordered_set<Uuid> sessions;
  const std::string id = (*peer->lock())->host_state.session->session_id;
  sessions.insert(*Uuid::parse(id));
  p.sharing = true;
  // An earlier failure reason, set so that the user's close that follows has something it could
  // overwrite.
  p.end_reason = "lan_busy";

  LocalLanState::remember_sessions(p, peer, sessions, "lan_user_closed");
  // The peer leaves the list, and since it was the last one and there is no share, sharing ends as
  // well.
  EXPECT_TRUE(p.peers.empty());
  EXPECT_FALSE(p.sharing);
  EXPECT_EQ(p.end_reason, "lan_busy");
  EXPECT_TRUE(LocalLanState::knows_session(p, upper(id)));

  const struct {
    const char* reason;
    const char* stored;
  } cases[] = {{"lan_connection_rejected", "lan_connection_rejected"},
               {"lan_connection_timeout", "lan_connection_timeout"},
               {"something_else", "lan_pairing_failed"}};
  // The peer is already retired and the set is empty, so these calls change only the reason. It
  // passes through the same mapping as other end reasons: "something_else" is not in the list and
  // is stored as "lan_pairing_failed".
  for (const auto& c : cases) {
    LocalLanState::remember_sessions(p, peer, {}, c.reason);
    EXPECT_EQ(p.end_reason, c.stored) << c.reason;
  }
}

// ---- release of a session's resources -------------------------------------------------

const std::string kSession = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
// The session that must survive. It gets the same resources as the released one, so a release that
// reaches too far shows up here.
const std::string kOther = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// Two sessions, each with a topology link, a capture lease and a screen capture in the real state
// objects. The printer and file steps are callbacks that write down what was left when they ran,
// which turns the order of the steps into something a test can compare.
struct ReleaseFixture : ::testing::Test {
  SessionStates states;
  std::vector<std::string> seen;

  void SetUp() override {
    states.topology = std::make_shared<session_topology::SessionTopology>();
    states.host_input = std::make_shared<host_input::HostInputState>();
    states.controller_keyboard = std::make_shared<controller_keyboard::ControllerKeyboardState>();
    states.app = std::make_shared<AppState>();
    for (const std::string& id : {kSession, kOther}) {
      // The link is given 30 s, well beyond the length of a test, so a missing link means that it
      // was released and not that it ran out.
      ASSERT_TRUE(states.topology->set_link(id, "11111111-1111-4111-8111-111111111111",
                                            "22222222-2222-4222-8222-222222222222",
                                            session_topology::Clock::now() + 30s));
      (*states.host_input->capture_leases->lock())
          ->emplace(id, host_input::CaptureLease{std::make_shared<host_input::LeaseCell>(
                                                     host_input::steady_clock(), host_input::Instant::max()),
                                                 host_input::make_flag()});
      (*states.app->captures->lock())->emplace(id, std::make_unique<capture::ScreenCapture>());
    }
    // Recording stand-ins for the two services without a state of their own yet; each
    // notes what the real steps before and after it have done by then.
    states.release_printers = [this](const std::string& id) { seen.push_back("printers " + id + " " + where()); };
    states.close_file_session = [this](const std::string& id) { seen.push_back("files " + id + " " + where()); };
  }

  // A poisoned lock answers false, just like a missing entry. These three helpers therefore prove
  // a release only while the state they look at is not poisoned.
  bool in_topology(const std::string& id) {
    auto links = states.topology->links_for_test().lock();
    return links && (*links)->count(id) != 0;
  }
  bool has_capture_lease(const std::string& id) {
    auto leases = states.host_input->capture_leases->lock();
    return leases && (*leases)->count(id) != 0;
  }
  bool has_screen_capture(const std::string& id) {
    auto captures = states.app->captures->lock();
    return captures && (*captures)->count(id) != 0;
  }
  std::string where() {
    return std::string(in_topology(kSession) ? "T" : "-") + (has_capture_lease(kSession) ? "I" : "-") +
           (has_screen_capture(kSession) ? "C" : "-");
  }
};

TEST_F(ReleaseFixture, ReleasesInTheFixedOrderAndOnlyThatSession) {
  // The flag is copied out first because the release removes the lease that holds it. The capture
  // side keeps such a copy too, and learns from it that it has to stop.
  host_input::SharedFlag stopped = (*states.host_input->capture_leases->lock())->at(kSession).stopped;
  release_session_resources(states, kSession);
  // Printers after the topology, before host input; files after host input, before capture.
  EXPECT_EQ(seen, (std::vector<std::string>{"printers " + kSession + " -IC", "files " + kSession + " --C"}));
  EXPECT_EQ(where(), "---");
  EXPECT_TRUE(stopped->load());
  EXPECT_TRUE(in_topology(kOther));
  EXPECT_TRUE(has_capture_lease(kOther));
  EXPECT_TRUE(has_screen_capture(kOther));
}

TEST_F(ReleaseFixture, APoisonedStateIsSkippedAndTheLaterStepsStillRun) {
  // Three locks are poisoned, in the steps before and between the two callbacks, so each failing
  // step has a later one that must still run.
  states.host_input->capture_leases->poison_for_test();
  states.host_input->sessions.poison_for_test();
  states.topology->links_for_test().poison_for_test();
  release_session_resources(states, kSession);
  ASSERT_EQ(seen.size(), 2u);
  // Only the beginning is compared, because where() shows a dash for a poisoned state whether or
  // not its entry was removed.
  EXPECT_TRUE(seen[1].starts_with("files " + kSession));
  EXPECT_FALSE(has_screen_capture(kSession));
  EXPECT_TRUE(has_screen_capture(kOther));
}

TEST_F(ReleaseFixture, AnUnknownSessionChangesNothing) {
  // One well-formed id that nobody has and one text that is no UUID. Both pass through all the
  // steps without an error and without touching the two real sessions.
  release_session_resources(states, "7e57ab1e-0000-4000-8000-000000000000");
  release_session_resources(states, "not a uuid");
  for (const std::string& id : {kSession, kOther}) {
    EXPECT_TRUE(in_topology(id));
    EXPECT_TRUE(has_capture_lease(id));
    EXPECT_TRUE(has_screen_capture(id));
  }
}

// The seam as LAN mode's callers use it: states from the shell, events to "main".
class FakeShell final : public LanShell {
 public:
  // The states are shared pointers and callbacks, so this copy leads to the same objects as the
  // fixture's, and a release through the shell can be seen there.
  explicit FakeShell(SessionStates states) : states_(std::move(states)) {}
  void emit_to_main(std::string_view event, const nlohmann::json& payload) const override {
    events.emplace_back(std::string(event), payload);
  }
  SessionStates session_states() const override {
    // Counted so that a test can see how often the states are fetched.
    ++lookups;
    return states_;
  }
  mutable std::vector<std::pair<std::string, nlohmann::json>> events;
  mutable int lookups = 0;

 private:
  SessionStates states_;
};

TEST_F(ReleaseFixture, ReleasesThroughTheShellSeam) {
  FakeShell shell(states);
  release_session_resources(shell, kSession);
  // One lookup serves the whole release, so all its steps work on the same set of states. The
  // release itself sends no event to the front end.
  EXPECT_EQ(shell.lookups, 1);
  EXPECT_EQ(where(), "---");
  EXPECT_TRUE(shell.events.empty());
}

TEST(LanLive, CountsSetUpLinksPeersAndLiveSessionsAndAPoisonedState) {
  // The time is passed in, so the expiry can be checked below without waiting.
  const Instant now = lan_session::Clock::now();
  LocalLanState idle;
  EXPECT_FALSE(lan_live(idle.primary(), now));
  {
    auto guard = idle.primary()->lock();
    (void)open_session(locked(guard), Phase::pending);
    // open_session may set up a link too. Without it, the pending session alone has to make the
    // state count as live.
    locked(guard).link.reset();
  }
  EXPECT_TRUE(lan_live(idle.primary(), now));
  // By 31 s later the pending session's time has run out. It no longer counts, although nothing
  // has removed it from the record.
  EXPECT_FALSE(lan_live(idle.primary(), now + 31s));
  LocalLanState broken;
  broken.primary()->poison_for_test();
  // A state that cannot be read counts as live: it is better to assume a connection than to
  // overlook one.
  EXPECT_TRUE(lan_live(broken.primary(), now));
}

}  // namespace
}  // namespace velto::local_lan
