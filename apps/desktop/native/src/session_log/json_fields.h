#pragma once
// Strict field-by-field reading of one JSON object into a record: unknown keys,
// missing required fields and mistyped values end the reading with an error text that
// names the key. Internal to the session log.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace velto::session_log::detail {

inline const char* type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_float: return "a floating point number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    default: return "an unsupported value";
  }
}

inline std::string expected_list(std::span<const std::string_view> keys) {
  std::string out;
  for (auto k : keys) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += k;
    out += '`';
  }
  return out;
}

// Reads the fields of one JSON object; the first problem is kept and ends the reading.
class Fields {
 public:
  Fields(const nlohmann::json& v, const char* what, std::initializer_list<std::string_view> keys) : v_(v) {
    const bool fits = keys.size() <= own_keys_.size();
    if (fits) std::copy(keys.begin(), keys.end(), own_keys_.begin());
    check(what, fits ? std::span<const std::string_view>(own_keys_.data(), keys.size())
                     : std::span<const std::string_view>(keys.begin(), keys.size()),
          fits);
  }
  // The same with a list that outlives the reading (a static one), which is not copied.
  Fields(const nlohmann::json& v, const char* what, std::span<const std::string_view> keys) : v_(v) {
    check(what, keys, keys.size() <= slots_.size());
  }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  bool failed() const { return !err_.empty(); }
  std::string& error() { return err_; }

  // nullptr when the key is absent or null (both mean an absent optional field).
  const nlohmann::json* find(const char* key) {
    if (failed()) return nullptr;
    const nlohmann::json* found = nullptr;
    if (indexed_) {
      // Each member was put at its key's place in the list while the keys were
      // checked. Readers ask for the fields in the list's order, so the key after the
      // last one asked for is tried first; the same literal names a key in the list and
      // in the reader, so its address usually settles that at once.
      const std::size_t n = keys_.size();
      const bool next = cursor_ < n && keys_[cursor_].data() == key;
      const std::string_view wanted = next ? keys_[cursor_] : std::string_view(key);
      std::size_t i = next || (cursor_ < n && same_text(keys_[cursor_], wanted)) ? cursor_ : n;
      if (i == n) {
        i = 0;
        while (i < n && !same_text(keys_[i], wanted)) ++i;
      }
      if (i < n) {
        found = slots_[i];
        cursor_ = i + 1;
      }
    } else if (auto it = v_.find(key); it != v_.end()) {
      found = &*it;
    }
    return found == nullptr || found->is_null() ? nullptr : found;
  }
  const nlohmann::json* need(const char* key) {
    if (failed()) return nullptr;
    const nlohmann::json* p = find(key);
    if (!p && !failed()) err_ = std::string("missing field `") + key + "`";
    return p;
  }

  template <class T>
  void convert(const char* key, const nlohmann::json& j, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return mistyped(key, j, "a boolean");
      out = j.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
      if (!j.is_number()) return mistyped(key, j, "a number");
      out = j.get<double>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return mistyped(key, j, "a string");
      out = j.get<std::string>();
    } else if constexpr (std::is_unsigned_v<T>) {
      if (j.is_number_unsigned()) {
        std::uint64_t n = j.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) { out = static_cast<T>(n); return; }
        err_ = std::string("invalid value for `") + key + "`: integer out of range";
        return;
      }
      if (j.is_number_integer()) {
        // "-0" is stored as a signed zero; any other signed value is negative.
        if (j.get<std::int64_t>() == 0) { out = 0; return; }
        err_ = std::string("invalid value for `") + key + "`: negative integer";
        return;
      }
      return mistyped(key, j, "an unsigned integer");
    } else {
      // Value sets: the record's module supplies value_from_text for each of its enums.
      if (!j.is_string()) return mistyped(key, j, "a string");
      const auto& s = j.get_ref<const std::string&>();
      if (!value_from_text(s, out)) err_ = "unknown variant `" + s + "` for `" + key + "`";
    }
  }

  template <class T>
  void req(const char* key, T& out) {
    if (const auto* j = need(key)) convert(key, *j, out);
  }
  template <class T>
  void opt(const char* key, std::optional<T>& out) {
    if (const auto* j = find(key)) {
      T tmp{};
      convert(key, *j, tmp);
      if (!failed()) out = std::move(tmp);
    }
  }

 private:
  // Keys are short: the length and the first byte settle most comparisons.
  static bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
  }

  // Refuses a value that is no object or has a key outside `keys`; with `indexed`, puts
  // each member at its key's place.
  void check(const char* what, std::span<const std::string_view> keys, bool indexed) {
    if (!v_.is_object()) {
      err_ = std::string("invalid type: ") + type_name(v_) + ", expected " + what;
      return;
    }
    indexed_ = indexed;
    if (indexed_) {
      keys_ = keys;
      std::fill_n(slots_.begin(), keys.size(), nullptr);
    }
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      const std::string& key = it.key();
      std::size_t index = 0;
      while (index < keys.size() && !same_text(keys[index], key)) ++index;
      if (index == keys.size()) {
        err_ = "unknown field `" + key + "`, expected one of " + expected_list(keys);
        return;
      }
      if (indexed_) slots_[index] = &*it;
    }
  }

  void mistyped(const char* key, const nlohmann::json& j, const char* expected) {
    err_ = std::string("invalid type for `") + key + "`: " + type_name(j) + ", expected " + expected;
  }

  const nlohmann::json& v_;
  std::string err_;
  // With at most 48 keys: the keys and, at each key's place, its member or nullptr
  // (only the places of the list's keys are set).
  bool indexed_ = false;
  std::span<const std::string_view> keys_;
  std::array<const nlohmann::json*, 48> slots_;
  std::array<std::string_view, 48> own_keys_;
  std::size_t cursor_ = 0;
};

}  // namespace velto::session_log::detail
