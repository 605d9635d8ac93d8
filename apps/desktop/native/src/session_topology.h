#pragma once
// Which device hosts and which controls every live session, so that a new session
// closing a loop of control between devices (or joining a device to itself) is
// refused.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velto/common/mutex.h"
#include "velto/common/result.h"

namespace velto::session_topology {

using Clock = std::chrono::steady_clock;

// Any UUID text form (32 hex digits, hyphenated, braced, "urn:uuid:") or exactly 64 hex
// digits (the UUID of the first 32) to the 36-character lower-case hyphenated text;
// "permission_denied" otherwise.
Result<std::string> canonical_device_id(std::string_view id);

struct TopologyLink {
  std::string host_device_id;
  std::string controller_device_id;
  Clock::time_point deadline;
};

class SessionTopology {
 public:
  explicit SessionTopology(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Registers or renews one session until `deadline`. Errors: "permission_denied",
  // "self_connection", "input_worker_unavailable", "connection_cycle".
  Status set_link(std::string_view session_id, std::string_view host_device_id,
                  std::string_view controller_device_id, Clock::time_point deadline);
  // Deletes the entry of exactly this key, expired or not; absent keys are ignored.
  void remove(std::string_view session_id);

  Clock::time_point now() const { return now_(); }
  PoisonMutex<std::unordered_map<std::string, TopologyLink>>& links_for_test() { return links_; }

 private:
  std::function<Clock::time_point()> now_;
  PoisonMutex<std::unordered_map<std::string, TopologyLink>> links_;
};

inline constexpr std::uint64_t kMaxLeaseMs = 35000;

// The body of the command set_session_topology once its arguments are decoded and the
// window checked: lease 0 removes, 1..35000 registers until now + lease.
Status apply_session_topology(SessionTopology& topology, std::string_view session_id,
                              std::string_view host_device_id, std::string_view controller_device_id,
                              std::uint64_t lease_ms);

}  // namespace velto::session_topology
