#pragma once
// Whether the desktop is locked. Capture and input act only on an "unlocked" answer;
// a lock they cannot determine counts as a refusal.

#include <chrono>
#include <string_view>

#include "velto/common/result.h"

namespace velto::platform {

enum class LockState { locked, unlocked };

// "locked" or "unlocked".
std::string_view lock_state_text(LockState state);

// Asks GNOME's screen saver (GetActive on the session bus), else decides by the session:
// a live portal session under Wayland, the MIT-SCREEN-SAVER state under X11. A
// successful answer is reused for 250 ms while DISPLAY stays the same, and asked again
// on a helper thread before it expires. Errors: "input_desktop_state_unavailable", or
// "linux_x11_unavailable" when the X server cannot be reached. Blocking (a bus call
// bounded by a time limit); one question at a time for the whole process.
Result<LockState> desktop_lock_state();

// Replaces the clock that ages the stored answer (tests); nullptr restores the real one.
void set_desktop_lock_clock(std::chrono::steady_clock::time_point (*now)());

// True when "gnome" occurs in `lowered_name` (callers pass the lower-cased desktop name).
bool is_gnome_desktop(std::string_view lowered_name);

}  // namespace velto::platform
