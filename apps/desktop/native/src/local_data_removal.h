#pragma once
// Removal of the application's data from users' home directories when the package is
// removed. It runs as root over trees that the users own, so every step goes through
// directory descriptors opened without following links, starting from the home
// directory's own descriptor: a directory swapped for a link between the check and the
// deletion can never send root's deletion elsewhere.

#include "velto/common/result.h"

#include <array>
#include <functional>
#include <string_view>
#include <sys/types.h>

namespace velto::app {

// Relative to the home directory, in removal order.
inline constexpr std::array<std::string_view, 5> kLocalDataFolders = {
    ".local/share/velto", ".local/share/com.velto.desktop", ".config/com.velto.desktop",
    ".cache/com.velto.desktop", ".cache/velto"};

// Removes the five folders under `home` of the user `uid`, or none of them when any
// holds a symbolic link or something owned by another user, or when a folder on the
// way to it cannot be examined. `home` must be absolute, without "." or ".."
// components, at least two components below the root; its ancestors must belong to
// root and the home itself to `uid` (or root); a home that does not exist has nothing
// to remove. The one error is "local_data_removal_failed".
Status remove_local_data(std::string_view home, uid_t uid);

// The same, running `between_passes` after every folder has been verified and before
// anything is removed: the moment at which a user could swap a folder for a link.
Status remove_local_data(std::string_view home, uid_t uid, const std::function<void()>& between_passes);

}  // namespace velto::app
