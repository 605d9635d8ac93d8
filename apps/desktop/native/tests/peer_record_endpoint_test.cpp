// The "/peer" endpoint over raw sockets: every request is written byte for byte, so
// nothing normalises what the endpoint sees. Two devices hold a real peer channel;
// the clipboard is a stand-in.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_record_bridge.h"
#include "support/peer_sides.h"
#include "velto/test-support/temp_dir.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/common/runtime.h"
#include "velto/loopback-http/server.h"
#include "velto/test-support/raw_http.h"

namespace velto::peer_record_bridge {
namespace {

using namespace peer_security::testing_support;
using peer_security::Json;
using velto::testing::eventually;
using velto::testing::raw_exchange;
using velto::testing::RawConnection;
using velto::testing::RawResponse;

// What a client needs to reach an endpoint: the port and token are taken out of the command's
// answer, and the URL is kept as it came.
struct Opened {
  std::uint16_t port = 0;
  std::string token;
  std::string url;
};

class PeerRecordEndpointTest : public ::testing::Test {
 protected:
  // Runs while the members still exist, so the runtime whose executor the endpoints were given is
  // there for them to finish closing.
  void TearDown() override {
    // Dropping every handle retires every endpoint; wait until their ports are closed.
    controller_->security->shutdown();
    host_->security->shutdown();
    for (std::uint16_t port : ports_) eventually([port] { return !RawConnection(port).valid(); });
  }

  // The flag is looked at when a read starts, not when the endpoint opens, so a test can turn the
  // delay on afterwards. The lambda keeps a pointer to the fixture, which has to outlive the
  // endpoints that use it.
  ClipboardAccess clipboard() {
    ClipboardAccess access;
    access.read = [this]() -> boost::asio::awaitable<Result<std::string>> {
      if (slow_clipboard_) {
        // Eight seconds lies beyond the six a request may take. Waiting on a timer suspends the
        // coroutine instead of blocking one of the two worker threads.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(8));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return std::string("from the host's clipboard");
    };
    access.write = [](std::string) -> boost::asio::awaitable<Status> { co_return Status{}; };
    return access;
  }

  // Runs the command that opens an endpoint and checks the form of its answer on the way. An error
  // from the command is passed back as it is, so tests can compare its code.
  Result<Opened> open_bridge(Side& side, const std::string& handle, std::string_view window = "main") {
    commands::Payload payload = nlohmann::json{{"handle", handle}};
    commands::Args args("peer_record_bridge", payload);
    VELTO_TRY_ASSIGN(auto answer, open_endpoint(side.security, window, args, runtime_.get_executor(), clipboard()));
    Opened o;
    o.url = answer["url"];
    o.token = answer["token"];
    // Rebuilding the text checks that the answer holds the URL and the token, in that order, and
    // nothing else.
    EXPECT_EQ(json::write_ordered(answer), R"({"url":")" + o.url + R"(","token":")" + o.token + "\"}");
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_EQ(o.url.rfind(prefix, 0), 0u) << o.url;
    EXPECT_EQ(o.url.substr(o.url.size() - 5), "/peer");
    // stoi stops at the first character that is no digit, so "43210/peer" gives 43210.
    o.port = static_cast<std::uint16_t>(std::stoi(o.url.substr(prefix.size())));
    // TearDown waits for the ports listed here, so an endpoint opened without this helper would
    // not be waited for.
    ports_.push_back(o.port);
    return o;
  }

  static std::string host_line(const Opened& o) { return "Host: 127.0.0.1:" + std::to_string(o.port) + "\r\n"; }
  // By default the endpoint closes the connection after its reply; pass other `extra`
  // header lines (or none) to keep it open.
  static std::string post(const Opened& o, const std::string& body, const std::string& extra = "Connection: close\r\n") {
    // Content-Length counts the bytes of `body`, so it is right for UTF-8 text too. `extra` must
    // end its lines with CRLF itself, because the blank line that closes the headers follows it
    // directly.
    return "POST /peer HTTP/1.1\r\n" + host_line(o) + "Origin: velto://localhost\r\nAuthorization: Bearer " + o.token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
  }
  // Building the body as JSON escapes quotes, backslashes and line ends in `data`, which later
  // tests put there on purpose.
  static std::string seal_body(const std::string& data) {
    Json body = Json::object();
    body["action"] = "seal";
    body["purposeName"] = "files";
    body["data"] = data;
    return body.dump();
  }

