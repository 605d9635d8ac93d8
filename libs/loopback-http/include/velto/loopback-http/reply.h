#pragma once
// The replies of every loopback endpoint: a fixed header set in a fixed order and
// errors as {"error":"<code>"}. With an accepted origin the CORS headers go out too;
// without one the page cannot read the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velto::loopback_http {

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

Reply json_reply(std::uint16_t status, std::string body, const std::optional<std::string>& accepted_origin);
// `code` is snake_case ASCII and goes into the body unescaped.
Reply error_reply(std::uint16_t status, std::string_view code, const std::optional<std::string>& accepted_origin);

}  // namespace velto::loopback_http
