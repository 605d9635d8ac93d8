// Raw-socket tests of the endpoint layer and its gate: every request is written byte
// for byte, so nothing normalises what the server sees.
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velto/loopback-http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "velto/common/runtime.h"
#include "velto/test-support/raw_http.h"

namespace velto::loopback_http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawResponse;
using testing::eventually;
using testing::raw_exchange;

constexpr const char* kOrigin = "velto://localhost";

// Distinct statuses per refusal, so each case shows which step answered.
GateReplies test_replies() {
  return GateReplies{.origin = {403, "t_origin"},
                     .head_invalid = {400, "t_invalid"},
                     .path = {404, "t_path"},
                     .expired = {410, "t_expired"},
                     .method = {405, "t_method"},
                     .preflight = {403, "t_preflight"},
                     .unauthorized = {401, "t_unauthorized"},
                     .content_type = {415, "t_type"}};
}

// Reads the body under a 4096-byte cap and answers how long it was.
boost::asio::awaitable<Reply> echo_length(Request& request) {
  auto read = request.read_body(4096, 500ms);
  auto body = co_await std::move(read);
  if (!body) {
    switch (body.error()) {
      case BodyError::too_large: co_return request.error(413, "t_body_limit");
      case BodyError::timeout: co_return request.error(408, "t_body_timeout");
      case BodyError::failed: co_return request.error(400, "t_body_failed");
    }
  }
  co_return request.json(200, "{\"bytes\":" + std::to_string(body->size()) + "}");
}

// Reads up to 4 MiB and answers its length and an FNV-1a digest of its bytes.
boost::asio::awaitable<Reply> digest(Request& request) {
  auto read = request.read_body(4 << 20, 10s);
  auto body = co_await std::move(read);
  if (!body) co_return request.error(413, "t_body");
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : *body) h = (h ^ ch) * 1099511628211ull;
  co_return request.json(200, "{\"bytes\":" + std::to_string(body->size()) + ",\"digest\":" + std::to_string(h) + "}");
}

// The same through the connection's kept storage.
boost::asio::awaitable<Reply> digest_view(Request& request) {
  auto read = request.read_body_view(4 << 20, 10s);
  auto body = co_await std::move(read);
  if (!body) co_return request.error(413, "t_body");
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : *body) h = (h ^ ch) * 1099511628211ull;
  co_return request.json(200, "{\"bytes\":" + std::to_string(body->size()) + ",\"digest\":" + std::to_string(h) + "}");
}

boost::asio::awaitable<Reply> dawdle(Request& request) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 3s);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return request.json(200, "{}");
}

class EndpointTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& ep : endpoints_) ep->stop();
  }

  EndpointOptions options() {
    EndpointOptions o;
    o.path = "/test";
    o.allowed_origin = kOrigin;
    o.replies = test_replies();
    o.grant_private_network = true;
    o.limits.header_timeout = 400ms;
    o.live = [this] { return live_.load(); };
    o.liveness_interval = 25ms;
    o.permits = pool_;
    return o;
  }

  std::shared_ptr<Endpoint> open(EndpointOptions o, Handler handler = echo_length) {
    auto ep = Endpoint::bind(rt_.get_executor(), std::move(o));
    EXPECT_TRUE(ep.ok());
    (*ep)->start(std::move(handler));
    endpoints_.push_back(*ep);
    return *ep;
  }
  std::shared_ptr<Endpoint> open() { return open(options()); }

  // A POST the gate lets through, with `extra` header lines and a body.
  static std::string post(const Endpoint& ep, const std::string& body, const std::string& extra = "") {
    return "POST /test HTTP/1.1\r\nHost: " + ep.host_text() + "\r\nOrigin: velto://localhost\r\nAuthorization: Bearer " +
           std::string(ep.token()) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  }
  static std::string preflight(const Endpoint& ep, const std::string& extra) {
    return "OPTIONS /test HTTP/1.1\r\nHost: " + ep.host_text() + "\r\nOrigin: velto://localhost\r\n" + extra + "\r\n";
  }

  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};  // outlives the endpoints
  std::shared_ptr<PermitPool> pool_ = PermitPool::make(8);
  std::atomic<bool> live_{true};
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