  // The test thread blocks on its sockets while the endpoints run on this runtime's own threads.
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  bool slow_clipboard_ = false;
  velto::testing::TempDir root_;
  std::unique_ptr<Side> controller_ = std::make_unique<Side>(root_ / "controller");
  std::unique_ptr<Side> host_ = std::make_unique<Side>(root_ / "host");
  std::vector<std::uint16_t> ports_;
};

const std::vector<std::string> kCorsHeaders = {"content-type",  "cache-control", "access-control-allow-origin",
                                               "vary", "access-control-allow-methods", "access-control-allow-headers"};

// Looks at the two headers that depend on the origin; a missing header compares unequal. The gate
// test checks the allowed methods and headers itself.
bool has_cors(const RawResponse& r) {
  return r.header("access-control-allow-origin") == std::optional<std::string>("velto://localhost") &&
         r.header("vary") == std::optional<std::string>("Origin");
}

TEST_F(PeerRecordEndpointTest, TheCommandChecksWindowAndHandle) {
  Pair p = ready_pair(*controller_, *host_);
  // The handle is a good one here, so the window's name alone causes the refusal.
  EXPECT_EQ(open_bridge(*controller_, p.controller_handle, "settings").error(), "peer_main_window_required");
  EXPECT_EQ(open_bridge(*controller_, "no-such-handle").error(), "peer_session_unavailable");
  // `open_bridge` takes the handle as a string, so a number in its place has to be built by hand.
  commands::Payload payload = nlohmann::json{{"handle", 7}};
  commands::Args args("peer_record_bridge", payload);
  auto wrong_type = open_endpoint(controller_->security, "main", args, runtime_.get_executor(), clipboard());
  EXPECT_NE(wrong_type.error().find("invalid args `handle`"), std::string::npos) << wrong_type.error();
}

TEST_F(PeerRecordEndpointTest, TheGateAnswersWithThePeerCodes) {
  Pair p = ready_pair(*controller_, *host_);
  auto opened = open_bridge(*controller_, p.controller_handle);
  ASSERT_TRUE(opened) << opened.error();
  const Opened& o = *opened;
  const std::string host = host_line(o);
  const std::string origin = "Origin: velto://localhost\r\n";
  const std::string auth = "Authorization: Bearer " + o.token + "\r\n";
  const std::string body = seal_body("x");
  // This piece ends the headers and adds the body, so it has to come last in a request.
  const std::string json_body =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // No blank line yet: each preflight case adds its own request headers and then ends the block.
  const std::string preflight_head = "OPTIONS /peer HTTP/1.1\r\nConnection: close\r\n" + host + origin;
  // Flipping between '0' and '1' makes sure the last character really changes: a token ending in 7
  // now ends in 0, and one ending in 0 ends in 1.
  std::string other_token = o.token;
  other_token.back() = other_token.back() == '0' ? '1' : '0';
  // The cases spoil one part of a request at a time. A bad origin gets 403 without CORS headers;
  // the later refusals carry them, so the page can read the code. A wrong host or target answers
  // 400, a wrong token, method or content type 403, and a bad body 400. The last case declares 4 *
  // 1048576 + 1 bytes but sends a single one, so the declared length alone is enough to refuse it.
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;  // "" for an empty body
    bool cors;
  } cases[] = {
      {"no origin", "POST /peer HTTP/1.1\r\n" + host + auth + json_body, 403,
       R"({"error":"peer_permission_denied"})", false},
      {"two origins", "POST /peer HTTP/1.1\r\n" + host + origin + origin + auth + json_body, 403,
       R"({"error":"peer_permission_denied"})", false},
      {"foreign origin", "POST /peer HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1\r\n" + auth + json_body, 403,
       R"({"error":"peer_permission_denied"})", false},
      {"host is localhost",
       "POST /peer HTTP/1.1\r\nHost: localhost:" + std::to_string(o.port) + "\r\n" + origin + auth + json_body, 400,
       R"({"error":"peer_record_invalid"})", true},
      {"host names another port", "POST /peer HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + origin + auth + json_body, 400,
       R"({"error":"peer_record_invalid"})", true},
      {"trailing slash", "POST /peer/ HTTP/1.1\r\n" + host + origin + auth + json_body, 400,
       R"({"error":"peer_record_invalid"})", true},
      {"bare question mark", "POST /peer? HTTP/1.1\r\n" + host + origin + auth + json_body, 400,
       R"({"error":"peer_record_invalid"})", true},
      {"query", "POST /peer?x=1 HTTP/1.1\r\n" + host + origin + auth + json_body, 400,
       R"({"error":"peer_record_invalid"})", true},
      {"last token character differs",
       "POST /peer HTTP/1.1\r\n" + host + origin + "Authorization: Bearer " + other_token + "\r\n" + json_body, 403,
       R"({"error":"peer_permission_denied"})", true},
      {"scheme in lower case",
       "POST /peer HTTP/1.1\r\n" + host + origin + "Authorization: bearer " + o.token + "\r\n" + json_body, 403,
       R"({"error":"peer_permission_denied"})", true},
      {"charset parameter",
       "POST /peer HTTP/1.1\r\n" + host + origin + auth + "Content-Type: application/json; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       403, R"({"error":"peer_permission_denied"})", true},
      {"GET", "GET /peer HTTP/1.1\r\nConnection: close\r\n" + host + origin + auth + "\r\n", 403, R"({"error":"peer_permission_denied"})",
       true},
      {"preflight in capitals with a space",
       preflight_head + "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: Authorization, "
                        "Content-Type\r\n\r\n",
       204, "", true},
      {"preflight with a third header",
       preflight_head + "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization, "
                        "content-type, x-extra\r\n\r\n",
       403, R"({"error":"peer_permission_denied"})", true},
      {"preflight with an empty item",
       preflight_head + "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization,,"
                        "content-type\r\n\r\n",
       403, R"({"error":"peer_permission_denied"})", true},
      {"preflight without the header list", preflight_head + "Access-Control-Request-Method: POST\r\n\r\n", 403,
       R"({"error":"peer_permission_denied"})", true},
      {"preflight for PUT",
       preflight_head + "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: content-type\r\n\r\n",
       403, R"({"error":"peer_permission_denied"})", true},
      {"unknown action", post(o, R"({"action":"launch"})"), 400, R"({"error":"peer_record_invalid"})", true},
      {"member beside close", post(o, R"({"action":"close","handle":"x"})"), 400,
       R"({"error":"peer_record_invalid"})", true},
      {"text after the value", post(o, R"({"action":"close"} 1)"), 400, R"({"error":"peer_record_invalid"})", true},
      {"declared body over 4 MiB",
       "POST /peer HTTP/1.1\r\n" + host + origin + auth +
           "Content-Type: application/json\r\nContent-Length: 4194305\r\n\r\n{",
       400, R"({"error":"peer_limit_exceeded"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = raw_exchange(o.port, c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(has_cors(*r), c.cors);
    if (c.cors) {
      EXPECT_EQ(r->header("access-control-allow-methods"), std::optional<std::string>("POST"));
      EXPECT_EQ(r->header("access-control-allow-headers"), std::optional<std::string>("authorization, content-type"));
    } else {
      EXPECT_EQ(r->header("access-control-allow-methods"), std::nullopt);
    }
    // Checked outside the branch, because refusals and the empty 204 must not be cached either.
    EXPECT_EQ(r->header("cache-control"), std::optional<std::string>("no-store"));
  }

  // The header list has no space after its comma this time, and the request also asks for access
  // to the private network, which needs its own header in the answer.
  auto granted = raw_exchange(o.port, preflight_head +
                                          "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: "
                                          "authorization,content-type\r\nAccess-Control-Request-Private-Network: "
                                          "true\r\n\r\n");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 204);
  EXPECT_EQ(granted->header("access-control-allow-private-network"), std::optional<std::string>("true"));
}

TEST_F(PeerRecordEndpointTest, HeaderBlocksUpTo4096BytesPass) {
  Pair p = ready_pair(*controller_, *host_);
  auto o = open_bridge(*controller_, p.controller_handle);
  ASSERT_TRUE(o) << o.error();
  // Measures the headers of a normal request first, so the filler can bring the total to an exact
  // number.
  const std::string base = post(*o, seal_body("x"));
  std::size_t counted = 0;  // name + value + 4 for every field, as the gate counts
  // Starts after the request line, which is not a header field, and ends at the empty line before
  // the body.
  for (std::size_t at = base.find("\r\n") + 2;;) {
    const std::size_t end = base.find("\r\n", at);
    if (end == at) break;
    const std::string line = base.substr(at, end - at);
    // "Connection: close" has 17 characters: less the separator's 2 and plus 4 that makes 19, the
    // same as 10 + 5 + 4.
    counted += line.size() - 2 + 4;  // the ": " between name and value is not counted
    at = end + 2;
  }
  for (std::size_t total : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(total);
    // The filler's own field costs its name, 6, and the 4 on top, so its value gets total -
    // counted - 10 bytes. The body is the same as in `base`, which keeps the Content-Length line,
    // and with it the count, unchanged.
    const std::string filler(total - counted - std::string("x-fill").size() - 4, 'f');
    auto r = raw_exchange(o->port, post(*o, seal_body("x"), "Connection: close\r\nx-fill: " + filler + "\r\n"));
    ASSERT_TRUE(r);
    // Exactly 4096 still passes and one byte more is refused.
    EXPECT_EQ(r->status, total == 4096 ? 200 : 400);
    if (total == 4097) {
      EXPECT_EQ(r->body, R"({"error":"peer_record_invalid"})");
    }
  }
}

TEST_F(PeerRecordEndpointTest, ABodyStillArrivingAfterTwoSecondsIsRefused) {
  Pair p = ready_pair(*controller_, *host_);
  auto o = open_bridge(*controller_, p.controller_handle);
  ASSERT_TRUE(o) << o.error();
  RawConnection c(o->port);
  const std::string body = seal_body("slow");
  std::string request = post(*o, body);
  // The full length is declared but four bytes are held back, so the endpoint goes on waiting for
  // the body until its own limit ends the wait.
  ASSERT_TRUE(c.send(request.substr(0, request.size() - 4)));  // the last bytes never come
  // The client waits far longer than the two seconds, so a missing answer would be the endpoint's
  // failure and not the test's impatience.
  auto r = c.read_response(std::chrono::seconds(20));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"peer_limit_exceeded"})");
}

