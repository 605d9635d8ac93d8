#pragma once
// Whether the host may serve a session: a LAN session by its LAN host lease, any other
// session by a live capture lease of host input.

#include <string>

#include "host_input/state.h"
#include "velto/common/result.h"

namespace velto::local_lan {

// Success, or the refusal: "input_session_expired" / "input_worker_unavailable" from
// the capture lease. No session is a LAN session while this build runs no LAN mode.
Status host_session_deadline(host_input::HostInputState& state, const std::string& session_id);

}  // namespace velto::local_lan
