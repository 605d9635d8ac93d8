#include "velto/common/json.h"

#include "velto/common/encoding.h"
#include "json_scan.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <string>
#include <vector>

namespace velto::json {
namespace {

using nlohmann::json;

// Reads the whole text in one pass, building the value itself so that a repeated key
// is seen before it would overwrite the first one. It accepts exactly what nlohmann's
// strict parser accepts and gives the same values (integers that fit 64 bits as
// integers, every other number as a double), but moves through long strings a run at
// a time instead of byte by byte. The text is known to be UTF-8 without a NUL.
//
// A fault met once the root value is complete is "json_trailing_bytes", wherever it
// lies; before that, a lone or unpaired surrogate escape is "json_invalid_utf8", a
// number beyond a double's range "json_number_out_of_range", anything else
// "json_syntax".
class StrictReader {
 public:
  StrictReader(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

  Result<json> read() {
    // A state machine over an explicit stack: nesting never grows the machine stack.
    bool want_value = true;
    for (;;) {
      if (want_value) {
        if (!value(want_value)) return fail(error_);
      } else {
        if (stack_.empty()) break;
        if (!after_value(want_value)) return fail(error_);
      }
    }
    skip_space();
    if (at_ != text_.size()) return fail("json_trailing_bytes");
    return std::move(root_);
  }

 private:
  struct Frame {
    json* node;
    bool object;
  };

  bool refuse(const char* code) {
    error_ = complete_ ? "json_trailing_bytes" : code;
    return false;
  }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++at_;
    }
  }

  // Places a finished value into its parent; the place, for containers.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back().node;
    if (!stack_.back().object) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto [it, inserted] = parent.emplace(std::move(key_), std::move(v));
    return &it.value();
  }

  void put(json&& v) {
    place(std::move(v));
    if (stack_.empty()) complete_ = true;
  }

  // At '{' or '[': the container, then its end or what its first member wants.
  bool open(json&& container, bool object, bool& want_value) {
    if (stack_.size() + 1 > limits_.max_depth) return refuse("json_too_deep");
    json* node = place(std::move(container));
    stack_.push_back({node, object});
    ++at_;
    skip_space();
    if (at_ < text_.size() && text_[at_] == (object ? '}' : ']')) {
      ++at_;
      close_container();
      want_value = false;
      return true;
    }
    want_value = true;
    return !object || member_key();
  }

  void close_container() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
  }

  // At a member's key: the key, the duplicate check and the colon.
  bool member_key() {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '"') return refuse("json_syntax");
    std::string key;
    if (!string(key)) return false;
    if (stack_.back().node->contains(key)) return refuse("json_duplicate_key");
    key_ = std::move(key);
    skip_space();
    if (at_ >= text_.size() || text_[at_] != ':') return unexpected();
    ++at_;
    return true;
  }

  // A token where another was due. A string there is read first, as a lexer reads the
  // whole next token before its kind is judged: a fault inside it (a bad surrogate)
  // names the refusal.
  bool unexpected() {
    if (at_ < text_.size() && text_[at_] == '"') {
      std::string ignored;
      if (!string(ignored)) return false;
    }
    return refuse("json_syntax");
  }

  // After a value inside a container: a separator and the next member's key, or the
  // end of the container.
  bool after_value(bool& want_value) {
    skip_space();
    if (at_ >= text_.size()) return refuse("json_syntax");
    const char c = text_[at_];
    const bool object = stack_.back().object;
    if (c == ',') {
      ++at_;
      want_value = true;
      return !object || member_key();
    }
    if (c == (object ? '}' : ']')) {
      ++at_;
      close_container();
      want_value = false;
      return true;
    }
    return unexpected();
  }

  // One value: a scalar is placed whole, a container opened.
  bool value(bool& want_value) {
    skip_space();
    if (at_ >= text_.size()) return refuse("json_syntax");
    const char c = text_[at_];
    if (c == '{') return open(json::object(), true, want_value);
    if (c == '[') return open(json::array(), false, want_value);
    want_value = false;
    switch (c) {
      case '"': {
        std::string text;
        if (!string(text)) return false;
        put(json(std::move(text)));
        return true;
      }
      case 't': return literal("true", json(true));
      case 'f': return literal("false", json(false));
      case 'n': return literal("null", json(nullptr));
      default: return number();
    }
  }

  bool literal(std::string_view word, json&& v) {
    if (text_.substr(at_, word.size()) != word) return refuse("json_syntax");
    at_ += word.size();
    put(std::move(v));
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const std::size_t start = at_;
    const auto here = [&] { return at_ < text_.size() ? text_[at_] : '\0'; };
    bool negative = false, whole = true;
    if (here() == '-') {
      negative = true;
      ++at_;
    }
    if (here() == '0') {
      ++at_;
    } else if (digit(here())) {
      while (digit(here())) ++at_;
    } else {
      return refuse("json_syntax");
    }
    if (here() == '.') {
      whole = false;
      ++at_;
      if (!digit(here())) return refuse("json_syntax");
      while (digit(here())) ++at_;
    }
    if (here() == 'e' || here() == 'E') {
      whole = false;
      ++at_;
      if (here() == '+' || here() == '-') ++at_;
      if (!digit(here())) return refuse("json_syntax");
      while (digit(here())) ++at_;
    }
    const std::string_view token = text_.substr(start, at_ - start);
    if (whole) {
      if (negative) {
        json::number_integer_t v = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc() && end == token.data() + token.size()) {
          put(json(v));
          return true;
        }
      } else {
        json::number_unsigned_t v = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc() && end == token.data() + token.size()) {
          put(json(v));
          return true;
        }
      }
    }
    // Beyond 64 bits, or with a fraction or exponent: the nearest double, read in the C
    // locale whatever the process's locale says the decimal point is.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(token);
    const double d = ::strtod_l(copy.c_str(), nullptr, c_locale);
    if (!std::isfinite(d)) return refuse("json_number_out_of_range");
    put(json(d));
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (text_.size() - at_ < 4) return false;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[at_ + static_cast<std::size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    at_ += 4;
    out = v;
    return true;
  }


  // Where the string whose text goes on at `from` ends (its closing quote, or where
  // the reading will refuse it): its value is at most that many bytes long.
  std::size_t string_end(std::size_t from) const {
    for (;;) {
      bool high = false;
      from = detail::plain_run_end(text_, from, high);
      if (from >= text_.size() || text_[from] != '\\') return from;
      from += 2;
      if (from >= text_.size()) return text_.size();
    }
  }

  // At the opening quote: the string's value into `out`, at_ past the closing quote.
  bool string(std::string& out) {
    ++at_;
    bool reserved = false;
    for (;;) {
      bool high = false;
      const std::size_t run = at_;
      at_ = detail::plain_run_end(text_, at_, high);
      out.append(text_.data() + run, at_ - run);
      if (at_ >= text_.size()) return refuse("json_syntax");  // no closing quote
      const char c = text_[at_++];
      if (c == '"') return true;
      if (!reserved) {
        // A string with escapes (a wire text inside a body is mostly one) is sized once,
        // instead of growing by doubling and copying a megabyte again.
        reserved = true;
        out.reserve(out.size() + (string_end(at_ - 1) - (at_ - 1)));
      }
      if (c != '\\') return refuse("json_syntax");  // a raw control character
      if (at_ >= text_.size()) return refuse("json_syntax");
      switch (text_[at_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return refuse("json_syntax");
          if (cp >= 0xdc00 && cp <= 0xdfff) return refuse("json_invalid_utf8");  // a lone low surrogate
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (text_.size() - at_ < 2 || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
              return refuse("json_invalid_utf8");
            }
            at_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return refuse("json_syntax");
            if (low < 0xdc00 || low > 0xdfff) return refuse("json_invalid_utf8");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return refuse("json_syntax");
      }
    }
  }

  std::string_view text_;
  const Limits& limits_;
  std::size_t at_ = 0;
  json root_;
  std::vector<Frame> stack_;
  std::string key_;
  const char* error_ = "json_syntax";
  bool complete_ = false;
};

