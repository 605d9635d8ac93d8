#include "network_probe.h"

#include "velto/common/encoding.h"

namespace velto::commands {
namespace {

using Json = nlohmann::json;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Json probe_answer_json(const ProbeAnswer& answer) {
  Json out = Json::object();
  out["status"] = answer.status;
  out["httpStatus"] = answer.http_status ? Json(*answer.http_status) : Json(nullptr);
  return out;
}

bool is_probe_host_name(std::string_view host) {
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (!is_alnum(label.front()) || !is_alnum(label.back())) return false;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

std::optional<std::uint16_t> parse_probe_http_status(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  if (value < 100 || value > 599) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view classify_curl_exit(int exit_status) {
  switch (exit_status) {
    case 5:
    case 6:
      return "dns";
    case 7:
    case 52:
    case 55:
    case 56:
      return "connect";
    case 35:
    case 51:
    case 58:
    case 59:
    case 60:
    case 64:
    case 66:
    case 77:
    case 80:
    case 82:
    case 83:
    case 90:
    case 91:
      return "tls";
    case 28:
      return "timeout";
    default:
      return "unknown";
  }
}

}  // namespace velto::commands
