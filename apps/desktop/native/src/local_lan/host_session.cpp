#include "local_lan/host_session.h"

namespace velto::local_lan {

Status host_session_deadline(host_input::HostInputState& state, const std::string& session_id) {
  auto lease = host_input::capture_lease_liveness(state, session_id);
  if (!lease) return std::move(lease).failure();
  return {};
}

}  // namespace velto::local_lan
