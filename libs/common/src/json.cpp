#include "velto/common/json.h"

#include "velto/common/encoding.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <string>
#include <vector>

namespace velto::json {
namespace {

using nlohmann::json;

// Builds the value itself (rather than nlohmann's DOM parser) so that a repeated key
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

template <class Json>
void write_value(std::string& out, const Json& v, bool sort_keys);

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  // Printable ASCII other than the quote and the backslash goes out as it is, a run at
  // a time: large texts (frames, file chunks) are almost nothing else.
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      std::size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(s.substr(i));
      if (n == 0) {
        // Not UTF-8: the text must stay valid JSON, so the byte becomes U+FFFD.
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // A whole value keeps a fraction so that it reads back as a double.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

template <class Json>
void write_value(std::string& out, const Json& v, bool sort_keys) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:  // never produced by our parser; no JSON form
      out.append("null");
      return;
    case nlohmann::json::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(v.template get<std::int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(v.template get<std::uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      write_double(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const typename Json::string_t&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e, sort_keys);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      if (sort_keys) {
        // string_view compares as unsigned bytes, which is the order we promise.
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, m] : members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_value(out, *m, sort_keys);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) return fail("json_too_large");
  if (!is_valid_utf8(text)) return fail("json_invalid_utf8");
  // nlohmann skips a byte-order mark; JSON exchanged between systems has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("json_syntax");
  // nlohmann's lexer takes a NUL byte for the end of the input and would ignore what
  // follows. No JSON text holds a raw NUL, so parse up to it and call the rest trailing.
  const std::size_t nul = text.find('\0');
  const std::string_view body = text.substr(0, nul);
  StrictSax sax(limits);
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok || !sax.error().empty()) return fail(sax.error().empty() ? std::string("json_syntax") : sax.error());
  if (nul != std::string_view::npos) return fail("json_trailing_bytes");
  return sax.take();
}

std::string write_sorted(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, true);
  return out;
}

namespace {

// Where the string value of the top-level member `member` lies in a JSON object text
// (between its quotes). Only meaningful for a well-formed text: the strict parse that
// follows refuses any other.
std::optional<std::pair<std::size_t, std::size_t>> top_member_string(std::string_view t, std::string_view member) {
  int depth = 0;
  bool expect_key = false, matched = false, after_colon = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
      if (j >= t.size()) return std::nullopt;
      if (depth == 1) {
        const std::string_view content = t.substr(i + 1, j - i - 1);
        if (expect_key) {
          matched = content == member;
          expect_key = false;
        } else if (matched && after_colon) {
          return std::make_pair(i + 1, j);
        }
      }
      i = j;
    } else if (c == '{' || c == '[') {
      if (++depth == 1) {
        if (c != '{') return std::nullopt;
        expect_key = true;
      }
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (depth == 1 && c == ',') {
      expect_key = true;
      matched = after_colon = false;
    } else if (depth == 1 && c == ':') {
      after_colon = true;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> parse_strict_withholding(std::span<const std::uint8_t> text, std::string_view member,
                                                SecretBytes& secret, const Limits& limits) {
  secret.clear();
  SecretBytes copy(text.data(), text.size());
  std::string_view view(reinterpret_cast<const char*>(copy.data()), copy.size());
  if (auto at = top_member_string(view, member)) {
    const std::string_view value = view.substr(at->first, at->second - at->first);
    // Only printable ASCII without escapes is withheld: zeros in its place then leave
    // exactly the same text valid or invalid for the parser.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; });
    if (plain) {
      secret = SecretBytes(copy.data() + at->first, value.size());
      std::fill(copy.data() + at->first, copy.data() + at->second, static_cast<std::uint8_t>('0'));
    }
  }
  auto parsed = parse_strict(view, limits);
  if (!parsed) secret.clear();
  return parsed;
}

std::string write_ordered(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, false);
  return out;
}

namespace detail {

Result<std::string> read_string(const nlohmann::json& v) {
  if (!v.is_string()) return fail("json_wrong_type");
  return v.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return fail("json_wrong_type");
  return v.get<bool>();
}

Result<double> read_double(const nlohmann::json& v) {
  if (!v.is_number()) return fail("json_wrong_type");
  return v.get<double>();
}

}  // namespace detail

Result<ObjectReader> ObjectReader::open(const nlohmann::json& value, UnknownKeys unknown) {
  if (!value.is_object()) return fail("json_not_object");
  return ObjectReader(&value, unknown);
}

const nlohmann::json* ObjectReader::lookup(std::string_view key) {
  read_.emplace(key);
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

const nlohmann::json* ObjectReader::raw(std::string_view key) { return lookup(key); }

Result<ObjectReader> ObjectReader::object(std::string_view key, UnknownKeys unknown) {
  const nlohmann::json* v = lookup(key);
  if (v == nullptr) return noted<ObjectReader>(key, fail("json_missing_field"));
  if (!v->is_object()) return noted<ObjectReader>(key, fail("json_wrong_type"));
  return ObjectReader(v, unknown);
}

Result<std::optional<ObjectReader>> ObjectReader::optional_object(std::string_view key, UnknownKeys unknown) {
  const nlohmann::json* v = lookup(key);
  if (v == nullptr || v->is_null()) return std::optional<ObjectReader>{};
  if (!v->is_object()) return noted<std::optional<ObjectReader>>(key, fail("json_wrong_type"));
  return std::optional<ObjectReader>(ObjectReader(v, unknown));
}

Result<const nlohmann::json*> ObjectReader::array(std::string_view key) {
  const nlohmann::json* v = lookup(key);
  if (v == nullptr) return noted<const nlohmann::json*>(key, fail("json_missing_field"));
  if (!v->is_array()) return noted<const nlohmann::json*>(key, fail("json_wrong_type"));
  return v;
}

Result<const nlohmann::json*> ObjectReader::optional_array(std::string_view key) {
  const nlohmann::json* v = lookup(key);
  if (v == nullptr || v->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!v->is_array()) return noted<const nlohmann::json*>(key, fail("json_wrong_type"));
  return v;
}

Status ObjectReader::finish() const {
  if (unknown_ == UnknownKeys::allow) return {};
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    if (!read_.contains(it.key())) {
      failed_key_ = it.key();
      return fail("json_unknown_field");
    }
  }
  return {};
}

}  // namespace velto::json