// The endpoint's records are the commands' records: each side opens what the other
// sealed, in either road, and the answers are the same bytes.
TEST_F(PeerRecordEndpointTest, SealAndOpenOverHttpMatchTheCommands) {
  Pair p = ready_pair(*controller_, *host_);
  auto sender = open_bridge(*controller_, p.controller_handle);
  auto receiver = open_bridge(*host_, p.host_handle);
  ASSERT_TRUE(sender && receiver);

  // One line is 22 bytes, so the loop stops after 4546 lines at 100012 bytes. The accent, the
  // quotes and the backslash make the text pass through UTF-8 and JSON escaping as well.
  std::string message;
  while (message.size() < 100000) message += "caf\xC3\xA9 \"quoted\" \\ line\n";  // three chunks
  auto sealed = raw_exchange(sender->port, post(*sender, seal_body(message)));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->status, 200) << sealed->body;
  EXPECT_TRUE(has_cors(*sealed));
  const Json records = Json::parse(sealed->body);
  ASSERT_EQ(records.size(), 3u);
  // The body is the text the command would answer for these records.
  EXPECT_EQ(sealed->body, json::write_ordered(records));
  std::optional<Json> by_command;
  for (const auto& record : records) {
    auto opened = host_->open(p.host_handle, record, "files");
    ASSERT_TRUE(opened) << opened.error();
    // A message in several records answers null data until it is complete, so the one answer with
    // data is kept and compared.
    if (!(*opened)["data"].is_null()) by_command = *opened;
  }
  ASSERT_TRUE(by_command);
  EXPECT_EQ((*by_command)["data"], message);

  // Now the other way: sealed by the command, opened over HTTP.
  auto by_seal = controller_->run(peer_security::peer_seal,
                                  nlohmann::json{{"handle", p.controller_handle}, {"purposeName", "files"},
                                                 {"data", message}});
  ASSERT_TRUE(by_seal) << by_seal.error();
  // The message is sealed anew for this road, since the records opened above would now count as
  // replays. After the loop `last` holds the reply to the final record, the one that completes the
  // message.
  std::string last;
  for (const auto& record : *by_seal) {
    Json body = Json::object();
    body["action"] = "open";
    body["purposeName"] = "files";
    body["record"] = record;
    auto r = raw_exchange(receiver->port, post(*receiver, body.dump()));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    last = r->body;
  }
  // Both roads must give the same bytes, not just equal JSON.
  EXPECT_EQ(last, json::write_ordered(*by_command));

  // Direct files cross whole, and a replay is refused with its own code.
  const std::string file = base64_encode(std::string(70000, 'z'));
  auto direct = raw_exchange(sender->port, post(*sender, R"({"action":"seal_direct_file","data":")" + file + "\"}"));
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->status, 200) << direct->body;
  // The sealed reply is itself the JSON array that `records` expects, so it goes in unchanged.
  // Sending the same body again below makes it a replay.
  const std::string open_direct = R"({"action":"open_direct_file","records":)" + direct->body + "}";
  auto back = raw_exchange(receiver->port, post(*receiver, open_direct));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  // The reply is a bare JSON string; base64 has no characters that need escaping, so adding quotes
  // is enough.
  EXPECT_EQ(back->body, "\"" + file + "\"");
  auto replayed = raw_exchange(receiver->port, post(*receiver, open_direct));
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status, 409);
  EXPECT_EQ(replayed->body, R"({"error":"peer_record_replayed"})");

  auto clip = raw_exchange(receiver->port, post(*receiver, R"({"action":"clipboard_read"})"));
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->body, R"({"text":"from the host's clipboard"})");
}

