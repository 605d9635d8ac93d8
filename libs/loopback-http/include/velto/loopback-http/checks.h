#pragma once
// The header checks every loopback endpoint applies. Header names are matched without
// regard to case; a check that compares a value requires the header to occur exactly
// once. All are pure functions of one request head.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace velto::bridge_http {

using Headers = boost::beast::http::fields;

// Exactly one Authorization header whose value is "Bearer " and the token, byte for
// byte. Once the lengths agree the comparison does not stop at the first difference.
bool bearer_matches(const Headers& headers, std::string_view token);

// Exactly one `name` header whose value equals `expected` (no trimming, no case
// folding, no parameters).
bool header_equals(const Headers& headers, std::string_view name, std::string_view expected);

// The value as text when every byte is a tab or lies in 0x20..0x7E.
std::optional<std::string> visible_ascii(std::optional<std::string_view> value);

// The comma-separated list names only "authorization" and "content-type" (any case,
// surrounding whitespace trimmed, repeats allowed); an empty item or no list fails.
bool request_headers_allowed(const std::optional<std::string>& list);

// The first value of `name`, if any.
std::optional<std::string_view> first_value(const Headers& headers, std::string_view name);

// Sum over every field (each value of a repeated header counted) of name length +
// value length + 4.
std::size_t header_block_size(const Headers& headers);

}  // namespace velto::bridge_http
