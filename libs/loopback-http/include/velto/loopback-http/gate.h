#pragma once
// The gate every request of a loopback endpoint passes before its body is looked at,
// in a fixed order: origin, header block size, Host, path, liveness, method, then the
// preflight rules (OPTIONS) or the token and content type (POST). Each endpoint names
// the status and code of every refusal; only the origin refusal goes out without the
// CORS headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "velto/loopback-http/reply.h"

namespace velto::loopback_http {

using RequestHead = boost::beast::http::request_header<>;

inline constexpr std::size_t max_header_block = 4096;

struct Refusal {
  std::uint16_t status;
  std::string code;
};

struct GateReplies {
  Refusal origin;        // missing, repeated or foreign Origin
  Refusal head_invalid;  // header block over 4096, Host not the bound address
  Refusal path;          // not exactly the endpoint's path, or any query
  Refusal expired;       // the endpoint's liveness test failed
  Refusal method;        // neither OPTIONS nor POST
  Refusal preflight;     // Access-Control-Request-Headers/-Method not acceptable
  Refusal unauthorized;  // bearer token
  Refusal content_type;  // not exactly "application/json"
};

// The common statuses: 403 for the origin, preflight, method, token and content type,
// 400 for head and path, 410 when expired.
GateReplies standard_gate_replies(const std::string& permission_code, const std::string& invalid_code,
                                  const std::string& expired_code);

struct GateRules {
  std::string path;            // "/input"
  std::string allowed_origin;  // the web view's own origin
  std::string host_text;       // "127.0.0.1:<port>"
  GateReplies replies;
  // A passed preflight that asks for private-network access is granted it.
  bool grant_private_network = false;
};

struct GateOutcome {
  // Set when the gate answers: every refusal, and a preflight that passed (204).
  std::optional<Reply> reply;
  // A POST that passed the token and content type: the endpoint reads its body next.
  bool authenticated = false;
};

GateOutcome check_request(const RequestHead& head, const GateRules& rules, std::string_view token, bool live);

}  // namespace velto::loopback_http
