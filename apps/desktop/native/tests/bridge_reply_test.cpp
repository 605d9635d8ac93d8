#include "host_input_bridge/bridge_reply.h"

#include <gtest/gtest.h>

namespace velto::host_input_bridge {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers headers_of(const BridgeReply& reply) {
  Headers out;
  for (const auto& field : reply) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

const std::string origin = "velto://localhost";

TEST(BridgeReply, ErrorWithoutOriginCarriesNoCorsHeaders) {
  auto reply = bridge_error_response(403, "input_bridge_origin_denied", std::nullopt);
  EXPECT_EQ(reply.result_int(), 403u);
  EXPECT_EQ(headers_of(reply), (Headers{{"content-type", "application/json"}, {"cache-control", "no-store"}}));
  EXPECT_EQ(reply.body(), R"({"error":"input_bridge_origin_denied"})");
}

TEST(BridgeReply, AcceptedOriginAddsTheCorsHeadersInOrder) {
  const Headers six = {{"content-type", "application/json"},
                       {"cache-control", "no-store"},
                       {"access-control-allow-origin", origin},
                       {"vary", "Origin"},
                       {"access-control-allow-methods", "POST"},
                       {"access-control-allow-headers", "authorization, content-type"}};
  auto error = bridge_error_response(410, "input_session_expired", origin);
  EXPECT_EQ(headers_of(error), six);
  EXPECT_EQ(error.body(), R"({"error":"input_session_expired"})");

  auto preflight = bridge_json_response(204, "", origin);
  EXPECT_EQ(preflight.result_int(), 204u);
  EXPECT_EQ(headers_of(preflight), six);
  EXPECT_TRUE(preflight.body().empty());
}

TEST(BridgeReply, InputErrorStatusTable) {
  const std::vector<std::tuple<std::string, unsigned, std::string>> cases = {
      {"input_queue_full", 503, "input_queue_full"},
      {"input_event_invalid", 400, "input_event_invalid"},
      {"input_session_expired", 410, "input_session_expired"},
      {"input_display_changed", 409, "input_display_changed"},
      {"input_diagnostic_invalid", 400, "input_diagnostic_invalid"},
      {"input_elevation_required", 409, "input_elevation_required"},
      {"input_worker_unavailable", 503, "input_worker_unavailable"},
      {"input_helper_unavailable", 503, "input_helper_unavailable"},
      {"input_display_unavailable", 409, "input_display_unavailable"},
      {"input_desktop_unavailable", 409, "input_desktop_unavailable"},
      {"input_display_context_invalid", 400, "input_display_context_invalid"},
      {"input_helper_protocol_invalid", 503, "input_helper_protocol_invalid"},
      {"input_helper_identity_invalid", 503, "input_helper_identity_invalid"},
      {"input_desktop_locked", 409, "input_injection_failed"},
      {"input_x11_unavailable", 409, "input_injection_failed"},
      {"INPUT_QUEUE_FULL", 409, "input_injection_failed"},
      {"input_queue_full ", 409, "input_injection_failed"},
      {"", 409, "input_injection_failed"},
  };
  for (const auto& [code, status, reply_code] : cases) {
    auto [got_status, got_code] = bridge_http::input_error_status(code);
    EXPECT_EQ(got_status, status) << code;
    EXPECT_EQ(got_code, reply_code) << code;
  }
}

TEST(BridgeReply, DeclaredLength) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> cases = {
      {std::nullopt, std::nullopt},
      {"4096", 4096},
      {"+4096", 4096},
      {"0004096", 4096},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 4096", std::nullopt},
      {"4096 ", std::nullopt},
      {"\t4096", std::nullopt},
      {"4e3", std::nullopt},
      {"40 96", std::nullopt},
      {"4096\x80", std::nullopt},
      {std::string("40\0" "96", 5), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    std::optional<std::string_view> v;
    if (value) v = *value;
    EXPECT_EQ(parse_content_length(v), expected) << value.value_or("(none)");
  }
}

}  // namespace
}  // namespace velto::host_input_bridge
