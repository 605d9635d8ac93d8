// Attaching the front end to an active LAN session's data link: the synthesized
// "authenticated" event before the waiting events, one attach per link, the
// endpoint's token and URL, and a failed endpoint start that keeps the link whole.

#include <gtest/gtest.h>

#include "support/lan_bridge_fixture.h"

namespace velto::lan_bridge {
namespace {

using local_lan::testing::Phase;
using nlohmann::json;

// Each test stages the primary connection's record, calls attach and then looks at the link again
// under its lock to see what the call took, set or left. Most guards sit in blocks of their own so
// that the lock is released before the next attach.
class LanAttach : public testing::LanBridgeFixture {};

// An empty string passes because there is nothing to find, so the length is checked separately.
// Upper-case hex digits fail.
bool lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST_F(LanAttach, ThreeQueuedEventsFollowTheAuthenticatedEvent) {
  const auto ids = open(Phase::active);
  for (int n = 1; n <= 3; ++n) queue_event(primary, n);
  auto attached = attach(ids.session_id);
  ASSERT_TRUE(attached) << attached.error();
  const json& answer = attached->answer;
  EXPECT_EQ(answer["connectionId"], ids.connection_id);
  ASSERT_EQ(answer["events"].size(), 4u) << answer.dump();
  const json& first = answer["events"][0];
  EXPECT_EQ(first["kind"], "data");
  EXPECT_EQ(first["sessionId"], ids.session_id);
  EXPECT_EQ(first["connectionId"], ids.connection_id);
  const json wire = json::parse(first["wire"].get<std::string>());
  EXPECT_EQ(wire["type"], "authenticated");
  // The whole object is compared, so an extra or missing feature fails as well as a changed value.
  EXPECT_EQ(wire["features"], (json{{"endToEnd", 1}, {"wallpaper", true}, {"inputRecovery", 1}, {"printing", 1},
                                    {"chat", 1}}));
  EXPECT_TRUE(wire["features"]["wallpaper"].is_boolean());
  // Slot 0 holds the authenticated event, so queued event n sits at index n, from events[1] to
  // events[3].
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(json::parse(answer["events"][n]["wire"].get<std::string>())["n"], n);
  }
  {
    auto guard = primary->lock();
    // The byte count is kept apart from the queue, so both must return to zero when attach takes
    // the events.
    EXPECT_TRUE((**guard).link->events.empty());
    EXPECT_EQ((**guard).link->event_bytes, 0u);
    EXPECT_TRUE((**guard).link->attached);
  }
  EXPECT_EQ(attached->token.size(), 64u);
  EXPECT_TRUE(lower_hex(attached->token)) << attached->token;
  EXPECT_EQ(attached->url.substr(attached->url.size() - 4), "/lan");
  EXPECT_TRUE(velto::testing::RawConnection(attached->port).valid());

  EXPECT_EQ(attach_channel(context(), "main", ids.session_id).error(), "lan_channel_already_attached");
}

TEST_F(LanAttach, RefusalsBeforeAnythingIsBound) {
  // "x" names no session either, yet the window error comes back: the window label is judged
  // before the session.
  EXPECT_EQ(attach_channel(context(), "startup", "x").error(), "lan_main_window_required");
  // No session at all: the primary record's session does not match.
  EXPECT_EQ(attach_channel(context(), "main", "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f").error(),
            "lan_permission_denied");
  for (Phase phase : {Phase::pending, Phase::approved}) {
    {
      // Each round starts from an empty record; otherwise the approved round would meet the
      // pending session left by the one before.
      auto guard = primary->lock();
      (**guard).link.reset();
      (**guard).host_state = {};
    }
    const auto ids = open(phase);
    EXPECT_EQ(attach_channel(context(), "main", ids.session_id).error(), "lan_permission_denied");
    auto guard = primary->lock();
    EXPECT_FALSE((**guard).link->attached);
  }
  {
    auto guard = primary->lock();
    (**guard).link.reset();
    (**guard).host_state = {};
  }
  const auto ids = open(Phase::active);
  {
    auto guard = primary->lock();
    (**guard).link.reset();
  }
  // The session is still active and only its link is gone, which gives the expired error and not
  // the permission error of the earlier phases.
  EXPECT_EQ(attach_channel(context(), "main", ids.session_id).error(), "lan_session_expired");
}

TEST_F(LanAttach, AFailedBindKeepsTheEventsAndTheLinkFree) {
  const auto ids = open(Phase::active);
  for (int n = 1; n <= 3; ++n) queue_event(primary, n);
  // The binder's own code, bind_failed, does not reach the caller; attach reports
  // lan_native_unavailable in its place.
  const Binder failing = [](boost::asio::any_io_executor, const LanBridgeContext&)
      -> Result<std::shared_ptr<loopback_http::Endpoint>> { return fail("bind_failed"); };
  EXPECT_EQ(attach_channel(context(), "main", ids.session_id, failing).error(), "lan_native_unavailable");
  {
    auto guard = primary->lock();
    EXPECT_EQ((**guard).link->events.size(), 3u);
    EXPECT_FALSE((**guard).link->attached);
  }
  // The retry uses the working binder. One authenticated event plus the three kept ones makes
  // four; a count other than four would mean the failed try had lost or added an event.
  auto attached = attach(ids.session_id);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(attached->answer["events"].size(), 4u);
}

TEST_F(LanAttach, TwoSessionsGetTwoEndpoints) {
  SharedConnection first_peer, second_peer;
  {
    auto guard = primary->lock();
    first_peer = local_lan::testing::add_peer(**guard, primary, "one", Phase::active);
    second_peer = local_lan::testing::add_peer(**guard, primary, "two", Phase::active);
  }
  // The id is copied out while the temporary guard still holds the peer's lock, so the returned
  // value outlives it.
  auto session_of = [](const SharedConnection& peer) { return *(**peer->lock()).session_id(); };
  auto a = attach(session_of(first_peer));
  auto b = attach(session_of(second_peer));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->port, b->port);
  EXPECT_NE(a->token, b->token);
}

}  // namespace
}  // namespace velto::lan_bridge
