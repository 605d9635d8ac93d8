#pragma once
// LAN mode's check of a session id it issued, before another subsystem uses the id:
// the proposed deadline, narrowed to the LAN session's own limits, or LAN mode's
// refusal. An id LAN mode did not issue passes with its deadline unchanged.

#include <string>
#include <string_view>

#include "host_input/state.h"
#include "velto/common/result.h"

namespace velto::local_lan {

// No session is a LAN session while this build runs no LAN mode: every id passes.
Result<host_input::Instant> check_session_use(const std::string& session_id, std::string_view role,
                                              host_input::LanUse use, host_input::Instant deadline);

}  // namespace velto::local_lan
