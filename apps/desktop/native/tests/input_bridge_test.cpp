// The "/input" endpoint through raw sockets, over the real executor thread with a
// scripted injection back end.
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input_bridge/input_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "host_input/executor.h"
#include "support/bridge_support.h"
#include "support/host_input_fakes.h"
#include "velto/common/runtime.h"
#include "velto/loopback-http/server.h"
#include "velto/test-support/raw_http.h"

namespace velto::host_input_bridge {
namespace {

using namespace std::chrono_literals;
using velto::testing::RawConnection;
using velto::testing::RawResponse;
using velto::testing::eventually;
using velto::testing::raw_exchange;

constexpr const char* kSession = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";
constexpr const char* kOrigin = "velto://localhost";
const std::string kStatus =
    R"({"elevated":false,"inputAvailable":true,"elevationRequired":false,"monitorFollowSupported":false})";

class InputBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = fakes.options();
    options.answer_timeout = 60s;  // blocked injections keep their connections in service
    state = std::make_unique<host_input::HostInputState>(std::move(options));
  }
  void TearDown() override {
    {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_cv.notify_all();
    host_input::shutdown_host_input(*state);
    wait_for_bridges_to_end(bridges);
  }

  void open_session(const std::string& id, host_input::testing::FakeAdapterScript script = {.name = "A"}) {
    fakes.starts->add(std::move(script));
    auto sender = host_input::ensure_input_executor(*state);
    ASSERT_TRUE(sender);
    auto session = host_input::register_input_session(*state, id, fakes.clock->now() + 30s,
                                                      std::make_shared<host_input::DisplayBinding>(), *sender);
    ASSERT_TRUE(session);
    (**state->sessions.lock()).insert_or_assign(id, std::move(session).value());
  }

  Result<InputBridgeOpened> open_bridge(const std::string& id = kSession,
                                        const std::optional<std::string>& request_id = std::nullopt,
                                        std::string_view window = "main") {
    return open_input_bridge(window, *state, bridges, id, request_id, rt.get_executor(), kOrigin);
  }

  // Blocks every injection until the test lets it go.
  host_input::testing::FakeAdapterScript blocking_adapter() {
    return {.name = "A", .during_inject = [this](const input::InputEvent&) {
              std::unique_lock lock(gate_mutex);
              gate_cv.wait(lock, [this] { return gate_open; });
            }};
  }

  static std::uint16_t port_of(const InputBridgeOpened& b) {
    return static_cast<std::uint16_t>(std::stoi(b.url.substr(b.url.rfind(':') + 1)));
  }
  static std::string host_of(const InputBridgeOpened& b) { return "127.0.0.1:" + std::to_string(port_of(b)); }

  static std::string post(const InputBridgeOpened& b, const std::string& body, const std::string& extra = "",
                          const std::string& token = "") {
    return "POST /input HTTP/1.1\r\nHost: " + host_of(b) + "\r\nOrigin: " + kOrigin +
           "\r\nAuthorization: Bearer " + (token.empty() ? b.token : token) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
  }

  // First, so that it outlives the endpoints bound to it.
  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  host_input::testing::Fakes fakes;
  std::unique_ptr<host_input::HostInputState> state;
  HostInputBridgeState bridges;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
};

TEST_F(InputBridge, OpeningChecksWindowRequestIdAndSessionInOrder) {
  EXPECT_EQ(open_bridge(kSession, "not-a-uuid", "remote-x").error(), "input_main_window_required");
  EXPECT_EQ(open_bridge(kSession, "not-a-uuid").error(), "input_diagnostic_invalid");
  EXPECT_EQ(open_bridge(kSession).error(), "input_session_expired");
  open_session(kSession);
  state->sessions.poison_for_test();
  EXPECT_EQ(open_bridge(kSession).error(), "input_worker_unavailable");
}

TEST_F(InputBridge, OpeningAnswersUrlAndTokenAndRecordsTheGrant) {
  open_session(kSession);
  const std::string request = "{6F1C1B3E-4D2A-4C5B-9E8F-7A6B5C4D3E20}";
  auto opened = open_bridge(kSession, request);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->url, "http://127.0.0.1:" + std::to_string(port_of(*opened)) + "/input");
  EXPECT_EQ(opened->token.size(), 64u);
  EXPECT_EQ(input_bridge_reply_json(*opened), "{\"url\":\"" + opened->url + "\",\"token\":\"" + opened->token + "\"}");
  auto grants = fakes.recorder->all();
  ASSERT_FALSE(grants.empty());
  const auto& grant = grants.back();
  EXPECT_EQ(grant.session_id, kSession);
  EXPECT_EQ(grant.record.stage, session_log::DiagnosticStage::grant);
  EXPECT_EQ(grant.record.input_operation, session_log::InputOperation::bridge);
  EXPECT_EQ(grant.record.code, session_log::DiagnosticCode::ok);
  EXPECT_EQ(grant.record.recovery_request_id, request);
}

