// The "/lan" endpoint over raw sockets: every request is written byte for byte, so
// nothing normalises what the endpoint sees. The session is a record in a chosen
// phase; host input runs on its fakes.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/lan_bridge_fixture.h"

namespace velto::lan_bridge {
namespace {

using local_lan::testing::Phase;
using nlohmann::json;
using velto::testing::raw_exchange;
using velto::testing::RawConnection;
using velto::testing::RawResponse;

// Requests are built from two fields, the attached endpoint and the ids of its session. A test
// therefore calls start before its first post, or fills both fields itself when it needs its own
// binder.
class LanBridge : public testing::LanBridgeFixture {
 protected:
  testing::Attached bridge;
  local_lan::testing::SessionIds ids;

  // ASSERT_TRUE needs a function returning void, and on failure it leaves only start, with bridge
  // not yet assigned.
  void start(lan_session::LanRole role = lan_session::LanRole::Host) {
    ids = open(Phase::active, role);
    auto attached = attach(ids.session_id);
    ASSERT_TRUE(attached) << attached.error();
    bridge = *attached;
  }

  // An empty token stands for the attached endpoint's real one, so this helper cannot send an
  // empty bearer token. Content-Length counts the bytes of the body: "{" gives 1.
  std::string request(const std::string& body, const std::string& origin = "velto://localhost",
                      const std::string& token = "") const {
    return "POST /lan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port) + "\r\nOrigin: " + origin +
           "\r\nAuthorization: Bearer " + (token.empty() ? bridge.token : token) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  std::optional<RawResponse> post(const std::string& body) const { return raw_exchange(bridge.port, request(body)); }
  // The response is dereferenced unchecked, so callers first assert that one arrived.
  static json body_of(const std::optional<RawResponse>& r) { return json::parse(r->body); }
};

// The body is compared byte for byte, so an added field or a space fails even when the code is
// right.
void expect_error(const std::optional<RawResponse>& r, int status, const std::string& code,
                  const std::string& what = "") {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, status) << what << " " << r->body;
  EXPECT_EQ(r->body, R"({"error":")" + code + "\"}") << what;
}

TEST_F(LanBridge, GateOriginTokenAndPreflight) {
  start();
  auto wrong_origin = raw_exchange(bridge.port, request(R"({"action":"poll"})", "http://evil.example"));
  expect_error(wrong_origin, 403, "lan_permission_denied", "origin");
  // A refused origin gets no allow-origin header, so a browser would keep the answer from that
  // page.
  EXPECT_FALSE(wrong_origin->header("access-control-allow-origin"));
  // Sixty-four times 'a' has the length and alphabet of a real token, so the refusal rests on the
  // value and not on the form.
  auto wrong_token = raw_exchange(bridge.port, request(R"({"action":"poll"})", "velto://localhost",
                                                       std::string(64, 'a')));
  expect_error(wrong_token, 403, "lan_permission_denied", "token");
  // The origin was accepted here, so the header is present even on a 403 and the page can read the
  // error.
  EXPECT_EQ(wrong_token->header("access-control-allow-origin"), "velto://localhost");
  auto preflight = raw_exchange(
      bridge.port, "OPTIONS /lan HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port) +
                       "\r\nOrigin: velto://localhost\r\nAccess-Control-Request-Method: POST\r\n"
                       "Access-Control-Request-Headers: authorization, content-type\r\n"
                       "Access-Control-Request-Private-Network: true\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_TRUE(preflight->body.empty());
  // The preflight asks for private network access; the 204 must not grant it.
  EXPECT_FALSE(preflight->header("access-control-allow-private-network"));
}

TEST_F(LanBridge, MalformedBodies) {
  start();
  // The cases cover unknown, missing, repeated and wrongly typed fields, trailing content and a
  // byte that is not UTF-8. For leaseMs the spelling counts: 1e3 is refused although it equals
  // 1000, and 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds.
  for (const char* bad : {R"({"action":"poll","x":1})", R"({"action":"send"})", R"({"action":"send","wireString":5})",
                          R"({"action":"renew","inputAllowed":true,"leaseMs":-1})",
                          R"({"action":"renew","inputAllowed":true,"leaseMs":1.5})",
                          R"({"action":"renew","inputAllowed":true,"leaseMs":1e3})",
                          R"({"action":"renew","inputAllowed":true,"leaseMs":18446744073709551616})",
                          R"({"action":"renew","leaseMs":100})", R"({"action":"poll"} {"action":"poll"})",
                          R"({"action":"poll","action":"poll"})", R"({"action":"dance"})", R"({})", "[]", "",
                          R"({"action":"stop","reason":1})", R"({"action":"input_bridge","requestId":true})",
                          "{\"action\":\"poll\"}\xff"}) {
    expect_error(post(bad), 400, "lan_message_invalid", bad);
  }
  // White space may follow; the action may stand anywhere; null is an absent optional.
  auto parsed = parse_action(R"({"inputAllowed":false,"displayId":null,"action":"renew","leaseMs":5})" "\n ");
  // These go straight to the parser, so only the form of the body is judged and no session takes
  // part.
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(std::holds_alternative<RenewAction>(*parsed));
  EXPECT_FALSE(std::get<RenewAction>(*parsed).display_id);
  EXPECT_TRUE(parse_action(R"({"action":"stop","reason":null})"));
  EXPECT_TRUE(parse_action(R"({"action":"input_bridge"})"));
}

TEST_F(LanBridge, BodyLimitsAndSlowBodies) {
  start();
  // Declared one byte over the cap: refused without waiting for the bytes.
  std::string over = request("{");
  // request("{") declares a length of 1, and the 19 characters replaced are that whole header line
  // with its line end. Only the declared size changes; one byte of body is still all that is sent.
  over.replace(over.find("Content-Length: 1\r\n"), 19, "Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n");
  expect_error(raw_exchange(bridge.port, over), 400, "lan_message_invalid", "too large");
  RawConnection slow(bridge.port);
  const std::string body = R"({"action":"poll"})";
  std::string whole = request(body);
  // The headers and 14 of the 17 body bytes go out, so the endpoint knows the length and waits for
  // the last three.
  ASSERT_TRUE(slow.send(whole.substr(0, whole.size() - 3)));
  // The rest follows after 2.3 s, which must already be too late. The result of that send is
  // ignored, since the endpoint may have answered and closed by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  (void)slow.send(whole.substr(whole.size() - 3));
  auto late = slow.read_response(std::chrono::seconds(5));
  expect_error(late, 400, "lan_message_invalid", "late");
}

TEST_F(LanBridge, TheNinthConnectionIsClosed) {
  start();
  // The vector keeps the eight sockets open; if they closed at the end of each round, the ninth
  // would find a free place.
  std::vector<RawConnection> open_ones;
  for (int i = 0; i < 8; ++i) {
    open_ones.emplace_back(bridge.port);
    ASSERT_TRUE(open_ones.back().valid());
  }
  // Let the endpoint take all eight.
  ASSERT_TRUE(open_ones.back().send("POST /lan HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawConnection ninth(bridge.port);
  // Connecting still succeeds; the refusal shows only afterwards, as a close without a single
  // byte, not even an HTTP error.
  ASSERT_TRUE(ninth.valid());
  auto received = ninth.read_until_close(std::chrono::seconds(1));
  EXPECT_TRUE(received.closed);
  EXPECT_TRUE(received.bytes.empty());
}

TEST_F(LanBridge, PollTakesEventsOldestFirstThenWaits) {
  start();
  for (int n = 1; n <= 3; ++n) queue_event(primary, n);
  auto three = post(R"({"action":"poll"})");
  ASSERT_TRUE(three);
  ASSERT_EQ(three->status, 200) << three->body;
  const json answer = body_of(three);
  ASSERT_EQ(answer["events"].size(), 3u);
  // Unlike the attach answer, a poll has no authenticated event in front, so event n is at index n
  // - 1.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(json::parse(answer["events"][n - 1]["wire"].get<std::string>())["n"], n);
  EXPECT_EQ(answer["snapshot"]["session"]["id"], ids.session_id) << answer["snapshot"].dump();
  // Sorted keys: "events" before "snapshot".
  EXPECT_EQ(three->body.rfind(R"({"events":)", 0), 0u);

  auto empty = post(R"({"action":"poll"})");
  ASSERT_TRUE(empty && empty->status == 200);
  EXPECT_TRUE(body_of(empty)["events"].empty());

  // A waiting poll returns with the event that arrives meanwhile.
  auto waiting = std::async(std::launch::async, [&] { return post(R"({"action":"poll"})"); });
  // 50 ms is well inside the 200 ms an idle poll waits, so the event normally arrives while the
  // first poll is still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue_event(primary, 7);
  auto woken = waiting.get();
  ASSERT_TRUE(woken && woken->status == 200);
  const json events = body_of(woken)["events"];
  // This poll runs after the first has answered, so it can pick up only what the first left
  // behind.
  std::string all = post(R"({"action":"poll"})")->body;
  // The event is in the waiting poll, or (had it come after that poll's second look)
  // in the next one: never lost.
  if (events.empty()) {
    // The wire text is a JSON string inside the JSON body, so its quotes appear escaped in the raw
    // bytes.
    EXPECT_NE(all.find("\\\"n\\\":7"), std::string::npos) << all;
  } else {
    EXPECT_EQ(json::parse(events[0]["wire"].get<std::string>())["n"], 7);
  }
}

TEST_F(LanBridge, NotActiveIsExpiredWithEventsQueued) {
  start();
  queue_event(primary, 1);
  {
    auto guard = primary->lock();
    (**guard).host_state.session->state = lan_session::LanSessionState::Approved;
  }
  // The open connection may still answer; a new one is closed once the loop noticed.
  auto r = post(R"({"action":"poll"})");
  // No response is also accepted, because the endpoint may already have closed. If one comes, it
  // must be the expiry error and not the queued event.
  if (r) {
    EXPECT_EQ(r->status, 410);
    EXPECT_EQ(r->body, R"({"error":"lan_session_expired"})");
  }
  EXPECT_TRUE(velto::testing::eventually([&] { return !RawConnection(bridge.port).valid(); }));
}

TEST_F(LanBridge, RenewLeaseRangeDisplayContextAndInputAllowed) {
  fakes.starts->add({.name = "A"});
  start();
  // Both values parse, so they get 403 from the range check and not the 400 of a malformed body.
  // 8001 is one above the highest lease accepted below, 8000.
  for (const char* bad : {R"({"action":"renew","inputAllowed":true,"leaseMs":0})",
                          R"({"action":"renew","inputAllowed":true,"leaseMs":8001})"}) {
    expect_error(post(bad), 403, "lan_permission_denied", bad);
  }
  // The lease is valid here; the request fails because a displayId comes without a
  // streamGeneration.
  expect_error(post(R"({"action":"renew","inputAllowed":true,"leaseMs":8000,"displayId":"d1"})"), 400,
               "input_display_context_invalid");
  auto renewed = post(R"({"action":"renew","inputAllowed":true,"leaseMs":8000})");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->status, 200) << renewed->body;
  EXPECT_EQ(renewed->body, "{}");
  // A successful renewal with input allowed leaves an entry for this session in host input; the
  // input bridge is requested after that.
  EXPECT_TRUE((*input->sessions.lock())->contains(ids.session_id));

  auto opened = post(R"({"action":"input_bridge"})");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  const json pair = body_of(opened);
  EXPECT_EQ(pair["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(pair["url"].get<std::string>().substr(pair["url"].get<std::string>().size() - 6), "/input");
  // The token comes before the url in the raw text, again the sorted key order.
  EXPECT_EQ(opened->body.rfind(R"({"token":)", 0), 0u);

  // Input withdrawn: the capture lease is renewed, host input stops, the display
  // context is never applied.
  auto off = post(R"({"action":"renew","inputAllowed":false,"leaseMs":500,"displayId":"d1",)"
                  R"("streamGeneration":"6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f"})");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200) << off->body;
  // The entry made by the first renewal must be gone although this request also succeeded:
  // inputAllowed decides, not the lease.
  EXPECT_FALSE((*input->sessions.lock())->contains(ids.session_id));
}

TEST_F(LanBridge, ARequestPastItsBudgetIs504WithoutCors) {
  // The endpoint's own options with the 6 s budget cut below the 200 ms an idle poll
  // waits, so that an ordinary poll outlives it.
  const Binder short_budget = [](boost::asio::any_io_executor executor,
                                 const LanBridgeContext& context) -> Result<std::shared_ptr<loopback_http::Endpoint>> {
    auto options = endpoint_options(context);
    // If the real limit is no longer 6 s, the bind fails and so does the test, so the shortened
    // budget cannot hide a changed default.
    if (!options.budget || options.budget->limit != std::chrono::seconds(6)) return fail("no 6 s budget");
    options.budget->limit = std::chrono::milliseconds(50);
    return loopback_http::Endpoint::bind(std::move(executor), std::move(options));
  };
  // start attaches with the default binder, so the session and the bridge are set up by hand here.
  ids = open(Phase::active);
  auto attached = attach(ids.session_id, short_budget);
  ASSERT_TRUE(attached) << attached.error();
  bridge = *attached;
  auto late = post(R"({"action":"poll"})");
  expect_error(late, 504, "lan_connection_timeout");
  EXPECT_FALSE(late->header("access-control-allow-origin"));
  EXPECT_FALSE(late->header("access-control-allow-methods"));
  // A request within the budget is answered as usual, with the cross-origin headers.
  const std::string envelope = R"({"sessionId":")" + ids.session_id +
                               R"(","sequence":1,"payload":{"type":"clipboard","text":"hi"}})";
  // A send does not wait for events as an idle poll does, so it is expected to finish within the
  // same 50 ms.
  auto sent = post(json{{"action", "send"}, {"wireString", envelope}}.dump());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;
  EXPECT_EQ(sent->header("access-control-allow-origin"), "velto://localhost");
}

TEST_F(LanBridge, TheControllerMayNotRenewNorOpenInput) {
  // The session is active and a lease of 100 is in range, so the role alone is what refuses both
  // requests.
  start(lan_session::LanRole::Controller);
  expect_error(post(R"({"action":"renew","inputAllowed":true,"leaseMs":100})"), 403, "lan_permission_denied");
  expect_error(post(R"({"action":"input_bridge"})"), 403, "lan_permission_denied");
}

TEST_F(LanBridge, SendQueuesAndStopEndsTheEndpoint) {
  start();
  // The envelope is itself JSON; dump() escapes it into the wireString value, so it travels as
  // text inside the action.
  const std::string envelope = R"({"sessionId":")" + ids.session_id +
                               R"(","sequence":1,"payload":{"type":"clipboard","text":"hi"}})";
  auto sent = post(json{{"action", "send"}, {"wireString", envelope}}.dump());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;
  EXPECT_EQ(sent->body, "{}");
  // Taking the message from the receiver shows that the 200 stood for something really queued.
  auto queued = queue.receiver.take();
  ASSERT_TRUE(queued);
  // A sequence that does not grow is the session's error, mapped to the endpoint's.
  auto again = post(json{{"action", "send"}, {"wireString", envelope}}.dump());
  // The body is well formed, so the repeated sequence 1 gives 409, where a malformed body gives
  // 400 with the same code.
  expect_error(again, 409, "lan_message_invalid", "repeat");

  auto stopped = post(R"({"action":"stop"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  // The stop request gets its 200 first and the port closes some time after, hence the repeated
  // tries.
  EXPECT_TRUE(velto::testing::eventually([&] { return !RawConnection(bridge.port).valid(); }));
}

// Most listed codes keep their name and gain a status. Two change: lan_native_unavailable becomes
// lan_message_invalid, and the unlisted input_no_such_code falls back to input_injection_failed.
// input_display_context_invalid keeps both its name and a 400, so it does not take that fallback.
TEST(LanBridgeErrors, MappingTable) {
  const std::pair<const char*, std::pair<std::uint16_t, std::string>> cases[] = {
      {"lan_permission_denied", {403, "lan_permission_denied"}},
      {"lan_session_expired", {410, "lan_session_expired"}},
      {"lan_connection_closed", {410, "lan_connection_closed"}},
      {"lan_queue_full", {409, "lan_queue_full"}},
      {"lan_native_unavailable", {409, "lan_message_invalid"}},
      {"lan_message_invalid", {409, "lan_message_invalid"}},
      {"input_display_context_invalid", {400, "input_display_context_invalid"}},
      {"input_no_such_code", {409, "input_injection_failed"}},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(map_error(code), expected) << code;
}

}  // namespace
}  // namespace velto::lan_bridge