template <class Json>
void write_value(std::string& out, const Json& v, bool sort_keys);

// A run of string bytes with no quote, backslash or control byte but some above ASCII:
// each valid UTF-8 sequence as it is, each stray byte as U+FFFD so that the text stays
// valid JSON. No sequence reaches past the run, whose end byte is never inside one.
void write_checked_run(std::string& out, std::string_view run) {
  std::size_t i = 0;
  while (i < run.size()) {
    if (static_cast<unsigned char>(run[i]) < 0x80) {
      out.push_back(run[i]);
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(run.substr(i));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(run.substr(i, n));
      i += n;
    }
  }
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  // Runs that need no escape go out whole, found sixteen bytes a step: large texts
  // (frames, file chunks, wire texts) are almost nothing else.
  while (i < s.size()) {
    bool high = false;
    const std::size_t end = detail::plain_run_end(s, i, high);
    if (!high) {
      out.append(s.substr(i, end - i));
    } else {
      write_checked_run(out, s.substr(i, end - i));
    }
    i = end;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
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
  auto read = StrictReader(body, limits).read();
  if (!read) return read;
  if (nul != std::string_view::npos) return fail("json_trailing_bytes");
  return read;
}

namespace {

// What write_string writes for `s`, counted.
std::size_t string_size(std::string_view s) {
  std::size_t n = 2;
  std::size_t i = 0;
  while (i < s.size()) {
    bool high = false;
    const std::size_t end = detail::plain_run_end(s, i, high);
    if (!high) {
      n += end - i;
    } else {
      // Bytes above ASCII: each valid sequence as it is, each stray byte as U+FFFD.
      for (std::size_t j = i; j < end;) {
        if (static_cast<unsigned char>(s[j]) < 0x80) {
          ++n;
          ++j;
          continue;
        }
        const std::size_t length = utf8_sequence_length(s.substr(j, end - j));
        n += length == 0 ? 3 : length;
        j += length == 0 ? 1 : length;
      }
    }
    i = end;
    if (i >= s.size()) break;
    switch (s[i]) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t': n += 2; break;
      default: n += 6;  // \u00XX
    }
    ++i;
  }
  return n;
}

}  // namespace

std::size_t written_size(double d) {
  if (!std::isfinite(d)) return 4;  // null
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  return text.size() + (text.find_first_of(".e") == std::string_view::npos ? 2 : 0);  // ".0", as written
}

std::size_t written_size(std::string_view text) { return string_size(text); }

std::size_t written_size(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? 4 : 5;
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<std::int64_t>()).size();
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>()).size();
    case nlohmann::json::value_t::number_float: return written_size(v.get<double>());
    case nlohmann::json::value_t::string: return string_size(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (const auto& e : v) n += written_size(e);
      return n;
    }
    case nlohmann::json::value_t::object: {
      std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (auto it = v.begin(); it != v.end(); ++it) n += string_size(it.key()) + 1 + written_size(it.value());
      return n;
    }
    default: return 4;  // null, and what has no JSON form
  }
}

std::string write_sorted(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, true);
  return out;
}

void append_sorted(std::string& out, const nlohmann::json& value) { write_value(out, value, true); }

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