const std::vector<std::string> kPlainHeaders = {"content-type", "cache-control"};
const std::vector<std::string> kCorsHeaders = {"content-type",  "cache-control", "access-control-allow-origin",
                                               "vary", "access-control-allow-methods", "access-control-allow-headers"};

// The endpoint's own headers of a reply, without the framing the HTTP layer adds.
std::vector<std::string> own_headers(const RawResponse& r) {
  std::vector<std::string> names;
  for (const auto& n : r.header_names()) {
    if (n != "content-length" && n != "connection") names.push_back(n);
  }
  return names;
}

TEST_F(EndpointTest, TokenIsFreshLowerHexAndUrlNamesTheBoundAddress) {
  auto a = open();
  auto b = open();
  EXPECT_EQ(a->token().size(), 64u);
  EXPECT_EQ(a->token().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_NE(a->token(), b->token());
  EXPECT_NE(a->port(), b->port());
  EXPECT_EQ(a->url(), "http://127.0.0.1:" + std::to_string(a->port()) + "/test");
}

TEST_F(EndpointTest, GateRefusesEachRowWithItsOwnReply) {
  auto ep = open();
  const std::string host = "Host: " + ep->host_text() + "\r\n";
  const std::string token = std::string(ep->token());
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string json = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const std::string origin = "Origin: velto://localhost\r\n";
  auto req = [](const std::string& line, const std::string& rest) { return line + " HTTP/1.1\r\n" + rest; };
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
    bool cors;
  } cases[] = {
      {"passes", req("POST /test", host + origin + auth + json), 200, "{\"bytes\":2}", true},
      {"no origin", req("POST /test", host + auth + json), 403, "{\"error\":\"t_origin\"}", false},
      {"origin in capitals", req("POST /test", host + "Origin: VELTO://localhost\r\n" + auth + json), 403,
       "{\"error\":\"t_origin\"}", false},
      {"origin with a slash", req("POST /test", host + "Origin: velto://localhost/\r\n" + auth + json), 403,
       "{\"error\":\"t_origin\"}", false},
      {"origin twice", req("POST /test", host + origin + origin + auth + json), 403, "{\"error\":\"t_origin\"}", false},
      {"host is localhost", req("POST /test", "Host: localhost:" + std::to_string(ep->port()) + "\r\n" + origin + auth + json),
       400, "{\"error\":\"t_invalid\"}", true},
      {"host without port", req("POST /test", "Host: 127.0.0.1\r\n" + origin + auth + json), 400,
       "{\"error\":\"t_invalid\"}", true},
      {"bare question mark", req("POST /test?", host + origin + auth + json), 404, "{\"error\":\"t_path\"}", true},
      {"query", req("POST /test?x=1", host + origin + auth + json), 404, "{\"error\":\"t_path\"}", true},
      {"trailing slash", req("POST /test/", host + origin + auth + json), 404, "{\"error\":\"t_path\"}", true},
      {"path in capitals", req("POST /TEST", host + origin + auth + json), 404, "{\"error\":\"t_path\"}", true},
      {"GET", req("GET /test", host + origin + "\r\n"), 405, "{\"error\":\"t_method\"}", true},
      {"PUT with token", req("PUT /test", host + origin + auth + json), 405, "{\"error\":\"t_method\"}", true},
      {"no token", req("POST /test", host + origin + json), 401, "{\"error\":\"t_unauthorized\"}", true},
      {"wrong token", req("POST /test", host + origin + "Authorization: Bearer " + std::string(64, '0') + "\r\n" + json),
       401, "{\"error\":\"t_unauthorized\"}", true},
      {"lower-case scheme", req("POST /test", host + origin + "Authorization: bearer " + token + "\r\n" + json), 401,
       "{\"error\":\"t_unauthorized\"}", true},
      {"token twice", req("POST /test", host + origin + auth + auth + json), 401, "{\"error\":\"t_unauthorized\"}",
       true},
      {"charset parameter",
       req("POST /test", host + origin + auth + "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}"),
       415, "{\"error\":\"t_type\"}", true},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(ep->port(), c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
    EXPECT_EQ(own_headers(*r), c.cors ? kCorsHeaders : kPlainHeaders) << c.what;
    if (c.cors) EXPECT_EQ(r->header("access-control-allow-origin"), std::optional<std::string>(kOrigin)) << c.what;
  }
}

TEST_F(EndpointTest, HeaderBlockOf4096PassesAnd4097IsRefused) {
  auto ep = open();
  // Fields the request carries besides the filler, counted as the gate counts them.
  const std::string base = post(*ep, "{}");
  std::size_t counted = 0;
  for (std::size_t at = base.find("\r\n") + 2; at < base.size();) {
    auto end = base.find("\r\n", at);
    if (end == at) break;
    auto line = base.substr(at, end - at);
    auto colon = line.find(':');
    counted += colon + (line.size() - colon - 2) + 4;
    at = end + 2;
  }
  for (std::size_t total : {std::size_t{4096}, std::size_t{4097}}) {
    std::string filler(total - counted - (6 + 4), 'f');
    auto r = raw_exchange(ep->port(), post(*ep, "{}", "x-fill: " + filler + "\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, total == 4096 ? 200 : 400) << total;
  }
}

TEST_F(EndpointTest, PreflightAllowsPostWithTheTwoHeadersOnly) {
  auto ep = open();
  struct Case {
    const char* what;
    std::string extra;
    int status;
    bool private_network;
  } cases[] = {
      {"both names, mixed case",
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: Content-Type, AUTHORIZATION\r\n", 204,
       false},
      {"private network",
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization\r\n"
       "Access-Control-Request-Private-Network: true\r\n",
       204, true},
      {"no request headers", "Access-Control-Request-Method: POST\r\n", 403, false},
      {"a third name", "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization, x-a\r\n",
       403, false},
      {"empty item", "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization,,content-type\r\n",
       403, false},
      {"method PUT", "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: authorization\r\n", 403, false},
      {"method lower case", "Access-Control-Request-Method: post\r\nAccess-Control-Request-Headers: authorization\r\n",
       403, false},
      {"method twice",
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Method: POST\r\n"
       "Access-Control-Request-Headers: authorization\r\n",
       403, false},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(ep->port(), preflight(*ep, c.extra));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->header("access-control-allow-origin"), std::optional<std::string>(kOrigin)) << c.what;
    EXPECT_EQ(r->header("access-control-allow-private-network").has_value(), c.private_network) << c.what;
    if (c.status == 204) {
      EXPECT_EQ(r->body, "") << c.what;
      EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json")) << c.what;
    }
  }
}

TEST_F(EndpointTest, PrivateNetworkIsNotGrantedWhereTheEndpointSaysSo) {
  auto o = options();
  o.grant_private_network = false;
  auto ep = open(std::move(o));
  auto r = raw_exchange(ep->port(), preflight(*ep, "Access-Control-Request-Method: POST\r\n"
                                                   "Access-Control-Request-Headers: authorization\r\n"
                                                   "Access-Control-Request-Private-Network: true\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->header("access-control-allow-private-network"));
}

TEST_F(EndpointTest, AnEndpointThatIsNoLongerLiveAnswersExpiredThenStops) {
  // Polled rarely here, so that requests meet the dead endpoint before it stops.
  auto o = options();
  o.liveness_interval = 1h;
  auto ep = open(std::move(o));
  live_ = false;
  auto pre = raw_exchange(ep->port(), preflight(*ep, "Access-Control-Request-Method: POST\r\n"
                                                     "Access-Control-Request-Headers: authorization\r\n"));
  // A new connection is closed at accept once the test fails; a request that got in
  // first is answered expired.
  if (pre) {
    EXPECT_EQ(pre->status, 410);
    EXPECT_EQ(pre->body, "{\"error\":\"t_expired\"}");
  }
  auto polled = open();
  EXPECT_TRUE(eventually([&] { return polled->stopped(); }));
  EXPECT_TRUE(eventually([&] { return !RawConnection(polled->port()).valid(); }));
}

TEST_F(EndpointTest, HeadsBeyondTheLayersLimitsNeverReachTheGate) {
  auto ep = open();
  std::string many;
  for (int i = 0; i < 30; ++i) many += "x-f" + std::to_string(i) + ": 1\r\n";
  // 5 fields of the request itself + 30 = 35 > 32.
  auto too_many = raw_exchange(ep->port(), post(*ep, "{}", many));
  ASSERT_TRUE(too_many);
  EXPECT_EQ(too_many->status, 431);
  EXPECT_FALSE(too_many->header("access-control-allow-origin"));

  auto oversize = raw_exchange(ep->port(), post(*ep, "{}", "x-big: " + std::string(9000, 'b') + "\r\n"));
  ASSERT_TRUE(oversize);
  EXPECT_EQ(oversize->status, 431);

  auto garbage = raw_exchange(ep->port(), "NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);
}

TEST_F(EndpointTest, ChunkedBodiesAreDecodedUnderTheCap) {
  auto ep = open();
  auto chunked = [&](std::size_t size) {
    std::string head = "POST /test HTTP/1.1\r\nHost: " + ep->host_text() +
                       "\r\nOrigin: velto://localhost\r\nAuthorization: Bearer " + std::string(ep->token()) +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Two chunks, so the cap is counted over the whole body.
    std::size_t first = size / 2;
    auto hex = [](std::size_t n) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%zx", n);
      return std::string(buf);
    };
    return head + hex(first) + "\r\n" + std::string(first, 'a') + "\r\n" + hex(size - first) + "\r\n" +
           std::string(size - first, 'b') + "\r\n0\r\n\r\n";
  };
  auto ok = raw_exchange(ep->port(), chunked(4096));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "{\"bytes\":4096}");
  auto over = raw_exchange(ep->port(), chunked(4097));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

// Large bodies are read in large steps: a handful of receive calls per 2 MiB whether
// the length is declared or the body comes in chunks, and every byte arrives.
TEST_F(EndpointTest, LargeBodiesTakeFewReceiveCalls) {
  auto ep = open(options(), digest);
  std::string payload(2 << 20, '\0');
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    h = (h ^ static_cast<unsigned char>(payload[i])) * 1099511628211ull;
  }
  const std::string want = "{\"bytes\":" + std::to_string(payload.size()) + ",\"digest\":" + std::to_string(h) + "}";
  const std::string head = "POST /test HTTP/1.1\r\nHost: " + ep->host_text() +
                           "\r\nOrigin: velto://localhost\r\nAuthorization: Bearer " + std::string(ep->token()) +
                           "\r\nContent-Type: application/json\r\n";
  const std::size_t half = payload.size() / 2;
  char sizes[64];
  std::snprintf(sizes, sizeof sizes, "%zx", half);
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n" + sizes + "\r\n" + payload.substr(0, half) +
                              "\r\n" + sizes + "\r\n" + payload.substr(half) + "\r\n0\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {{"declared", post(*ep, payload)}, {"chunked", chunked}};
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    const std::uint64_t before = body_receive_calls();
    auto r = raw_exchange(ep->port(), request);
    const std::uint64_t calls = body_receive_calls() - before;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
    EXPECT_GE(calls, 1u);
    EXPECT_LE(calls, 64u);
  }
}

// Storage kept from a longer body shows nothing of it to the shorter ones after it,
// declared or chunked, and a body of none is empty.
TEST_F(EndpointTest, BodiesReadIntoKeptStorageAreEachTheirOwn) {
  auto o = options();
  o.limits.keep_alive = true;
  o.limits.lifetime = 1h;
  auto ep = open(std::move(o), digest_view);
  auto want = [](const std::string& body) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : body) h = (h ^ ch) * 1099511628211ull;
    return "{\"bytes\":" + std::to_string(body.size()) + ",\"digest\":" + std::to_string(h) + "}";
  };
  const std::string chunked = "POST /test HTTP/1.1\r\nHost: " + ep->host_text() +
                              "\r\nOrigin: velto://localhost\r\nAuthorization: Bearer " + std::string(ep->token()) +
                              "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n";
  const std::string long_body(300000, 'q');
  RawConnection c(ep->port());
  const std::pair<std::string, std::string> cases[] = {
      {post(*ep, long_body), long_body}, {post(*ep, "[\"ab\"]"), "[\"ab\"]"}, {chunked, "xyz"},
      {post(*ep, ""), ""},             {post(*ep, long_body + "r"), long_body + "r"}};
  for (const auto& [request, body] : cases) {
    ASSERT_TRUE(c.send(request));
    auto r = c.read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want(body)) << body.size();
  }
}

