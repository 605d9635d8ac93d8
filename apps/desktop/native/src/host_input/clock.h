#pragma once
// The monotonic clock host input measures leases, waits and ages with. Production uses
// the steady clock; tests hand in a clock they move themselves.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace velto::host_input {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Ends a wait early: a ring from any thread ends the wait in progress, or the next
// one when nobody waits.
class Doorbell {
 public:
  void ring();
  // Clears a pending ring; true when there was one.
  bool take();
  // Waits up to `d` of the steady clock for a ring and clears it; true when rung.
  bool wait_for(Duration d);

 private:
  std::mutex mutex_;
  std::condition_variable rung_cv_;
  bool rung_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Sleeps the whole duration; a sleep cut short by a signal is resumed.
  virtual void sleep_for(Duration d) const = 0;
  // As sleep_for, but a ring of `bell` (one before the call too) ends it early. Clocks
  // that tests move themselves only skip the sleep when the bell has already rung.
  virtual void sleep_unless_rung(Duration d, Doorbell& bell) const {
    if (!bell.take()) sleep_for(d);
  }
};

std::shared_ptr<const Clock> steady_clock();

}  // namespace velto::host_input
