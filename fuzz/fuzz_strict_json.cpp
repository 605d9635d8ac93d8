// fuzz-deps: velto_common
// The strict JSON reader on arbitrary bytes: it must refuse with one of its codes or
// give a value that the writers turn into text it reads back to the same value; and
// withholding a top-level member's text must change nothing but where that text lives.

#include "velto/common/json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace {

using velto::json::IntegerRules;
using velto::json::Limits;
using velto::json::ObjectReader;
using velto::json::UnknownKeys;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_strict_json: %s\n", what);
    std::abort();
  }
}

// Reads every member of every object the way command decoders do.
void read_fields(const nlohmann::json& v, int depth) {
  if (depth > 8) return;
  if (v.is_array()) {
    for (const auto& e : v) read_fields(e, depth + 1);
    return;
  }
  if (!v.is_object()) {
    (void)velto::json::read_as<std::int32_t>(v, IntegerRules{.allow_whole_float = true});
    return;
  }
  auto reader = ObjectReader::open(v, UnknownKeys::refuse);
  check(reader.ok(), "object refused by ObjectReader::open");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    switch (key.size() % 6) {
      case 0: (void)reader->optional<std::string>(key); break;
      case 1: (void)reader->optional<std::uint64_t>(key, {.allow_whole_float = true}); break;
      case 2: (void)reader->optional<std::int8_t>(key); break;
      case 3: (void)reader->optional<double>(key); break;
      case 4: (void)reader->optional<bool>(key); break;
      default: {
        auto inner = reader->optional_object(key);
        if (inner && *inner) (void)(*inner)->finish();
      }
    }
    read_fields(it.value(), depth + 1);
  }
  check(reader->finish().ok(), "every key was read, yet finish() refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> kCodes = {
      "json_syntax",        "json_invalid_utf8",   "json_duplicate_key",       "json_too_deep",
      "json_too_large",     "json_trailing_bytes", "json_number_out_of_range",
  };
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Limits limits{.max_depth = 32, .max_bytes = 1 << 16};
  auto parsed = velto::json::parse_strict(text, limits);

  // Withholding a top-level member's text changes nothing but where that text lives.
  velto::SecretBytes secret;
  auto withheld = velto::json::parse_strict_withholding(std::span(data, size), "k", secret, limits);
  check(withheld.ok() == parsed.ok(), "withholding changed whether the text parses");
  if (!parsed) {
    check(withheld.error() == parsed.error(), "withholding changed the error");
    check(secret.empty(), "a refused text withheld something");
  } else if (!secret.empty()) {
    const auto& original = (*parsed)["k"];
    check(original.is_string() && original.get_ref<const std::string&>() ==
                                      std::string(reinterpret_cast<const char*>(secret.data()), secret.size()),
          "the withheld text is not the member's value");
    check((*withheld)["k"] == std::string(secret.size(), '0'), "the tree still holds the withheld text");
  } else {
    check(*withheld == *parsed, "nothing withheld, yet another value");
  }

  if (!parsed) {
    check(kCodes.contains(parsed.error()), "unknown error code");
    return 0;
  }
  const std::string sorted = velto::json::write_sorted(*parsed);
  auto back = velto::json::parse_strict(sorted, limits);
  check(back.ok(), "written text refused by the strict reader");
  check(*back == *parsed, "written text reads back to another value");
  check(velto::json::write_sorted(*back) == sorted, "writing is not stable");

  const nlohmann::ordered_json ordered = *parsed;
  auto ordered_back = velto::json::parse_strict(velto::json::write_ordered(ordered), limits);
  check(ordered_back.ok() && *ordered_back == *parsed, "ordered text reads back to another value");

  read_fields(*parsed, 0);
  return 0;
}
