#pragma once
// The checks the other subsystems make before they grant or renew a lease for a
// session id that may belong to a LAN session. They reach LAN mode through the primary
// record that the first LocalLanState published, take only LAN locks, one after the
// other, and so may be called with the caller's own locks held.

#include <optional>
#include <string>
#include <string_view>

#include "local_lan/connection.h"
#include "velto/common/result.h"

#include "host_input/state.h"

namespace velto::local_lan {

using lan_session::LanUseKind;

// For an id LAN mode never issued: `deadline` unchanged. For a LAN session: the earlier
// of `deadline` and the session's own deadline for this use, or "lan_native_unavailable",
// "lan_permission_denied" (also for a role other than "host" or "controller"),
// "lan_session_expired".
Result<Instant> check_session_use(const std::string& session_id, std::string_view role, LanUseKind use,
                                  Instant deadline);

// The host lease of a LAN session: its deadline, nothing when the id is no LAN session,
// or the LAN session's code.
Result<std::optional<Instant>> host_lease_deadline(const std::string& session_id);

// check_session_use in the form host input's options take it.
host_input::LanCheck host_input_lan_check();

}  // namespace velto::local_lan
