#pragma once
// Whether the host's desktop is locked, told to the front end on behalf of one remote
// session and only while that session is live: checked before the lock state is read
// (which may run a child process) and again after, so that no answer outlives it.

#include <functional>
#include <optional>
#include <string>

#include "host_input/clock.h"
#include "host_input/state.h"
#include "velto/common/result.h"

namespace velto::host_desktop {

// What the check needs of LAN mode and the desktop; production uses the defaults.
struct DesktopStateSources {
  // The host lease deadline of a LAN session, nothing for an id LAN mode did not
  // issue, or LAN mode's code.
  std::function<Result<std::optional<host_input::Instant>>(const std::string& id)> lan_host_lease;
  // Success while a LAN session may still be hosted, else its code.
  std::function<Status(const std::string& id)> lan_session_deadline;
  // "locked" or "unlocked", or an error code.
  std::function<Result<std::string>()> lock_state;
};

DesktopStateSources default_desktop_state_sources();

// The lock state text or an error code; blocking.
Result<std::string> get_host_desktop_state_blocking(host_input::HostInputState& input, const std::string& session_id,
                                                    const DesktopStateSources& sources);

// {"state":...,"sessionId":0}
std::string host_desktop_state_json(const std::string& state);

}  // namespace velto::host_desktop

namespace velto::commands {
class Router;
void register_host_desktop_commands(Router& router);
}  // namespace velto::commands