TEST_F(InputBridge, RequestsAnswerAsTheEndpointsTableSays) {
  open_session(kSession, {.name = "A", .inject_errors = {{"key_down 65", "input_desktop_locked"}}});
  auto b = open_bridge();
  ASSERT_TRUE(b);
  const std::string host = "Host: " + host_of(*b) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"status", post(*b, R"({"action":"status"})"), 200, kStatus},
      {"inject", post(*b, R"({"action":"inject","event":{"type":"mouse_move","x":0.5,"y":0.25}})"), 200, kStatus},
      {"release", post(*b, R"(["release",null])"), 200, kStatus},
      {"release with recovery id", post(*b, R"({"action":"release","recoveryRequestId":"6f1c1b3e4d2a4c5b9e8f7a6b5c4d3e2f"})"),
       200, kStatus},
      {"status with recovery id",
       post(*b, R"({"action":"status","recoveryRequestId":"0b9d2c7e-5a41-4f3e-8c6d-2e1f0a9b8c7d"})"), 200, kStatus},
      {"status with a null recovery id", post(*b, R"({"action":"status","recoveryRequestId":null})"), 200, kStatus},
      {"status recovery id not a UUID", post(*b, R"({"action":"status","recoveryRequestId":"x"})"), 400,
       R"({"error":"input_diagnostic_invalid"})"},
      {"origin with a trailing slash",
       "POST /input HTTP/1.1\r\n" + host + "Origin: velto://localhost/\r\nContent-Length: 0\r\n\r\n", 403,
       R"({"error":"input_bridge_origin_denied"})"},
      {"localhost", "POST /input HTTP/1.1\r\nHost: localhost:" + std::to_string(port_of(*b)) +
                        "\r\nOrigin: velto://localhost\r\nContent-Length: 0\r\n\r\n",
       400, R"({"error":"input_bridge_request_invalid"})"},
      {"bare question mark", "POST /input? HTTP/1.1\r\n" + host + "Origin: velto://localhost\r\n\r\n", 404,
       R"({"error":"input_bridge_request_invalid"})"},
      {"HEAD", "HEAD /input HTTP/1.1\r\n" + host + "Origin: velto://localhost\r\n\r\n", 405,
       R"({"error":"input_bridge_request_invalid"})"},
      {"token in capitals", post(*b, "{}", "", std::string(64, 'A')), 401, R"({"error":"input_bridge_unauthorized"})"},
      {"charset", post(*b, "{}").replace(post(*b, "{}").find("application/json"), 16, "application/json;charset=utf-8"),
       415, R"({"error":"input_bridge_request_invalid"})"},
      {"empty body", post(*b, ""), 400, R"({"error":"input_event_invalid"})"},
      {"second JSON value", post(*b, R"({"action":"status"} {})"), 400, R"({"error":"input_event_invalid"})"},
      {"extra member", post(*b, R"({"action":"inject","event":{"type":0,"x":0,"y":0},"clientTime":1})"), 400,
       R"({"error":"input_event_invalid"})"},
      {"sequence 0", post(*b, R"({"action":"inject","event":{"type":0,"x":0,"y":0},"diagnosticSequence":0})"), 400,
       R"({"error":"input_diagnostic_invalid"})"},
      {"sequence 2^53",
       post(*b, R"({"action":"inject","event":{"type":0,"x":0,"y":0},"diagnosticSequence":9007199254740992})"), 400,
       R"({"error":"input_diagnostic_invalid"})"},
      {"follow without display",
       post(*b, R"({"action":"inject","event":{"type":"mouse_button_down","button":"left"},)"
                R"("followRequestId":"6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f"})"),
       400, R"({"error":"input_display_context_invalid"})"},
      {"display without generation", post(*b, R"({"action":"inject","event":{"type":0,"x":0,"y":0},"displayId":"d"})"),
       400, R"({"error":"input_display_context_invalid"})"},
      {"recovery id not a UUID", post(*b, R"({"action":"release","recoveryRequestId":"x"})"), 400,
       R"({"error":"input_diagnostic_invalid"})"},
      {"refused by the desktop", post(*b, R"({"action":"inject","event":{"type":"key_down","key_code":65}})"), 409,
       R"({"error":"input_injection_failed"})"},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(port_of(*b), c.request);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
    EXPECT_EQ(r->header("access-control-allow-origin").has_value(), c.status != 403) << c.what;
  }
  auto log = fakes.log->take();
  EXPECT_NE(std::find(log.begin(), log.end(), "A.move 0.500000,0.250000"), log.end());
  // The status asked for during a recovery was a status, and its records name the
  // recovery.
  bool named = false;
  for (const auto& r : fakes.recorder->all()) {
    if (r.record.recovery_request_id == "0b9d2c7e-5a41-4f3e-8c6d-2e1f0a9b8c7d") {
      EXPECT_EQ(r.record.input_operation, session_log::InputOperation::status);
      named = true;
    }
  }
  EXPECT_TRUE(named);
}