// Bytes of the next request that arrived with a body stay for that request.
TEST_F(EndpointTest, PipelinedBodiesOnAKeepAliveConnectionStayApart) {
  auto o = options();
  o.limits.keep_alive = true;
  o.limits.lifetime = 1h;
  auto ep = open(std::move(o));
  RawConnection c(ep->port());
  ASSERT_TRUE(c.send(post(*ep, "{\"a\":1}") + post(*ep, "{\"bb\":22}") + post(*ep, "[]")));
  for (const char* want : {"{\"bytes\":7}", "{\"bytes\":9}", "{\"bytes\":2}"}) {
    auto r = c.read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(EndpointTest, ABodyThatStopsArrivingTimesOutWithAReply) {
  auto ep = open();
  RawConnection c(ep->port());
  ASSERT_TRUE(c.send(post(*ep, "{\"a\":1}").substr(0, post(*ep, "{\"a\":1}").size() - 3)));
  auto r = c.read_response(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(r->header("access-control-allow-origin"), std::optional<std::string>(kOrigin));
}

TEST_F(EndpointTest, SlowHeadersAreCutOffWithoutAReply) {
  auto ep = open();
  RawConnection c(ep->port());
  ASSERT_TRUE(c.send("POST /test HTTP/1.1\r\nHost: "));
  auto got = c.read_until_close(10s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
}

TEST_F(EndpointTest, TheNinthConnectionAcrossEndpointsSharingPermitsIsClosed) {
  auto a = open();
  auto b = open();
  auto o = options();
  o.limits.header_timeout = 1h;  // the eight stay in service while the ninth comes
  auto c = open(std::move(o));
  std::vector<RawConnection> held;
  for (int i = 0; i < 8; ++i) held.emplace_back(c->port());
  ASSERT_TRUE(eventually([&] { return pool_->available() == 0; }));
  for (auto* ep : {a.get(), b.get(), c.get()}) {
    RawConnection ninth(ep->port());
    ASSERT_TRUE(ninth.valid());
    ninth.send(post(*ep, "{}"));
    auto got = ninth.read_until_close(10s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
  }
  // One served connection ends: a new one is served again.
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return pool_->available() == 1; }));
  auto r = raw_exchange(a->port(), post(*a, "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Eight clients that only trickle header bytes take every permit, but none keeps it
// past the header time-out counted from its accept, so the page gets in again.
TEST_F(EndpointTest, UnauthenticatedClientsCannotHoldPermitsPastTheHeaderTimeout) {
  auto o = options();
  o.limits.keep_alive = true;
  o.limits.lifetime = 1h;
  auto ep = open(std::move(o));
  std::vector<RawConnection> slow;
  for (int i = 0; i < 8; ++i) slow.emplace_back(ep->port());
  // Half of them first get a preflight answered, then keep the connection busy with
  // a head that never ends; the others trickle a head from the start.
  for (int i = 0; i < 4; ++i) {
    slow[i].send(preflight(*ep, "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization\r\n"));
    auto r = slow[i].read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
  }
  // The last four may still be on their way through the accept loop.
  ASSERT_TRUE(eventually([&] { return pool_->available() == 0u; }));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    const std::string head = "POST /test HTTP/1.1\r\nHost: " + ep->host_text() + "\r\nx-slow: ";
    for (std::size_t i = 0; trickling && i < 100000; ++i) {
      for (auto& c : slow) c.send(std::string(1, i < head.size() ? head[i] : 'z'));
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return pool_->available() == 8; }, 20s));
  trickling = false;
  trickle.join();
  auto r = raw_exchange(ep->port(), post(*ep, "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(EndpointTest, AnAuthenticatedKeepAliveConnectionOutlivesTheHeaderTimeout) {
  auto o = options();
  o.limits.keep_alive = true;
  o.limits.lifetime = 1h;
  auto ep = open(std::move(o));
  RawConnection c(ep->port());
  ASSERT_TRUE(c.send(post(*ep, "{}")));
  auto first = c.read_response(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Past the time-out that bounds unauthenticated connections; each head still has
  // its own time-out, so the next request is sent at once after the pause.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send(post(*ep, "{\"b\":2}")));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send(post(*ep, "{}")));
  auto second = c.read_response(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{\"bytes\":7}");
  auto third = c.read_response(10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
}

TEST_F(EndpointTest, WithoutKeepAliveEachConnectionCarriesOneRequest) {
  auto ep = open();
  RawConnection c(ep->port());
  ASSERT_TRUE(c.send(post(*ep, "{}") + post(*ep, "{}")));
  auto got = c.read_until_close(10s);
  EXPECT_TRUE(got.closed);
  auto r = testing::parse_raw_response(got.bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got.bytes.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(EndpointTest, StopClosesThePortAndDropsOpenConnectionsWithoutReply) {
  auto ep = open(options(), dawdle);
  RawConnection busy(ep->port());
  ASSERT_TRUE(busy.send(post(*ep, "{}")));
  RawConnection idle(ep->port());
  ASSERT_TRUE(eventually([&] { return pool_->available() == 6; }));
  ep->stop();
  auto got = busy.read_until_close(10s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(idle.read_until_close(10s).closed);
  EXPECT_TRUE(eventually([&] { return !RawConnection(ep->port()).valid(); }));
  EXPECT_TRUE(eventually([&] { return ep->finished() && pool_->available() == 8; }));
}

TEST_F(EndpointTest, ARequestOverItsBudgetIsAnsweredWithoutCors) {
  auto o = options();
  o.budget = RequestBudget{200ms, {504, "t_budget"}};
  auto ep = open(std::move(o), dawdle);
  auto r = raw_exchange(ep->port(), post(*ep, "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, "{\"error\":\"t_budget\"}");
  EXPECT_EQ(own_headers(*r), kPlainHeaders);
}

// Reads the body under a 4096-byte cap within 5 s and answers its length as text.
boost::asio::awaitable<Reply> plain_length(Request& request) {
  auto read = request.read_body(4096, 5s);
  auto body = co_await std::move(read);
  Reply reply{boost::beast::http::status::ok, 11};
  reply.body() = body ? std::to_string(body->size()) : std::string("failed");
  co_return reply;
}

TEST_F(EndpointTest, TheInterimReplyGoesOutJustBeforeTheBodyIsRead) {
  auto ep = open(options(), plain_length);
  // The head declares two bytes that the client holds back until the interim reply.
  const std::string full = post(*ep, "{}", "Expect: 100-continue\r\n");
  RawConnection c(ep->port());
  ASSERT_TRUE(c.send(full.substr(0, full.size() - 2)));
  auto interim = c.read_response(5s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("{}"));
  auto r = c.read_response(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "2");

  // Without the expectation nothing comes before the final reply.
  RawConnection plain(ep->port());
  const std::string unexpecting = post(*ep, "{}");
  ASSERT_TRUE(plain.send(unexpecting.substr(0, unexpecting.size() - 2)));
  auto early = plain.read_until_close(200ms);
  EXPECT_EQ(early.bytes, "");
  ASSERT_TRUE(plain.send("{}"));
  auto late = plain.read_response(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

TEST_F(EndpointTest, AnOwnGateTakesThePlaceOfTheWebViewGate) {
  auto o = options();
  o.own_gate = OwnGate{[](const RequestHead& head) -> std::optional<Reply> {
                         if (head.method() == boost::beast::http::verb::post) return std::nullopt;
                         Reply refusal{boost::beast::http::status::bad_request, 11};
                         return refusal;
                       },
                       1500ms};
  auto ep = open(std::move(o), plain_length);
  // No Origin, Host, token or JSON type: the own check alone decides.
  auto ok = raw_exchange(ep->port(), "POST /anything HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "3");
  auto refused = raw_exchange(ep->port(), "GET /test HTTP/1.1\r\nHost: " + ep->host_text() + "\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);

  // A handler still reading when the cap passes ends with the connection, unanswered.
  RawConnection slow(ep->port());
  ASSERT_TRUE(slow.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
  auto got = slow.read_until_close(10s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(eventually([&] { return pool_->available() == 8; }));
}

TEST_F(EndpointTest, APeerRefusedByTheAdmissionCheckTakesNoPermit) {
  auto o = options();
  std::atomic<int> asked{0};
  std::atomic<bool> admit{false};
  o.admit_peer = [&](const boost::asio::ip::tcp::endpoint& local,
                     const boost::asio::ip::tcp::endpoint& peer) -> boost::asio::awaitable<bool> {
    EXPECT_TRUE(local.address().is_loopback());
    EXPECT_NE(peer.port(), local.port());
    ++asked;
    co_return admit.load();
  };
  auto ep = open(std::move(o));
  RawConnection refused(ep->port());
  auto got = refused.read_until_close(5s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(pool_->available(), 8u);
  admit = true;
  auto r = raw_exchange(ep->port(), post(*ep, "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(asked.load(), 2);
}

// A check that takes its time holds up its own connection only: the accept loop goes
// on and the next client is checked and served meanwhile.
TEST_F(EndpointTest, ASlowAdmissionCheckHoldsUpNoOtherConnection) {
  auto o = options();
  std::atomic<bool> first{true};
  std::atomic<bool> release{false};
  std::atomic<bool> released{false};
  o.admit_peer = [&](const boost::asio::ip::tcp::endpoint&,
                     const boost::asio::ip::tcp::endpoint&) -> boost::asio::awaitable<bool> {
    if (first.exchange(false)) {
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
      while (!release.load()) {
        tick.expires_after(5ms);
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
      released = true;
      co_return false;
    }
    co_return true;
  };
  auto ep = open(std::move(o));
  RawConnection held(ep->port());
  ASSERT_TRUE(eventually([&] { return !first.load(); }));
  auto r = raw_exchange(ep->port(), post(*ep, "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(released.load());
  release = true;
  auto got = held.read_until_close(5s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(released.load());
}

// Checks that do not end (a flood the check cannot keep up with) hold at most 64
// connections: the later ones wait in the listener's queue, none is closed unchecked,
// and a rightful client queued behind them all is served once the checks move on.
TEST_F(EndpointTest, ConnectionsBeyondTheRunningChecksWaitInTheQueue) {
  constexpr int kFlood = 80;
  auto o = options();
  std::atomic<bool> release{false};
  std::atomic<int> asked{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  o.admit_peer = [&](const boost::asio::ip::tcp::endpoint&,
                     const boost::asio::ip::tcp::endpoint&) -> boost::asio::awaitable<bool> {
    const int index = ++asked;
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (!release.load()) {
      tick.expires_after(5ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    --running;
    // Connections are taken in the order they came: the flood first, then the client.
    co_return index > kFlood;
  };
  auto ep = open(std::move(o));
  std::vector<RawConnection> flood;
  for (int i = 0; i < kFlood; ++i) flood.emplace_back(ep->port());
  ASSERT_TRUE(eventually([&] { return asked.load() == 64; }));
  release = true;
  auto r = raw_exchange(ep->port(), post(*ep, "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (auto& c : flood) {
    auto got = c.read_until_close(10s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
  }
  EXPECT_EQ(asked.load(), kFlood + 1);
  EXPECT_LE(most.load(), 64);
}

// A child this process starts inherits none of the endpoint's sockets.
TEST_F(EndpointTest, TheListenerAndItsConnectionsAreCloseOnExec) {
  auto ep = open(options());
  RawConnection open_one(ep->port());
  ASSERT_TRUE(open_one.send("POST /test HTTP/1.1\r\n"));
  ASSERT_TRUE(eventually([&] { return pool_->available() == 7; }));
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " " << target;
  }
  EXPECT_GE(sockets, 3u);  // the listener, its connection and the client's end
}

}  // namespace
}  // namespace velto::loopback_http
