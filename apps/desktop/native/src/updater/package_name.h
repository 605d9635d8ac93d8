#pragma once
// Where a downloaded package may lie, by its path alone: a file named
// "Velto_" + release version + "_amd64.deb" in a folder named by a UUID directly
// inside the download area. No file system access; the finisher adds the checks of
// the file itself.

#include "velto/common/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace velto::updater {

// "Velto_" + version + "_amd64.deb".
std::string update_package_name(std::string_view version);

// Nothing, or "update_invalid" unless `package` is `updates` / UUID / package name,
// compared component by component; `updates` must be absolute.
Status check_update_package_path(const std::filesystem::path& updates, const std::filesystem::path& package);

}  // namespace velto::updater
