#include "local_lan/lease.h"

#include <algorithm>

namespace velto::local_lan {
// In both checks the strong reference to the primary keeps it alive for the check
// only, and the found record is locked after find_connection has let the primary go:
// it may be the primary itself.

Result<Instant> check_session_use(const std::string& session_id, std::string_view role, LanUseKind use,
                                  Instant deadline) {
  const SharedConnection primary = published_primary();
  if (!primary) return deadline;
  VELTO_TRY_ASSIGN(SharedConnection record, LocalLanState::find_connection(primary, session_id));
  auto guard = record->lock();
  if (!guard) return fail("lan_native_unavailable");
  if (!LocalLanState::knows_session(**guard, session_id)) return deadline;
  LanRole lan_role;
  if (role == "host") {
    lan_role = LanRole::Host;
  } else if (role == "controller") {
    lan_role = LanRole::Controller;
  } else {
    return fail("lan_permission_denied");
  }
  VELTO_TRY_ASSIGN(Instant until,
                   (*guard)->host_state.check_permission(session_id, lan_role, use, lan_session::Clock::now()));
  return std::min(deadline, until);
}

Result<std::optional<Instant>> host_lease_deadline(const std::string& session_id) {
  const SharedConnection primary = published_primary();
  if (!primary) return std::optional<Instant>{};
  VELTO_TRY_ASSIGN(SharedConnection record, LocalLanState::find_connection(primary, session_id));
  auto guard = record->lock();
  if (!guard) return fail("lan_native_unavailable");
  if (!LocalLanState::knows_session(**guard, session_id)) return std::optional<Instant>{};
  VELTO_TRY_ASSIGN(Instant until, (*guard)->host_state.check_permission(session_id, LanRole::Host,
                                                                        LanUseKind::HostLease,
                                                                        lan_session::Clock::now()));
  return std::optional<Instant>(until);
}

host_input::LanCheck host_input_lan_check() {
  return [](const std::string& session_id, std::string_view role, host_input::LanUse use,
            host_input::Instant deadline) {
    return check_session_use(session_id, role, static_cast<LanUseKind>(static_cast<int>(use)), deadline);
  };
}

}  // namespace velto::local_lan
