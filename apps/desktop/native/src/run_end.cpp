#include "run_end.h"

#include <memory>
#include <string>
#include <system_error>

#include "capture/screen_capture.h"
#include "host_input/state.h"
#include "local_lan/connection.h"
#include "peer_security/peer_security.h"
#include "printers/state.h"
#include "session_log/lifecycle.h"
#include "state.h"
#include "shell_send/shell_send_state.h"
#include "velto/common/log.h"
#include "velto/common/oneshot.h"
#include "velto/common/panic.h"
#include "velto/common/thread.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "velto_desktop::run_end";

// A stop step that reaches its service through the managed state of type `State`.
template <class State, class Stop>
HostServiceStop stop_of(std::string_view name, std::chrono::milliseconds bound, Stop stop) {
  return {name, bound, [stop](const shell::AppHandle& app) {
            if (auto state = app.try_state<State>()) stop(*state);
          }};
}

void run_step(const HostServiceStop& step, const shell::AppHandle& app) noexcept {
  try {
    step.stop(app);
  } catch (...) {
    report_current_exception();
  }
}

}  // namespace

std::vector<HostServiceStop> host_service_stop_order() {
  // A service that lands later takes its place here with one line; the order is fixed:
  // peer security, printer sharing, LAN mode, shell send, file transfers, host input,
  // wallpaper, screen captures. Printer sharing's bound covers its queue-removal
  // threads, each CUPS tool run of which ends after 45 s.
  return {
      stop_of<peer_security::PeerSecurity>("peer_security", 2s, [](auto& s) { s.shutdown(); }),
      stop_of<printers::PrinterState>("printer_sharing", 60s, [](auto& s) { printers::stop_printer_sharing(s); }),
      stop_of<local_lan::LocalLanState>("lan_mode", 5s, [](auto& s) { s.shutdown(); }),
      stop_of<shell_send::ShellSendState>("shell_send", 1s, [](auto& s) { s.close(); }),
      // file transfers (5 s): release_all_file_transfers
      stop_of<host_input::HostInputState>("host_input", 3s,
                                          [](auto& s) { (void)host_input::shutdown_host_input_and_wait(s); }),
      // wallpaper (5 s): restore_wallpaper under the WallpaperState lock
      stop_of<AppState>("screen_captures", 5s, [](auto& s) { capture::stop_all_screen_captures(*s.captures); }),
  };
}

void HostServiceShutdown::run(const shell::AppHandle& app) {
  if (ran_.exchange(true)) return;
  for (const HostServiceStop& step : steps_) {
    auto [done_tx, done_rx] = make_oneshot<bool>();
    auto shared_step = std::make_shared<HostServiceStop>(step);
    bool started = false;
    try {
      std::thread worker = spawn_named("velto-host-stop", [shared_step, app, tx = std::move(done_tx)]() mutable {
        run_step(*shared_step, app);
        (void)tx.send(true);
      });
      worker.detach();
      started = true;
    } catch (const std::system_error&) {
    }
    if (!started) {
      // No thread to bound it with: the stop still has to happen.
      run_step(step, app);
      continue;
    }
    auto finished = done_rx.wait_for(step.bound);
    if (!finished && finished.error() == RecvError::timeout) {
      log::warn(kTarget, "host_service_stop_timeout",
                {{"service", std::string(step.name)}, {"boundMs", step.bound.count()}});
    }
  }
}

void shutdown_host_services(const shell::AppHandle& app) {
  static HostServiceShutdown* shutdown = new HostServiceShutdown(host_service_stop_order());
  shutdown->run(app);
}

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::exit:
      session_log::complete_run_lifecycle();
      shutdown_host_services(app);
      break;
    case shell::RunEvent::exit_requested:
      shutdown_host_services(app);
      break;
    default:
      break;
  }
}

}  // namespace velto::app
