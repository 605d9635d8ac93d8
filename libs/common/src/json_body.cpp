#include "velto/common/json_body.h"

#include "velto/common/encoding.h"
#include "json_scan.h"

#include <cstdint>
#include <string>
#include <utility>

namespace velto::json {
namespace {

// Reads in one pass; strings are copied in runs between escapes.
class BodyReader {
 public:
  BodyReader(std::string_view text, std::size_t max_depth, BodyViews* views)
      : text_(text), max_depth_(max_depth), views_(views) {}

  Result<nlohmann::json> document() {
    skip_space();
    VELTO_TRY_ASSIGN(auto value, read_value(0));
    skip_space();
    if (at_ != text_.size()) return fail("json_trailing_bytes");
    return value;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  Result<nlohmann::json> read_value(std::size_t depth) {
    if (depth > max_depth_) return fail("json_too_deep");
    skip_space();
    if (at_ >= text_.size()) return fail("json_syntax");
    switch (text_[at_]) {
      case '"': {
        VELTO_TRY_ASSIGN(auto text, read_string());
        return nlohmann::json(std::move(text));
      }
      case '{': return read_object(depth);
      case '[': return read_array(depth);
      default: return fail("json_syntax");
    }
  }

  Result<nlohmann::json> read_object(std::size_t depth) {
    ++at_;
    nlohmann::json object = nlohmann::json::object();
    if (take('}')) return object;
    for (;;) {
      skip_space();
      if (at_ >= text_.size() || text_[at_] != '"') return fail("json_syntax");
      VELTO_TRY_ASSIGN(auto key, read_string());
      if (!take(':')) return fail("json_syntax");
      if (views_ != nullptr && depth == 0 && max_depth_ >= 1 && viewed_key(key)) {
        skip_space();
        if (auto plain = plain_string(); !plain.empty()) {
          if (object.contains(key)) return fail("json_duplicate_key");
          views_->taken.emplace_back(key, plain);
          object.emplace(std::move(key), std::string());
          if (take(',')) continue;
          if (take('}')) return object;
          return fail("json_syntax");
        }
      }
      VELTO_TRY_ASSIGN(auto value, read_value(depth + 1));
      if (object.contains(key)) return fail("json_duplicate_key");
      object.emplace(std::move(key), std::move(value));
      if (take(',')) continue;
      if (take('}')) return object;
      return fail("json_syntax");
    }
  }

  Result<nlohmann::json> read_array(std::size_t depth) {
    ++at_;
    nlohmann::json array = nlohmann::json::array();
    if (take(']')) return array;
    for (;;) {
      VELTO_TRY_ASSIGN(auto value, read_value(depth + 1));
      array.push_back(std::move(value));
      if (take(',')) continue;
      if (take(']')) return array;
      return fail("json_syntax");
    }
  }

  Result<std::uint32_t> read_hex4() {
    if (text_.size() - at_ < 4) return fail("json_syntax");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("json_syntax");
      }
    }
    return v;
  }


  // From at_, the bytes up to the first quote, backslash or control character.
  void skip_plain() { at_ = detail::plain_run_end(text_, at_, high_); }

  // The run skip_plain just passed over, checked as UTF-8 when it held a byte above
  // ASCII. Quotes, backslashes and control bytes never sit inside a sequence, so runs
  // cut there are each valid exactly when the whole text is.
  bool plain_run_valid(std::size_t from) {
    const bool high = high_;
    high_ = false;
    return !high || is_valid_utf8(text_.substr(from, at_ - from));
  }

  bool viewed_key(std::string_view key) const {
    for (std::string_view k : views_->keys) {
      if (k == key) return true;
    }
    return false;
  }

  // At a value: a string of at least the views' size with no escape is taken whole
  // (at_ past its closing quote); anything else leaves at_ where it was and gives an
  // empty view.
  std::string_view plain_string() {
    if (at_ >= text_.size() || text_[at_] != '"') return {};
    const std::size_t start = at_;
    ++at_;
    high_ = false;
    skip_plain();
    if (!plain_run_valid(start + 1)) {
      at_ = start;  // read_string names the fault
      return {};
    }
    if (at_ < text_.size() && text_[at_] == '"' && at_ - start - 1 >= views_->min_size && at_ > start + 1) {
      std::string_view plain = text_.substr(start + 1, at_ - start - 1);
      ++at_;
      return plain;
    }
    at_ = start;
    return {};
  }

  // At the opening quote; the text is already known to be well-formed UTF-8.
  Result<std::string> read_string() {
    ++at_;
    std::string out;
    for (;;) {
      const std::size_t run = at_;
      high_ = false;
      skip_plain();
      if (!plain_run_valid(run)) return fail("json_invalid_utf8");
      out.append(text_.data() + run, at_ - run);
      if (at_ >= text_.size()) return fail("json_syntax");
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') return fail("json_syntax");  // a raw control character
      if (at_ >= text_.size()) return fail("json_syntax");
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
          VELTO_TRY_ASSIGN(std::uint32_t cp, read_hex4());
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail("json_syntax");  // a lone low surrogate
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (text_.size() - at_ < 2 || text_[at_] != '\\' || text_[at_ + 1] != 'u') return fail("json_syntax");
            at_ += 2;
            VELTO_TRY_ASSIGN(std::uint32_t low, read_hex4());
            if (low < 0xdc00 || low > 0xdfff) return fail("json_syntax");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("json_syntax");
      }
    }
  }

  std::string_view text_;
  std::size_t max_depth_;
  BodyViews* views_;
  std::size_t at_ = 0;
  bool high_ = false;  // skip_plain passed a byte above ASCII
};

}  // namespace

Result<nlohmann::json> parse_body(std::string_view text, std::size_t max_depth, BodyViews* views) {
  // Strings are checked as UTF-8 while they are read and a document accepted holds
  // nothing else above ASCII, so the text is walked once. Any refusal still names
  // invalid UTF-8 first, wherever it lies, as one check of the whole text before the
  // reading would.
  BodyReader reader(text, max_depth, views);
  auto document = reader.document();
  if (!document && !is_valid_utf8(text)) return fail("json_invalid_utf8");
  return document;
}

}  // namespace velto::json
