#pragma once
// The JSON body of a loopback request, read in one pass: the same value parse_strict
// gives, but fast on bodies of megabytes that are mostly one long string. Only
// objects, arrays and strings are read: an endpoint whose requests hold no numbers,
// true, false or null refuses them here with the same answer it would give later.
// Keys repeat nowhere; nesting deeper than `max_depth` is refused.
//
// Error codes: "json_invalid_utf8", "json_syntax", "json_duplicate_key",
// "json_too_deep", "json_trailing_bytes".

#include "velto/common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace velto::json {

Result<nlohmann::json> parse_body(std::string_view text, std::size_t max_depth = 8);

}  // namespace velto::json
