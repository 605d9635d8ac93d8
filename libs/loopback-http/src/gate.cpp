#include "velto/loopback-http/gate.h"

#include "velto/loopback-http/checks.h"

namespace velto::loopback_http {

namespace http = boost::beast::http;

GateReplies standard_gate_replies(const std::string& permission_code, const std::string& invalid_code,
                                  const std::string& expired_code) {
  return GateReplies{
      .origin = {403, permission_code},
      .head_invalid = {400, invalid_code},
      .path = {400, invalid_code},
      .expired = {410, expired_code},
      .method = {403, permission_code},
      .preflight = {403, permission_code},
      .unauthorized = {403, permission_code},
      .content_type = {403, permission_code},
  };
}

GateOutcome check_request(const RequestHead& head, const GateRules& rules, std::string_view token, bool live) {
  auto refuse = [&](const Refusal& r, bool cors) {
    return GateOutcome{error_reply(r.status, r.code, cors ? std::optional<std::string>(rules.allowed_origin)
                                                          : std::nullopt)};
  };
  if (!bridge_http::header_equals(head, "origin", rules.allowed_origin)) return refuse(rules.replies.origin, false);
  if (bridge_http::header_block_size(head) > max_header_block) return refuse(rules.replies.head_invalid, true);
  if (!bridge_http::header_equals(head, "host", rules.host_text)) return refuse(rules.replies.head_invalid, true);
  // The whole target: a query, even a bare "?", is no longer the path.
  auto target = head.target();
  if (std::string_view(target.data(), target.size()) != rules.path) return refuse(rules.replies.path, true);
  if (!live) return refuse(rules.replies.expired, true);

  if (head.method() == http::verb::options) {
    auto requested = bridge_http::visible_ascii(bridge_http::first_value(head, "access-control-request-headers"));
    if (!bridge_http::request_headers_allowed(requested) ||
        !bridge_http::header_equals(head, "access-control-request-method", "POST")) {
      return refuse(rules.replies.preflight, true);
    }
    Reply reply = json_reply(204, {}, rules.allowed_origin);
    if (rules.grant_private_network &&
        bridge_http::header_equals(head, "access-control-request-private-network", "true")) {
      reply.insert("access-control-allow-private-network", "true");
    }
    return GateOutcome{std::move(reply)};
  }
  // Method by its text: the parser maps unknown methods to one value.
  if (head.method() != http::verb::post || head.method_string() != "POST") return refuse(rules.replies.method, true);
  if (!bridge_http::bearer_matches(head, token)) return refuse(rules.replies.unauthorized, true);
  if (!bridge_http::header_equals(head, "content-type", "application/json")) {
    return refuse(rules.replies.content_type, true);
  }
  return GateOutcome{std::nullopt, true};
}

}  // namespace velto::loopback_http
