/*
 * Turns a monotonic deadline into time left, either from a shared cell read under its lock or from
 * a plain Instant compared with the clock.
 */
#include "host_input/lease.h"

namespace velto::host_input {

Duration lease_remaining(LeaseCell& lease) {
  auto deadline = lease.deadline.lock();
  if (!deadline) return Duration::zero();
  auto now = lease.clock->now();
  return **deadline > now ? **deadline - now : Duration::zero();
}

Result<Duration> remaining_until(const Clock& clock, Instant deadline) {
  auto now = clock.now();
  if (deadline > now) return deadline - now;
  return fail("input_session_expired");
}

}  // namespace velto::host_input
