#pragma once
// Strict JSON. parse_strict refuses what nlohmann's tolerant parser lets through
// (duplicate keys, which it silently overwrites, a byte-order mark) and what a peer
// could use to exhaust us (depth, size). ObjectReader reads typed fields from a parsed
// object. The writers give one stable text for a value: compact, keys in byte order or
// in declared order, doubles in shortest round-trip form.
//
// Error codes: "json_syntax", "json_invalid_utf8", "json_duplicate_key",
// "json_too_deep", "json_too_large", "json_trailing_bytes", "json_number_out_of_range";
// for fields: "json_not_object", "json_missing_field", "json_wrong_type",
// "json_out_of_range", "json_unknown_field".

#include "velto/common/result.h"
#include "velto/common/secret.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace velto::json {

struct Limits {
  std::size_t max_depth = 64;  // nested objects and arrays; a bare scalar is depth 0
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

Result<nlohmann::json> parse_strict(std::string_view text, const Limits& limits = {});

// parse_strict of an object text whose top-level member `member` holds secret text: that
// string's bytes are moved into `secret` and replaced by as many '0' in a self-wiping
// copy of the text before the parser sees it, so no parser buffer or tree node ever
// holds them. `secret` stays empty when the member is absent, is no string, or its
// text holds anything but printable ASCII without escapes (then the tree has its real
// value). Succeeds and fails exactly as parse_strict does on `text`.
Result<nlohmann::json> parse_strict_withholding(std::span<const std::uint8_t> text, std::string_view member,
                                                SecretBytes& secret, const Limits& limits = {});

// Compact text with the keys of every object in ascending byte order.
std::string write_sorted(const nlohmann::json& value);
// The same text appended to `out`.
void append_sorted(std::string& out, const nlohmann::json& value);
// The length of write_sorted(value) (and of write_ordered: key order does not change
// it), counted without writing the text.
std::size_t written_size(const nlohmann::json& value);
// The same for one double and for one string, without making a value of them.
std::size_t written_size(double value);
std::size_t written_size(std::string_view text);
// Compact text with the keys in the order they were inserted.
std::string write_ordered(const nlohmann::ordered_json& value);

struct IntegerRules {
  // Accept a number written with a fraction or exponent ("1.0", "1e3") when its value
  // is a whole number in range and within +-(2^53 - 1): beyond that a double no longer
  // tells which integer was written (-9223372036854775809 reads as -2^63).
  bool allow_whole_float = false;
};

// Reads one value as T: std::string, bool, double (any number) or an integer type
// (range-checked against T).
template <class T>
Result<T> read_as(const nlohmann::json& value, IntegerRules rules = {});

enum class UnknownKeys { allow, refuse };

class ObjectReader {
 public:
  // Fails with "json_not_object" unless `value` is an object. `value` must outlive the reader.
  static Result<ObjectReader> open(const nlohmann::json& value, UnknownKeys unknown = UnknownKeys::refuse);

  // A missing field fails with "json_missing_field"; null is a wrong type here.
  template <class T>
  Result<T> required(std::string_view key, IntegerRules rules = {});
  // A missing field and null both give std::nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key, IntegerRules rules = {});

  Result<ObjectReader> object(std::string_view key, UnknownKeys unknown = UnknownKeys::refuse);
  Result<std::optional<ObjectReader>> optional_object(std::string_view key,
                                                      UnknownKeys unknown = UnknownKeys::refuse);
  Result<const nlohmann::json*> array(std::string_view key);
  // nullptr when missing or null.
  Result<const nlohmann::json*> optional_array(std::string_view key);
  // Any value, unchecked; nullptr when missing.
  const nlohmann::json* raw(std::string_view key);

  // With UnknownKeys::refuse: "json_unknown_field" when a key was never asked for.
  Status finish() const;

  // The key of the last failure, for logs.
  const std::string& failed_key() const noexcept { return failed_key_; }

 private:
  ObjectReader(const nlohmann::json* value, UnknownKeys unknown) : value_(value), unknown_(unknown) {}
  // Marks `key` as read; nullptr when missing.
  const nlohmann::json* lookup(std::string_view key);
  template <class T>
  Result<T> noted(std::string_view key, Result<T> r) {
    if (!r) failed_key_.assign(key);
    return r;
  }

  const nlohmann::json* value_;
  UnknownKeys unknown_;
  std::set<std::string, std::less<>> read_;
  mutable std::string failed_key_;
};

namespace detail {
Result<std::string> read_string(const nlohmann::json& v);
Result<bool> read_bool(const nlohmann::json& v);
Result<double> read_double(const nlohmann::json& v);

template <std::integral T>
Result<T> read_integer(const nlohmann::json& v, IntegerRules rules) {
  using L = std::numeric_limits<T>;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(L::max())) return fail("json_out_of_range");
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max())) {
        return fail("json_out_of_range");
      }
    } else {
      if (i < static_cast<std::int64_t>(L::min()) || i > static_cast<std::int64_t>(L::max())) {
        return fail("json_out_of_range");
      }
    }
    return static_cast<T>(i);
  }
  if (v.is_number_float()) {
    if (!rules.allow_whole_float) return fail("json_wrong_type");
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::floor(d) != d) return fail("json_wrong_type");
    constexpr double kExact = 9007199254740991.0;  // 2^53 - 1
    if (d > kExact || d < -kExact) return fail("json_out_of_range");
    // Bounds as exact powers of two: [-2^digits, 2^digits) for signed, [0, 2^digits)
    // for unsigned.
    const double top = std::ldexp(1.0, L::digits);
    const double bottom = std::is_signed_v<T> ? -top : 0.0;
    if (d < bottom || d >= top) return fail("json_out_of_range");
    return static_cast<T>(d);
  }
  return fail("json_wrong_type");
}
}  // namespace detail

template <class T>
Result<T> read_as(const nlohmann::json& value, IntegerRules rules) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_double(value);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(value, rules);
  } else {
    static_assert(sizeof(T) == 0, "read_as: string, bool, double or an integer type");
  }
}

template <class T>
Result<T> ObjectReader::required(std::string_view key, IntegerRules rules) {
  const nlohmann::json* v = lookup(key);
  if (v == nullptr) return noted<T>(key, fail("json_missing_field"));
  return noted<T>(key, read_as<T>(*v, rules));
}

template <class T>
Result<std::optional<T>> ObjectReader::optional(std::string_view key, IntegerRules rules) {
  const nlohmann::json* v = lookup(key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = read_as<T>(*v, rules);
  if (!r) {
    failed_key_.assign(key);
    return std::move(r).failure();
  }
  return std::optional<T>(std::move(r).value());
}

}  // namespace velto::json
