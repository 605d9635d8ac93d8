#include "run_end.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "capture/screen_capture.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"
#include "host_input/state.h"
#include "local_lan/connection.h"
#include "peer_security/peer_security.h"
#include "printers/state.h"
#include "session_log/lifecycle.h"
#include "state.h"
#include "wallpaper.h"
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
      stop_of<file_transfer::FileTransferState>("file_transfers", 5s,
                                                [](auto& s) { file_transfer::release_all_file_transfers(s); }),
      stop_of<host_input::HostInputState>("host_input", 3s,
                                          [](auto& s) { (void)host_input::shutdown_host_input_and_wait(s); }),
      stop_of<wallpaper::WallpaperState>("wallpaper", 5s, [](auto& s) { wallpaper::shutdown_wallpaper(s); }),
      stop_of<AppState>("screen_captures", 5s, [](auto& s) { capture::stop_all_screen_captures(*s.captures); }),
  };
}

struct HostServiceShutdown::StepRun {
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;

  // True once no run is in progress, waiting at most `bound`.
  bool wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, bound, [this] { return !running; });
  }
  void set_running(bool value) {
    {
      std::lock_guard lock(mutex);
      running = value;
    }
    cv.notify_all();
  }
};

HostServiceShutdown::HostServiceShutdown(std::vector<HostServiceStop> steps) : steps_(std::move(steps)) {
  for (std::size_t i = 0; i < steps_.size(); ++i) runs_.push_back(std::make_shared<StepRun>());
}

void HostServiceShutdown::run(const shell::AppHandle& app) {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const HostServiceStop& step = steps_[i];
    const std::shared_ptr<StepRun>& state = runs_[i];
    auto timed_out = [&] {
      log::warn(kTarget, "host_service_stop_timeout",
                {{"service", std::string(step.name)}, {"boundMs", step.bound.count()}});
    };
    // An earlier run that is still at work is waited for, never doubled.
    if (!state->wait_idle(step.bound)) {
      timed_out();
      continue;
    }
    state->set_running(true);
    auto shared_step = std::make_shared<HostServiceStop>(step);
    bool started = false;
    try {
      std::thread worker = spawn_named("velto-host-stop", [shared_step, state, app] {
        run_step(*shared_step, app);
        state->set_running(false);
      });
      worker.detach();
      started = true;
    } catch (const std::system_error&) {
    }
    if (!started) {
      // No thread to bound it with: the stop still has to happen.
      run_step(step, app);
      state->set_running(false);
      continue;
    }
    if (!state->wait_idle(step.bound)) timed_out();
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
