// fuzz-deps: velto_common
// The strict JSON reader on arbitrary bytes: it must accept, refuse (with the same code)
// and build exactly as a reader on nlohmann's own parser does, give a value that the
// writers turn into text it reads back to the same value; and
// withholding a top-level member's text must change nothing but where that text lives.

#include "velto/common/encoding.h"
#include "velto/common/json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace {

using velto::json::IntegerRules;
using velto::json::Limits;
using velto::json::ObjectReader;
using velto::json::UnknownKeys;
using nlohmann::json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_strict_json: %s\n", what);
    std::abort();
  }
}

// The reader as it was first written, on nlohmann's own lexer and parser: the fast
// reader must accept, refuse and build exactly as it does.
// It builds the value itself (rather than nlohmann's DOM parser) so that a repeated key
// is seen before it would overwrite the first one.
class StrictSax {
 public:
  explicit StrictSax(const Limits& limits) : limits_(limits) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return refuse("json_syntax"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (stack_.back()->contains(k)) return refuse("json_duplicate_key");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_.empty()) return false;
    // The message quotes the last token read; only the part before it says what went
    // wrong, so a string that happens to hold "UTF-8" cannot change the code.
    std::string_view what = ex.what();
    what = what.substr(0, what.find("; last read:"));
    if (complete_) {
      error_ = "json_trailing_bytes";
    } else if (what.find("surrogate") != std::string_view::npos ||
               what.find("UTF-8") != std::string_view::npos) {
      error_ = "json_invalid_utf8";
    } else if (what.find("number overflow") != std::string_view::npos) {
      error_ = "json_number_out_of_range";
    } else {
      error_ = "json_syntax";
    }
    return false;
  }

  const std::string& error() const { return error_; }
  json take() { return std::move(root_); }

 private:
  bool refuse(const char* code) {
    error_ = code;
    return false;
  }

  // Places a finished value into its parent; returns the place for containers.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto [it, inserted] = parent.emplace(std::move(key_), std::move(v));
    return &it.value();
  }

  bool put(json&& v) {
    place(std::move(v));
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool open(json&& container) {
    if (stack_.size() + 1 > limits_.max_depth) return refuse("json_too_deep");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  const Limits& limits_;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
  bool complete_ = false;
};


std::optional<std::string> reference_error(std::string_view text, const Limits& limits, nlohmann::json& out) {
  if (text.size() > limits.max_bytes) return "json_too_large";
  if (!velto::is_valid_utf8(text)) return "json_invalid_utf8";
  if (text.starts_with("\xEF\xBB\xBF")) return "json_syntax";
  const std::size_t nul = text.find('\0');
  const std::string_view body = text.substr(0, nul);
  StrictSax sax(limits);
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || !sax.error().empty()) return sax.error().empty() ? std::string("json_syntax") : sax.error();
  if (nul != std::string_view::npos) return "json_trailing_bytes";
  out = sax.take();
  return std::nullopt;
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
  nlohmann::json expected;
  const auto expected_error = reference_error(text, limits, expected);
  check(parsed.ok() == !expected_error.has_value(), "accepted or refused unlike nlohmann's parser");
  if (expected_error) {
    check(parsed.error() == *expected_error, "refused with another code than nlohmann's parser");
  } else {
    check(*parsed == expected && parsed->dump() == expected.dump(), "read another value than nlohmann's parser");
  }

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
