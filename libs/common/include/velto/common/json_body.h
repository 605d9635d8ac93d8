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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::json {

// Long strings of the top-level object left in the text: a member named in `keys`
// whose value is a string of at least `min_size` bytes with no escape gets an empty
// string in the document and its text, a view into the body, here. The text is the
// value the document would have held.
struct BodyViews {
  std::vector<std::string_view> keys;
  std::size_t min_size = 4096;
  std::vector<std::pair<std::string, std::string_view>> taken;

  const std::string_view* find(std::string_view key) const {
    for (const auto& [k, v] : taken) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

Result<nlohmann::json> parse_body(std::string_view text, std::size_t max_depth = 8, BodyViews* views = nullptr);

}  // namespace velto::json