TEST_F(InputBridge, BodyLimitsAndTiming) {
  open_session(kSession);
  auto b = open_bridge();
  ASSERT_TRUE(b);
  // A declared 4097 is refused before any body byte is sent.
  {
    std::string head = post(*b, std::string(4097, ' '));
    head.resize(head.size() - 4097);
    RawConnection c(port_of(*b));
    ASSERT_TRUE(c.send(head));
    auto r = c.read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, R"({"error":"input_bridge_body_limit"})");
  }
  // Nor is any byte of a declared 2 MiB read.
  {
    std::string head = post(*b, "");
    head.replace(head.find("Content-Length: 0"), 17, "Content-Length: 2097152");
    const std::uint64_t before = loopback_http::body_receive_calls();
    RawConnection c(port_of(*b));
    ASSERT_TRUE(c.send(head));
    auto r = c.read_response(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(loopback_http::body_receive_calls() - before, 0u);
  }
  // 4096 bytes are read whole: a status request padded with whitespace.
  std::string padded = R"({"action":"status"})";
  padded.resize(4096, ' ');
  auto full = raw_exchange(port_of(*b), post(*b, padded));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  // Chunked, 4097 bytes in all.
  std::string chunked = post(*b, "");
  chunked.replace(chunked.find("Content-Length: 0"), 17, "Transfer-Encoding: chunked");
  chunked += "800\r\n" + std::string(2048, ' ') + "\r\n801\r\n" + std::string(2049, ' ') + "\r\n0\r\n\r\n";
  auto over = raw_exchange(port_of(*b), chunked);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  // A body that stops arriving.
  {
    RawConnection c(port_of(*b));
    std::string req = post(*b, R"({"action":"status"})");
    ASSERT_TRUE(c.send(req.substr(0, req.size() - 4)));
    auto r = c.read_response(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->body, R"({"error":"input_bridge_request_timeout"})");
  }
}