// A seal of 2 MiB: its body comes in a few large reads, and the records of the reply,
// built in one pass, are the command's text and open to the message.
TEST_F(PeerRecordEndpointTest, ATwoMebibyteSealTakesFewReceiveCalls) {
  Pair p = ready_pair(*controller_, *host_);
  auto sender = open_bridge(*controller_, p.controller_handle);
  ASSERT_TRUE(sender);
  // 2 << 20 is 2097152 bytes, half of the 4 MiB body limit, so the JSON around the text still
  // fits.
  std::string message(2 << 20, 'x');
  // A plain step of 7 would repeat after 26 bytes. The extra i / 1021 shifts the pattern by one
  // letter every 1021 bytes, so chunks joined in the wrong order are likely to show.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + (i * 7 + i / 1021) % 26);
  // The counter keeps running, so the difference between two readings gives the calls made for
  // this request.
  const std::uint64_t before = loopback_http::body_receive_calls();
  auto sealed = raw_exchange(sender->port, post(*sender, seal_body(message)));
  const std::uint64_t calls = loopback_http::body_receive_calls() - before;
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->status, 200) << sealed->body.substr(0, 200);
  EXPECT_GE(calls, 1u);
  // With at most 64 calls for a body of more than 2 MiB, a read has to bring in over 32 KiB on
  // average.
  EXPECT_LE(calls, 64u);
  const Json records = Json::parse(sealed->body);
  EXPECT_EQ(sealed->body, json::write_ordered(records));
  std::string opened;
  for (const auto& record : records) {
    auto one = host_->open(p.host_handle, record, "files");
    ASSERT_TRUE(one) << one.error();
    if (!(*one)["data"].is_null()) opened = (*one)["data"];
  }
  // A plain comparison keeps a failure from printing two texts of 2 MiB each.
  EXPECT_TRUE(opened == message);
}

