#pragma once
// UUIDs. Four text forms are accepted, in any hex case: 32 hex digits, the 36-character
// hyphenated form, that form in braces (38) and with the prefix "urn:uuid:" (45).
// Output is always the lower-case hyphenated form. Error: "invalid_uuid".

#include "velto/common/result.h"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velto {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() noexcept = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  static Result<Uuid> parse(std::string_view text);
  // Version 4 from the system's secure random source.
  static Uuid random_v4();

  std::string to_string() const;
  const Bytes& bytes() const noexcept { return bytes_; }
  int version() const noexcept { return bytes_[6] >> 4; }
  bool is_nil() const noexcept { return *this == Uuid(); }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;

 private:
  Bytes bytes_{};
};

}  // namespace velto

template <>
struct std::hash<velto::Uuid> {
  std::size_t operator()(const velto::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
