#include "local_lan/host_session.h"

#include "local_lan/lease.h"

namespace velto::local_lan {

Status host_session_deadline(host_input::HostInputState& state, const std::string& session_id) {
  // The LAN lock is let go before host input is asked.
  auto lan = host_lease_deadline(session_id);
  if (!lan) return std::move(lan).failure();
  if (*lan) return {};
  auto lease = host_input::capture_lease_liveness(state, session_id);
  if (!lease) return std::move(lease).failure();
  return {};
}

}  // namespace velto::local_lan
