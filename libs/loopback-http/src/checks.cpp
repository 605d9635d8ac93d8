#include "velto/loopback-http/checks.h"

#include <cstdint>

namespace velto::bridge_http {
namespace {

// The one value of `name`, or nothing when it is absent or repeated.
std::optional<std::string_view> single_value(const Headers& headers, std::string_view name) {
  auto [first, last] = headers.equal_range(boost::beast::string_view(name.data(), name.size()));
  if (first == last) return std::nullopt;
  auto value = first->value();
  if (++first != last) return std::nullopt;
  return std::string_view(value.data(), value.size());
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool bearer_matches(const Headers& headers, std::string_view token) {
  auto value = single_value(headers, "authorization");
  if (!value) return false;
  constexpr std::string_view scheme = "Bearer ";
  if (value->size() != scheme.size() + token.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < value->size(); ++i) {
    char expected = i < scheme.size() ? scheme[i] : token[i - scheme.size()];
    diff |= static_cast<std::uint8_t>((*value)[i] ^ expected);
  }
  return diff == 0;
}

bool header_equals(const Headers& headers, std::string_view name, std::string_view expected) {
  auto value = single_value(headers, name);
  return value && *value == expected;
}

std::optional<std::string> visible_ascii(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

bool request_headers_allowed(const std::optional<std::string>& list) {
  if (!list) return false;
  std::string_view rest = *list;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && is_space(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_space(item.back())) item.remove_suffix(1);
    if (item.empty()) return false;
    std::string lower(item);
    for (char& c : lower) c = ascii_lower(c);
    if (lower != "authorization" && lower != "content-type") return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::string_view> first_value(const Headers& headers, std::string_view name) {
  auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::size_t header_block_size(const Headers& headers) {
  std::size_t total = 0;
  for (const auto& field : headers) total += field.name_string().size() + field.value().size() + 4;
  return total;
}

}  // namespace velto::bridge_http