TEST_F(InputBridge, PreflightGrantsPrivateNetworkAccessWhenAsked) {
  open_session(kSession);
  auto b = open_bridge();
  ASSERT_TRUE(b);
  auto r = raw_exchange(port_of(*b), "OPTIONS /input HTTP/1.1\r\nHost: " + host_of(*b) +
                                         "\r\nOrigin: velto://localhost\r\nAccess-Control-Request-Method: POST\r\n"
                                         "Access-Control-Request-Headers: content-type, authorization\r\n"
                                         "Access-Control-Request-Private-Network: true\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header("access-control-allow-private-network"), std::optional<std::string>("true"));
}

TEST_F(InputBridge, ReplacingABridgeStopsTheOldPortAndToken) {
  open_session(kSession);
  auto first = open_bridge();
  ASSERT_TRUE(first);
  RawConnection open_on_first(port_of(*first));
  ASSERT_TRUE(open_on_first.valid());
  auto second = open_bridge();
  ASSERT_TRUE(second);
  EXPECT_NE(port_of(*first), port_of(*second));
  EXPECT_NE(first->token, second->token);
  auto dropped = open_on_first.read_until_close(10s);
  EXPECT_TRUE(dropped.closed);
  EXPECT_EQ(dropped.bytes, "");
  EXPECT_TRUE(eventually([&] { return !RawConnection(port_of(*first)).valid(); }));
  auto old_token = raw_exchange(port_of(*second), post(*second, R"({"action":"status"})", "", first->token));
  ASSERT_TRUE(old_token);
  EXPECT_EQ(old_token->status, 401);
  auto fresh = raw_exchange(port_of(*second), post(*second, R"({"action":"status"})"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
}

TEST_F(InputBridge, ABridgeEndsWithItsSessionsLease) {
  open_session(kSession);
  auto b = open_bridge();
  ASSERT_TRUE(b);
  fakes.clock->advance(31s);
  EXPECT_TRUE(eventually([&] { return !RawConnection(port_of(*b)).valid(); }));
}

TEST_F(InputBridge, TheNinthConnectionIsClosedWhileEightAreServed) {
  constexpr const char* kOther = "0b6c1a2e-0000-4000-8000-000000000001";
  open_session(kSession, blocking_adapter());
  open_session(kOther, blocking_adapter());
  auto a = open_bridge(kSession);
  auto b = open_bridge(kOther);
  ASSERT_TRUE(a && b);
  std::vector<RawConnection> served;
  for (int i = 0; i < 8; ++i) {
    const auto& bridge = i % 2 ? *a : *b;
    served.emplace_back(port_of(bridge));
    ASSERT_TRUE(served.back().send(post(bridge, R"({"action":"inject","event":{"type":0,"x":0.1,"y":0.1}})")));
  }
  ASSERT_TRUE(eventually([&] { return bridges.connection_permits->available() == 0; }));
  RawConnection ninth(port_of(*a));
  ASSERT_TRUE(ninth.send(post(*a, R"({"action":"status"})")));
  auto refused = ninth.read_until_close(10s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  for (auto& c : served) {
    auto r = c.read_response(30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Slow heads take all eight permits, but only for the header time-out: the page's
// next request gets in.
TEST_F(InputBridge, SlowHeadsLetGoOfThePermitsAfterTheHeaderTimeout) {
  open_session(kSession);
  auto b = open_bridge();
  ASSERT_TRUE(b);
  std::vector<RawConnection> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back(port_of(*b));
    slow.back().send("POST /input HTTP/1.1\r\nHost: ");
  }
  ASSERT_TRUE(eventually([&] { return bridges.connection_permits->available() == 0; }));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& c : slow) c.send("x");
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return bridges.connection_permits->available() == 8; }, 30s));
  trickling = false;
  trickle.join();
  auto r = raw_exchange(port_of(*b), post(*b, R"({"action":"status"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace velto::host_input_bridge
