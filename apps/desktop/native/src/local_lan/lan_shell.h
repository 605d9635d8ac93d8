#pragma once
// What LAN mode needs of the application shell, behind one small seam so that LAN
// mode and its tests run without GTK: events to window "main" and the managed states
// that a LAN session's end releases. The calling window's label reaches LAN mode as a
// plain text argument of the operations that check it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

namespace velto {
struct AppState;
namespace session_topology { class SessionTopology; }
namespace host_input { class HostInputState; }
namespace controller_keyboard { struct ControllerKeyboardState; }
namespace shell { class AppHandle; }
}  // namespace velto

namespace velto::local_lan {

inline constexpr std::string_view kMainWindow = "main";

// The states a session's end is released in, in release order. Printer sharing and
// file transfer join as functions once their services exist; an empty one is a step
// with nothing to release.
struct SessionStates {
  std::shared_ptr<session_topology::SessionTopology> topology;
  // Removes the session's printer entry, retires it and starts the removal of its
  // queues without waiting for it.
  std::function<void(const std::string& session_id)> release_printers;
  std::shared_ptr<host_input::HostInputState> host_input;
  // Starts the release of what the host input session of that id holds
  // (host_input::release_input_session_async) and returns at once; empty: nothing.
  std::function<void(const std::string& session_id)> release_held_input;
  // file_transfer::close_file_session.
  std::function<void(const std::string& session_id)> close_file_session;
  std::shared_ptr<controller_keyboard::ControllerKeyboardState> controller_keyboard;
  std::shared_ptr<AppState> app;
};

class LanShell {
 public:
  virtual ~LanShell() = default;
  // Without waiting for the front end; a window that is gone is ignored.
  virtual void emit_to_main(std::string_view event, const nlohmann::json& payload) const = 0;
  // A state that was never registered ends the process.
  virtual SessionStates session_states() const = 0;
};

// The seam over the running application; releases of held input run as tasks on
// `executor`.
std::shared_ptr<LanShell> lan_shell_of(const shell::AppHandle& app, boost::asio::any_io_executor executor);

// Releases a LAN session in the other subsystems, in this order: session topology,
// printer sharing, host input, file transfer, controller keyboard, screen capture.
// Called with no LAN lock held; takes one subsystem's lock at a time; a poisoned lock
// skips that step and the later steps still run. Never fails.
void release_session_resources(const SessionStates& states, const std::string& session_id);
void release_session_resources(const LanShell& shell, const std::string& session_id);

// The releases of a permission the host withdrew from an active session: input stops
// the session's host input and lets go of its held keys and buttons, and nothing more
// (the session's capture lease, and with it its screen, stays until the session
// ends); file closes the
// session's file transfer state through SessionStates::close_file_session, which the
// file transfer service fills in (an empty one releases nothing).
void release_host_input_session(const SessionStates& states, const std::string& session_id);
void close_file_session(const SessionStates& states, const std::string& session_id);

}  // namespace velto::local_lan
