#pragma once
// The one per-user folder under which the program keeps every file of its own.

#include <filesystem>

namespace velto::platform {

// "$XDG_DATA_HOME/velto" when XDG_DATA_HOME is an absolute UTF-8 path, else
// "$HOME/.local/share/velto" when HOME is set and UTF-8, else "./velto". Computed anew
// on every call from the environment, never cached and never created; each user of it
// creates the folders it needs.
std::filesystem::path data_dir();

}  // namespace velto::platform
