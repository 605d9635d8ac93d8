#pragma once
// The reply conventions every loopback endpoint ("/input", "/peer", "/lan") shares:
// a fixed header set in a fixed order, errors as {"error":"<code>"}, and the HTTP
// status of each input error code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velto/loopback-http/reply.h"

namespace velto::host_input_bridge {

using BridgeReply = loopback_http::Reply;

// `accepted_origin` is given only when the request's Origin was verified to be the
// endpoint's own; without it no CORS headers go out and the page cannot read the reply.
BridgeReply bridge_json_response(std::uint16_t status, std::string body,
                                 const std::optional<std::string>& accepted_origin);
// `code` is a snake_case ASCII code and goes into the body unescaped.
BridgeReply bridge_error_response(std::uint16_t status, std::string_view code,
                                  const std::optional<std::string>& accepted_origin);

// The declared body length of a request, from its first Content-Length value; nothing
// when absent or not a plain unsigned decimal.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value);

}  // namespace velto::host_input_bridge

namespace velto::bridge_http {

// The status of an input error code and the code the reply carries: the listed codes
// keep their text, every other code goes out as 409 "input_injection_failed".
std::pair<std::uint16_t, std::string_view> input_error_status(std::string_view code);

}  // namespace velto::bridge_http
