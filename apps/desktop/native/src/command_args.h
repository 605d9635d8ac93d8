#pragma once
// Argument decoding shared by every command: each argument is looked up under its
// camelCase key in the payload object, and every failure is reported in the same words:
//   invalid args `{key}` for command `{command}`: {reason}

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velto/common/result.h"

namespace velto::commands {

// What the page sent with a call: a JSON value (as a rule an object) or raw bytes.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<double> number(std::string_view key) const;

  // Unsigned integers accept JSON integers only, not negative, within the width.
  template <class T>
    requires std::is_unsigned_v<T>
  Result<T> unsigned_int(std::string_view key) const {
    auto v = required(key);
    if (!v) return v.failure();
    return to_unsigned<T>(key, **v);
  }
  template <class T>
    requires std::is_unsigned_v<T>
  Result<std::optional<T>> optional_unsigned_int(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = to_unsigned<T>(key, *v);
    if (!r) return r.failure();
    return std::optional<T>{*r};
  }
  template <class T>
    requires(std::is_signed_v<T> && std::is_integral_v<T>)
  Result<T> signed_int(std::string_view key) const {
    auto v = required(key);
    if (!v) return v.failure();
    const nlohmann::json& j = **v;
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return range_error<T>(key, j);
      return static_cast<T>(u);
    }
    if (!j.is_number_integer()) return type_error(key, j, type_name<T>());
    auto s = j.get<std::int64_t>();
    if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return range_error<T>(key, j);
    return static_cast<T>(s);
  }

  // A present value of any type, for record arguments whose fields the command checks
  // (report their failures with record_error).
  Result<nlohmann::json> value(std::string_view key) const;
  // The same value, not copied: it lives as long as the payload.
  Result<const nlohmann::json*> value_ref(std::string_view key) const;
  Result<std::optional<nlohmann::json>> optional_value(std::string_view key) const;
  // A required key whose value may be anything, null included.
  Result<nlohmann::json> any_value(std::string_view key) const;
  Failure<std::string> record_error(std::string_view key, std::string_view reason) const;

  std::string_view command() const { return command_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  Result<const nlohmann::json*> required(std::string_view key) const;
  Failure<std::string> error(std::string_view key, std::string_view reason) const;
  Failure<std::string> type_error(std::string_view key, const nlohmann::json& found,
                                  std::string_view expected) const;

  template <class T>
  static std::string type_name() {
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  }
  template <class T>
  Failure<std::string> range_error(std::string_view key, const nlohmann::json& j) const {
    return error(key, "invalid value: integer `" + j.dump() + "`, expected " + type_name<T>());
  }
  template <class T>
  Result<T> to_unsigned(std::string_view key, const nlohmann::json& j) const {
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > std::numeric_limits<T>::max()) return range_error<T>(key, j);
      return static_cast<T>(u);
    }
    if (j.is_number_integer()) {
      // Parsed text gives unsigned values, but values built in code may be signed.
      auto s = j.get<std::int64_t>();
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) return range_error<T>(key, j);
      return static_cast<T>(s);
    }
    return type_error(key, j, type_name<T>());
  }

  std::string_view command_;
  const Payload& payload_;
};

// How a JSON value is named in a type-mismatch reason ("integer `-1`", "string \"a\"").
std::string describe_json_value(const nlohmann::json& value);

}  // namespace velto::commands