TEST_F(PeerRecordEndpointTest, TheSixtyFifthConnectionToAnyPeerEndpointIsClosed) {
  // Two sessions are needed because a second endpoint for the same one would retire the first.
  Pair a = ready_pair(*controller_, *host_);
  Pair b = ready_pair(*controller_, *host_);
  auto first = open_bridge(*controller_, a.controller_handle);
  auto second = open_bridge(*controller_, b.controller_handle);
  ASSERT_TRUE(first && second);
  // Each connection answers one request and stays open (keep-alive), holding a permit.
  std::vector<RawConnection> held;
  // Alternating puts 32 connections on each endpoint. The limit is thus reached by both together,
  // which shows that they share one count.
  for (int i = 0; i < 64; ++i) {
    const Opened& o = i % 2 == 0 ? *first : *second;
    RawConnection c(o.port);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(c.send(post(o, seal_body("hold"), "")));
    // Waiting for the answer proves that this connection has its permit before the next one is
    // opened.
    auto r = c.read_response(std::chrono::seconds(10));
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
    held.push_back(std::move(c));
  }
  RawConnection extra(first->port);
  ASSERT_TRUE(extra.valid());  // the kernel accepts; the endpoint closes it unanswered
  // The result of this send is left unchecked, as the endpoint may already have closed the
  // connection.
  extra.send(post(*first, seal_body("one too many")));
  auto refused = extra.read_until_close(std::chrono::seconds(10));
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");

  // The first connection held belongs to `first`, yet the retries go to `second`: a permit given
  // back by one endpoint can be used by the other.
  held.erase(held.begin());
  // The endpoint needs a moment to notice that the client has gone, so the attempt is repeated
  // until one is answered.
  EXPECT_TRUE(eventually([&] {
    RawConnection c(second->port);
    if (!c.send(post(*second, seal_body("after one left")))) return false;
    auto r = c.read_response(std::chrono::seconds(2));
    return r && r->status == 200;
  }));
}

