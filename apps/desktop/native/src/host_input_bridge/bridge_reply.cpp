#include "host_input_bridge/bridge_reply.h"

#include <array>
#include <limits>

#include "velto/loopback-http/reply.h"

namespace velto::host_input_bridge {

BridgeReply bridge_json_response(std::uint16_t status, std::string body,
                                 const std::optional<std::string>& accepted_origin) {
  return loopback_http::json_reply(status, std::move(body), accepted_origin);
}

BridgeReply bridge_error_response(std::uint16_t status, std::string_view code,
                                  const std::optional<std::string>& accepted_origin) {
  return loopback_http::error_reply(status, code, accepted_origin);
}

std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace velto::host_input_bridge

namespace velto::bridge_http {

std::pair<std::uint16_t, std::string_view> input_error_status(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 13> table = {{
      {"input_queue_full", 503},
      {"input_event_invalid", 400},
      {"input_session_expired", 410},
      {"input_display_changed", 409},
      {"input_diagnostic_invalid", 400},
      {"input_elevation_required", 409},
      {"input_worker_unavailable", 503},
      {"input_helper_unavailable", 503},
      {"input_display_unavailable", 409},
      {"input_desktop_unavailable", 409},
      {"input_display_context_invalid", 400},
      {"input_helper_protocol_invalid", 503},
      {"input_helper_identity_invalid", 503},
  }};
  for (const auto& [known, status] : table) {
    if (known == code) return {status, known};
  }
  return {409, "input_injection_failed"};
}

}  // namespace velto::bridge_http
