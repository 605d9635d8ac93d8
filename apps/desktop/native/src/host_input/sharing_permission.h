#pragma once
// The desktop's sharing permission on Wayland: asking the portal for a RemoteDesktop and
// ScreenCast session on behalf of an owner ("internet" or "lan"), giving it up, and
// re-establishing a grant whose session screen capture lost. One portal flow runs at a
// time (a process-wide gate); a newer request or a disable of the owner supersedes a
// running one, which then answers "linux_portal_cancelled". Off Wayland the commands
// pass their checks and do nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "host_input/state.h"
#include "velto/common/oneshot.h"
#include "velto/common/result.h"
#include "velto/common/runtime.h"

namespace velto::shell {
class AppHandle;
}

namespace velto::host_input {

inline constexpr std::size_t kMaxParentHandleBytes = 2039;

// The answer of the parent export: "" (no parent) or "wayland:<handle>", or a code.
using ParentReply = OneshotSender<Result<std::string>>;

// How a flow reaches the main window. Production binds them to the shell's main
// window; tests script them.
struct PortalParentSteps {
  // Runs a job on the GTK main thread; false when it cannot be posted.
  std::function<bool(std::function<void()>)> post_to_main;
  // On the main thread: answers through the reply, at most once, maybe later.
  std::function<void(ParentReply)> export_parent;
  // On the main thread: undoes an export; nothing when there was none.
  std::function<void()> unexport_parent;
  Duration parent_wait = std::chrono::seconds(3);
};

// The steps for the window "main" of the running application.
PortalParentSteps main_window_parent(const shell::AppHandle& app);

// The identifier for a handle GDK exported: "wayland:" + handle when it is 1 to 2039
// bytes of UTF-8, else "linux_portal_parent_unavailable".
Result<std::string> parent_identifier(const char* handle);

// Called with the state's mutex held.
std::uint64_t next_portal_request_serial(SharingPermissionState& state, const std::string& owner);
Status match_portal_response(SharingPermissionState& state, const std::string& owner, std::uint64_t serial,
                             Result<platform::PortalSessionRef> outcome);
bool portal_connection_closed(const SharingPermissionState& state);
bool fit_for_recovery(const platform::PortalSession& session);

// Blocking: whether a display configuration is in place to share (unlocked desktop and,
// on GNOME, at least one logical monitor in Mutter's current state).
bool detect_display_config();

// Enables or disables the owner's permission. `expected_serial` (recovery) names the
// grant whose lost session is re-established.
boost::asio::awaitable<Status> request_host_sharing_permission(Runtime& runtime, PortalParentSteps parent,
                                                               std::string window, HostInputState& state,
                                                               std::string owner, bool enabled,
                                                               std::optional<std::uint64_t> expected_serial);

// True when a lost grant was re-established, false when there was nothing to do.
boost::asio::awaitable<Result<bool>> recover_host_desktop(Runtime& runtime, PortalParentSteps parent,
                                                          std::string window, HostInputState& state,
                                                          std::string session_id);

}  // namespace velto::host_input