TEST_F(PeerRecordEndpointTest, ANewerEndpointRetiresTheOlderOneAndItsPort) {
  Pair p = ready_pair(*controller_, *host_);
  auto older = open_bridge(*controller_, p.controller_handle);
  ASSERT_TRUE(older);
  // Keeping this connection open past its first answer lets the test see what an established
  // client meets once the endpoint is retired.
  RawConnection idle(older->port);
  ASSERT_TRUE(idle.send(post(*older, seal_body("before"), "")));
  auto before = idle.read_response(std::chrono::seconds(10));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);

  auto newer = open_bridge(*controller_, p.controller_handle);
  ASSERT_TRUE(newer);
  // The newer endpoint gets its own port and token, so a client holding the older pair cannot
  // reach it by accident.
  EXPECT_NE(newer->port, older->port);
  EXPECT_NE(newer->token, older->token);
  // The older endpoint answers expired until its next tick, then drops the connection
  // without a reply and closes its port.
  ASSERT_TRUE(idle.send(post(*older, seal_body("after"))));
  auto late = idle.read_until_close(std::chrono::seconds(10));
  EXPECT_TRUE(late.closed);
  // Either outcome is right, depending on when the request meets the tick: a 410 reply, or a close
  // with no bytes at all.
  if (!late.bytes.empty()) {
    auto r = velto::testing::parse_raw_response(late.bytes);
    ASSERT_TRUE(r) << late.bytes;
    EXPECT_EQ(r->status, 410);
    EXPECT_EQ(r->body, R"({"error":"peer_session_unavailable"})");
  }
  EXPECT_TRUE(eventually([&] { return !RawConnection(older->port).valid(); }));

  auto works = raw_exchange(newer->port, post(*newer, seal_body("on the newer one")));
  ASSERT_TRUE(works);
  EXPECT_EQ(works->status, 200);
}

