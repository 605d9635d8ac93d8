#pragma once
// The host's wallpaper for host sessions: at most one lease per session (the session's
// wish to show or hide the wallpaper until a deadline) and the slot of the guard
// process that would apply them. No guard is ever attached on this platform, so no
// lease outlives the command that set it.
//
// Lock order: WallpaperState, then a capture lease's deadline lock. The capture-lease
// map of host input is asked before WallpaperState is locked, never under it.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "velto/common/mutex.h"
#include "velto/common/result.h"

namespace velto::commands {
class Router;
}

namespace velto::wallpaper {

using Clock = std::chrono::steady_clock;

struct WallpaperLease {
  bool visible = true;
  Clock::time_point deadline;
};

// A running guard process; never made on this platform.
struct GuardProcess {};

struct WallpaperData {
  std::optional<GuardProcess> guard;
  // Keyed by the session id exactly as the commands received it.
  std::map<std::string, WallpaperLease> leases;
};

struct WallpaperState {
  PoisonMutex<WallpaperData> data;
};

// With the state's lock held. Drops the leases whose deadline has come; "restored"
// when none is left (the wallpaper is put back), else "wallpaper_windows_required"
// since no guard is attached.
Result<std::string> apply_wallpaper_leases(WallpaperData& data);
// With the state's lock held: empties the leases.
Status restore_wallpaper(WallpaperData& data);
// The host services' shutdown: restore_wallpaper under the lock; nothing when the lock
// is poisoned.
void shutdown_wallpaper(WallpaperState& state);

void register_wallpaper_commands(commands::Router& router);

}  // namespace velto::wallpaper
