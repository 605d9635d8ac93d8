#pragma once
// The rule every file name that crosses between devices or arrives from the file
// manager must pass, so that it is a plain, portable name on every desktop platform,
// and the forms derived from a name: its stem and extension, its numbered
// alternatives and its lower-case form.

#include "velto/common/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace velto::file_transfer {

inline constexpr std::size_t kMaxNameUnits = 160;
// The longest name (in bytes) that Linux file systems store; a name within the unit
// rule can still be longer (86 CJK characters are 258 bytes).
inline constexpr std::size_t kMaxNameBytes = 255;

// The name unchanged, or "Invalid file name". `name` must be valid UTF-8.
Result<std::string> validate_file_name(std::string_view name);

// The split that numbered alternatives are formed from: the stem is the text before
// the last "." (the whole name when there is none or it comes first; ".." is its own
// stem). None for a name that is not a plain final path component.
struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};
std::optional<StemAndExtension> stem_and_extension(std::string_view name);

// "stem (n).extension", or "stem (n)" without an extension. When that would break the
// file-name rule (a long stem goes past 160 UTF-16 units) or pass 255 bytes, the stem
// is shortened by whole characters until it fits both; none when no shortening gives a
// name that does.
std::optional<std::string> numbered_name(const StemAndExtension& split, unsigned n);

// The full Unicode lower-case mapping, in the root locale (never the process locale).
// Ill-formed UTF-8 is mapped as ICU reads it; names reaching here passed the rule.
std::string lower_case(std::string_view text);

}  // namespace velto::file_transfer
