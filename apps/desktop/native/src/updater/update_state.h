#pragma once
// The updater's managed state, created empty before every other managed state. It also
// carries what the idle checks ask of the services that can be in use (screen captures,
// LAN mode): each service fills its part as it is assembled, so the updater needs no
// knowledge of their inner states.

#include "updater/release_descriptor.h"
#include "velto/common/mutex.h"
#include "velto/common/result.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace velto::updater {

struct IdleServices {
  // True while a screen capture is registered (a poisoned capture map counts as busy).
  std::function<bool()> captures_running;
  // True while LAN mode is live: an operation in progress, a live session or a
  // connected peer (a poisoned LAN state counts as live).
  std::function<bool()> lan_live;
  // Stops LAN mode's listener and share for an update; "update_busy" while it is live.
  std::function<Status()> lan_stop_for_update;
};

struct UpdateState {
  // Set while an accepted offer is downloaded and handed over, and by an accepted
  // idle-update exit.
  std::atomic<bool> installing{false};
  // Set while a release check runs.
  std::atomic<bool> checking{false};
  // The offer of the last successful check; emptied when a check starts.
  PoisonMutex<std::optional<UpdateOffer>> offer;
  // The monotonic clock offers expire by (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
  // Filled once while the application is assembled, read afterwards.
  IdleServices idle;
};

}  // namespace velto::updater