TEST_F(PeerRecordEndpointTest, CloseEndsTheHandleAndTheEndpointStops) {
  Pair p = ready_pair(*controller_, *host_);
  auto o = open_bridge(*controller_, p.controller_handle);
  ASSERT_TRUE(o);
  RawConnection c(o->port);
  // Passing no extra header keeps the connection open, so the preflight can follow on the same
  // one.
  ASSERT_TRUE(c.send(post(*o, R"({"action":"close"})", "")));
  auto closed = c.read_response(std::chrono::seconds(10));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200);
  EXPECT_EQ(closed->body, "{}");
  // A preflight right after it meets the liveness step (or an endpoint already gone).
  ASSERT_TRUE(c.send("OPTIONS /peer HTTP/1.1\r\n" + host_line(*o) +
                     "Origin: velto://localhost\r\nAccess-Control-Request-Method: POST\r\n"
                     "Access-Control-Request-Headers: content-type\r\n\r\n"));
  auto after = c.read_until_close(std::chrono::seconds(10));
  // The endpoint may stop before it reads the preflight, so an empty result passes; if there is an
  // answer, it has to be 410.
  if (!after.bytes.empty()) {
    auto r = velto::testing::parse_raw_response(after.bytes);
    ASSERT_TRUE(r) << after.bytes;
    EXPECT_EQ(r->status, 410);
  }
  EXPECT_TRUE(eventually([&] { return !RawConnection(o->port).valid(); }));
  // Closing over HTTP ends the session itself, not just the endpoint, so the command finds no such
  // handle.
  auto command = controller_->run(peer_security::peer_seal,
                                  nlohmann::json{{"handle", p.controller_handle}, {"purposeName", "relay"}, {"data", "x"}});
  EXPECT_EQ(command.error(), "peer_session_unavailable");
}

TEST_F(PeerRecordEndpointTest, StoppingPeerSecurityRetiresItsEndpoints) {
  Pair p = ready_pair(*controller_, *host_);
  auto o = open_bridge(*controller_, p.controller_handle);
  ASSERT_TRUE(o);
  // No request is sent on this connection, so it is closed while the endpoint is still waiting for
  // one.
  RawConnection idle(o->port);
  ASSERT_TRUE(idle.valid());
  // TearDown calls shutdown on the same object again, so a second call has to be harmless.
  controller_->security->shutdown();
  auto dropped = idle.read_until_close(std::chrono::seconds(10));
  EXPECT_TRUE(dropped.closed);
  EXPECT_EQ(dropped.bytes, "");
  EXPECT_TRUE(eventually([&] { return !RawConnection(o->port).valid(); }));
}

TEST_F(PeerRecordEndpointTest, ARequestOverItsSixSecondBudgetIsAnsweredWithoutCors) {
  Pair p = ready_pair(*controller_, *host_);
  auto o = open_bridge(*controller_, p.controller_handle);
  ASSERT_TRUE(o);
  slow_clipboard_ = true;
  // The eight-second read outlasts the six-second budget, and the client's 30 seconds outlast
  // both, so it is the endpoint that gives up first.
  auto r = raw_exchange(o->port, post(*o, R"({"action":"clipboard_read"})"), std::chrono::seconds(30));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, R"({"error":"peer_transport_failed"})");
  // Unlike the gate's refusals after the origin check, this reply carries no CORS headers, so a
  // page cannot read its code.
  EXPECT_FALSE(has_cors(*r));
}

}  // namespace
}  // namespace velto::peer_record_bridge
