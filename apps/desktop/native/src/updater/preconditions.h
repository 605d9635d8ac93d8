#pragma once
// The updater's preconditions: whether this program is the packaged one, whether a
// running instance understands the idle-update exit, and whether this instance is idle
// enough to leave for an update.

#include "velto/common/result.h"
#include "velto/webview-shell/shell.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::updater {

// Nothing, or "update_installed_required" unless this executable is the packaged
// program and the package manager says the package "velto" owns it (both paths from
// the updater's table, system_paths.h).
Status check_installed_package();

// The same with the executable's path and the package query's program given, so the
// rule can be exercised against fixtures.
Status check_installed_package_at(const std::string& executable, const std::string& packaged,
                                  const std::string& dpkg_query);

// Nothing, or "update_restart_legacy" when the instance with that process id has no
// readable version or one older than 0.1.74.
Status check_restart_supported(std::uint32_t pid);

// Nothing, or "update_desktop_launch_unavailable": on Wayland the relaunch needs
// systemd-run and the desktop file (regular, root-owned, not group- or other-writable)
// and a systemd user manager on the session bus. Not examined on X11.
Status check_relaunch_available();

// Whether a window of that label means a session or transfer is in use ("remote-",
// "transfer-", "indicator-" but "indicator-shared").
bool is_busy_window(std::string_view label);

// Nothing, or "update_busy" while a screen capture, live LAN mode or a busy window is
// there.
Status check_update_idle(const shell::AppHandle& app);

// The running instance's answer to a forwarded idle-update exit request: "update_busy"
// in a host helper, without window "main", without the managed states or while an
// installation runs; then the idle and relaunch checks.
Status check_idle_update_exit(const shell::AppHandle& app);

}  // namespace velto::updater
