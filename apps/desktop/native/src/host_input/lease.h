#pragma once
// Lease cells: a lock-guarded monotonic deadline shared by a session record, the
// executor, request handles, capture and the bridge. A broken lock reads as no time left.

#include <atomic>
#include <memory>

#include "host_input/clock.h"
#include "velto/common/mutex.h"
#include "velto/common/result.h"

namespace velto::host_input {

struct LeaseCell {
  LeaseCell(std::shared_ptr<const Clock> clock, Instant deadline)
      : clock(std::move(clock)), deadline(deadline) {}
  const std::shared_ptr<const Clock> clock;
  PoisonMutex<Instant> deadline;
};

using SharedLease = std::shared_ptr<LeaseCell>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Time left until the deadline; zero once it has passed or when the lock is broken.
Duration lease_remaining(LeaseCell& lease);

// Deadline − now when the deadline lies strictly after now, else "input_session_expired".
Result<Duration> remaining_until(const Clock& clock, Instant deadline);

}  // namespace velto::host_input
