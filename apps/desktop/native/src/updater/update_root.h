#pragma once
// The trusted TUF root the program is built with (the build setting
// VELTO_UPDATE_ROOT_FILE, embedded when the build is configured).

#include <string_view>

namespace velto::updater {

std::string_view built_in_update_root();

}  // namespace velto::updater
