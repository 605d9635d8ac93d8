#pragma once
// The monotonic clock host input measures leases, waits and ages with. Production uses
// the steady clock; tests hand in a clock they move themselves.

#include <chrono>
#include <memory>

namespace velto::host_input {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Sleeps the whole duration; a sleep cut short by a signal is resumed.
  virtual void sleep_for(Duration d) const = 0;
};

std::shared_ptr<const Clock> steady_clock();

}  // namespace velto::host_input
