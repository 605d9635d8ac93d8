#pragma once
// Release versions: three parts joined by ".", each 1 to 5 ASCII digits without a
// leading zero ("0" alone is allowed) and at most 65535, compared part by part.

#include "velto/common/result.h"

#include <compare>
#include <cstdint>
#include <string_view>

namespace velto::updater {

struct ReleaseVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// The oldest running version that understands the idle-update exit request.
inline constexpr ReleaseVersion kOldestIdleExitVersion{0, 1, 74};

// Fails with "update_invalid".
Result<ReleaseVersion> parse_release_version(std::string_view text);

}  // namespace velto::updater
