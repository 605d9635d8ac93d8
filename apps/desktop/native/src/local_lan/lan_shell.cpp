#include "local_lan/lan_shell.h"

#include <nlohmann/json.hpp>

#include "capture/screen_capture.h"
#include "controller_keyboard.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"
#include "host_input/state.h"
#include "host_input/submit.h"
#include "printers/state.h"
#include "session_topology.h"
#include "state.h"
#include "velto/webview-shell/shell.h"

namespace velto::local_lan {
namespace {

class AppLanShell final : public LanShell {
 public:
  AppLanShell(shell::AppHandle app, boost::asio::any_io_executor executor)
      : app_(std::move(app)), executor_(std::move(executor)) {}

  void emit_to_main(std::string_view event, const nlohmann::json& payload) const override {
    (void)app_.emit_to(kMainWindow, event, payload);
  }

  SessionStates session_states() const override {
    SessionStates states;
    states.topology = require<session_topology::SessionTopology>();
    states.host_input = require<host_input::HostInputState>();
    states.release_held_input = [input = states.host_input, executor = executor_](const std::string& id) {
      host_input::release_input_session_async(*input, id, executor);
    };
    states.controller_keyboard = require<controller_keyboard::ControllerKeyboardState>();
    states.app = require<AppState>();
    if (auto printers = require<printers::PrinterState>()) {
      states.release_printers = [printers](const std::string& id) { printers::release_lan_printer_session(*printers, id); };
    }
    if (auto files = require<file_transfer::FileTransferState>()) {
      states.close_file_session = [files](const std::string& id) { file_transfer::close_file_session(*files, id); };
    }
    return states;
  }

 private:
  template <class T>
  std::shared_ptr<T> require() const {
    auto state = app_.try_state<T>();
    if (!state) (void)app_.expect_state<T>();  // ends the process, naming the type
    return state;
  }

  shell::AppHandle app_;
  boost::asio::any_io_executor executor_;
};

void release_host_input(host_input::HostInputState& input, const std::string& id) {
  // The session's capture lease first: its stop flag makes the workers let go at once.
  if (auto leases = input.capture_leases->lock()) {
    auto it = (*leases)->find(id);
    if (it != (*leases)->end()) {
      it->second.stopped->store(true, std::memory_order_release);
      (*leases)->erase(it);
    }
  }
  if (auto sessions = input.sessions.lock()) host_input::stop_input_session(input, **sessions, id);
}

void release_capture(AppState& app, const std::string& id) {
  std::unique_ptr<capture::ScreenCapture> removed;
  if (auto captures = app.captures->lock()) {
    auto it = (*captures)->find(id);
    if (it != (*captures)->end()) {
      removed = std::move(it->second);
      (*captures)->erase(it);
    }
  }
  // Joined after the map is let go, so other sessions' frame commands do not wait.
  if (removed) capture::drop_screen_capture(std::move(removed));
}

}  // namespace

std::shared_ptr<LanShell> lan_shell_of(const shell::AppHandle& app, boost::asio::any_io_executor executor) {
  return std::make_shared<AppLanShell>(app, std::move(executor));
}

void release_session_resources(const SessionStates& states, const std::string& session_id) {
  if (states.topology) states.topology->remove(session_id);
  if (states.release_printers) states.release_printers(session_id);
  if (states.host_input) release_host_input(*states.host_input, session_id);
  if (states.close_file_session) states.close_file_session(session_id);
  // The controller keyboard holds nothing of LAN sessions on this platform: looking its
  // state up is the whole step.
  (void)states.controller_keyboard;
  if (states.app) release_capture(*states.app, session_id);
}

void release_host_input_session(const SessionStates& states, const std::string& session_id) {
  if (states.host_input) host_input::stop_input_session_by_id(*states.host_input, session_id);
  if (states.release_held_input) states.release_held_input(session_id);
}

void close_file_session(const SessionStates& states, const std::string& session_id) {
  if (states.close_file_session) states.close_file_session(session_id);
}

void release_session_resources(const LanShell& shell, const std::string& session_id) {
  release_session_resources(shell.session_states(), session_id);
}

}  // namespace velto::local_lan
