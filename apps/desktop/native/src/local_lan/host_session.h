#pragma once
// Whether the host may serve a session: a LAN session by its LAN host lease, any other
// session by a live capture lease of host input.

#include <string>

#include "host_input/state.h"
#include "velto/common/result.h"

namespace velto::local_lan {

// Success, or the refusal: the LAN session's code ("lan_native_unavailable",
// "lan_session_expired", "lan_permission_denied") for an id LAN mode issued in this run,
// else "input_session_expired" / "input_worker_unavailable" from the capture lease.
Status host_session_deadline(host_input::HostInputState& state, const std::string& session_id);

}  // namespace velto::local_lan
