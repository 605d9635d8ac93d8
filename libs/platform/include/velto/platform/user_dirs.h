#pragma once
// The freedesktop user directories: the "DOWNLOAD" entry of user-dirs.dirs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

// The XDG_DOWNLOAD_DIR value of the text of a user-dirs.dirs file: lines of the form
// XDG_DOWNLOAD_DIR="$HOME/…" (expanded with `home`) or "/…" count, the last one wins;
// a relative value, or "$HOME/…" without a home folder, defines nothing.
std::optional<std::string> user_dirs_download(std::string_view text, const std::optional<std::string>& home);

// The home folder: $HOME when set and not empty, else the user's entry in the password
// database.
std::optional<std::string> home_directory();

// The "DOWNLOAD" entry of user-dirs.dirs in $XDG_CONFIG_HOME (an absolute value) or
// ~/.config, read afresh on every call; nothing without a home folder, the file or the
// entry. There is no fallback folder.
std::optional<std::filesystem::path> user_download_dir();

}  // namespace velto::platform
