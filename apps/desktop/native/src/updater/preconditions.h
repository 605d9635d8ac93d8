#pragma once
// The updater's checks that the application start shares: whether this program is the
// packaged one, and whether a running instance understands the idle-update exit.

#include "velto/common/result.h"

#include <cstdint>
#include <string>

namespace velto::updater {

inline constexpr const char* kPackagedProgram = "/usr/bin/velto-desktop";

// Nothing, or "update_installed_required" unless this executable is the packaged
// program and the package manager says the package "velto" owns it.
Status check_installed_package();

// The same with the executable's path and the package query's program given, so the
// rule can be exercised against fixtures.
Status check_installed_package_at(const std::string& executable, const std::string& packaged,
                                  const std::string& dpkg_query);

// Nothing, or "update_restart_legacy" when the instance with that process id has no
// readable version or one older than 0.1.74.
Status check_restart_supported(std::uint32_t pid);

}  // namespace velto::updater
