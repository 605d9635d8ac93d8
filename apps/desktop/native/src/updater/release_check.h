#pragma once
// The release check: the signed release description from the update host's TUF
// repository, and whether it offers a newer version than the running one.

#include "updater/release_descriptor.h"
#include "velto/common/result.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace velto::updater {

inline constexpr std::string_view kReleasePlatform = "linux-x86_64";

// Loads the repository into `store` (created 0700; a symbolic link anywhere on its path
// is refused) and reads "release.json": a verified newer descriptor, nothing when the
// running version is the newest, or "update_invalid" / "update_unavailable".
Result<std::optional<Descriptor>> fetch_verified_release(const std::filesystem::path& store,
                                                         std::string_view running_version);

// Checks one descriptor against the rules of the platform and compares its version with
// the running one: the descriptor when newer, nothing when not, or "update_invalid".
Result<std::optional<Descriptor>> evaluate_release_descriptor(const Descriptor& descriptor,
                                                              std::string_view running_version,
                                                              std::string_view platform);

}  // namespace velto::updater
