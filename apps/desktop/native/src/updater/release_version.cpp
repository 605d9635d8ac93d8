#include "updater/release_version.h"

namespace velto::updater {
namespace {

Result<std::uint16_t> parse_part(std::string_view part) {
  if (part.empty() || part.size() > 5) return fail("update_invalid");
  if (part.size() > 1 && part[0] == '0') return fail("update_invalid");
  std::uint32_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return fail("update_invalid");
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return fail("update_invalid");
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<ReleaseVersion> parse_release_version(std::string_view text) {
  auto first = text.find('.');
  if (first == std::string_view::npos) return fail("update_invalid");
  auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return fail("update_invalid");
  auto major = parse_part(text.substr(0, first));
  auto minor = parse_part(text.substr(first + 1, second - first - 1));
  auto patch = parse_part(text.substr(second + 1));  // a third dot fails here
  if (!major || !minor || !patch) return fail("update_invalid");
  return ReleaseVersion{*major, *minor, *patch};
}

}  // namespace velto::updater
