/*
 * Returns the proposed deadline untouched whatever the id, role or use, and never fails.
 */
#include "local_lan/session_use.h"

namespace velto::local_lan {

Result<host_input::Instant> check_session_use(const std::string&, std::string_view, host_input::LanUse,
                                              host_input::Instant deadline) {
  return deadline;
}

}  // namespace velto::local_lan
