#include <gtest/gtest.h>

#include <velto/webview-shell/ipc.h>

using namespace velto::shell;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(IpcCall, DecodesCommandAndPayload) {
  auto c = decode_ipc_call("POST", "velto://localhost", "velto-ipc://localhost/legal_status", bytes("{\"a\":[1,{\"b\":null}]}"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->command, "legal_status");
  EXPECT_EQ(std::get<nlohmann::json>(c->payload), nlohmann::json::parse("{\"a\":[1,{\"b\":null}]}"));

  // Names travel percent-encoded and come back exactly as sent.
  auto p = decode_ipc_call("POST", "velto://localhost", "velto-ipc://localhost/plugin%3Awindow%7Cshow%20%C4%9F", {});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->command, "plugin:window|show \xc4\x9f");
  EXPECT_EQ(std::get<nlohmann::json>(p->payload), nlohmann::json::object());

  auto raw = decode_ipc_call("POST", "velto://localhost", "velto-ipc://localhost/upload?bytes", {0, 255, '{'});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::get<std::vector<uint8_t>>(raw->payload), (std::vector<uint8_t>{0, 255, '{'}));
}

TEST(IpcCall, Refusals) {
  struct Case {
    const char* method;
    std::optional<std::string_view> origin;
    const char* uri;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"POST", std::nullopt, "velto-ipc://localhost/x", "{}", 403, "ipc_origin_refused"},
      {"POST", "null", "velto-ipc://localhost/x", "{}", 403, "ipc_origin_refused"},
      {"POST", "http://velto.localhost", "velto-ipc://localhost/x", "{}", 403, "ipc_origin_refused"},
      {"POST", "velto://localhost:1", "velto-ipc://localhost/x", "{}", 403, "ipc_origin_refused"},
      {"POST", "velto://localhost/", "velto-ipc://localhost/x", "{}", 403, "ipc_origin_refused"},
      {"POST", "VELTO://LOCALHOST", "velto-ipc://localhost/x", "{}", 403, "ipc_origin_refused"},
      {"GET", "velto://localhost", "velto-ipc://localhost/x", "", 405, "ipc_method_refused"},
      {"post", "velto://localhost", "velto-ipc://localhost/x", "", 405, "ipc_method_refused"},
      {"POST", "velto://localhost", "velto-ipc://localhost/", "{}", 404, "ipc_request_invalid"},
      {"POST", "velto://localhost", "velto-ipc://other/x", "{}", 404, "ipc_request_invalid"},
      {"POST", "velto://localhost", "velto-ipc://localhost:9/x", "{}", 404, "ipc_request_invalid"},
      {"POST", "velto://localhost", "velto://localhost/x", "{}", 404, "ipc_request_invalid"},
      {"POST", "velto://localhost", "velto-ipc://localhost/%FF", "{}", 400, "ipc_request_invalid"},
      {"POST", "velto://localhost", "velto-ipc://localhost/a%00b", "{}", 400, "ipc_request_invalid"},
      {"POST", "velto://localhost", "velto-ipc://localhost/x", "{nope", 400, "ipc_payload_invalid"},
      {"POST", "velto://localhost", "velto-ipc://localhost/x", "{\"a\":1,\"a\":2}", 400, "ipc_payload_invalid"},
      {"POST", "velto://localhost", "velto-ipc://localhost/x", "{} {}", 400, "ipc_payload_invalid"},
      {"POST", "velto://localhost", "velto-ipc://localhost/x", std::string(200, '[') + std::string(200, ']'), 400,
       "ipc_payload_invalid"},
  };
  for (const Case& c : cases) {
    auto r = decode_ipc_call(c.method, c.origin, c.uri, bytes(c.body));
    ASSERT_FALSE(r.ok()) << c.uri << " " << c.origin.value_or("-");
    EXPECT_EQ(r.error().status, c.status) << c.uri << " " << c.origin.value_or("-");
    EXPECT_EQ(r.error().code, c.code) << c.uri << " " << c.origin.value_or("-");
    EXPECT_EQ(r.error().own_origin, c.status != 403);
  }
  std::vector<uint8_t> huge(kMaxIpcPayloadBytes + 1, '1');
  auto big = decode_ipc_call("POST", "velto://localhost", "velto-ipc://localhost/x", std::move(huge));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, "ipc_payload_too_large");
}

}  // namespace
