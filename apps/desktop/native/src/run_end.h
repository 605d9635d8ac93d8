#pragma once
// The end of the user-facing application: the host services that work for a remote or
// LAN session are stopped in one fixed order when window "main" is destroyed and again
// at the run events of the exit, and the run lifecycle record is completed at the exit.
//
// The stop runs on the GTK main thread, so nothing in it may wait for a main-thread
// job. Each step therefore runs on a thread of its own and is waited for only up to its
// bound: a step that hangs is left to end alone and the next step starts.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "velto/webview-shell/shell.h"

namespace velto::app {

// One host service's stop.
struct HostServiceStop {
  std::string_view name;
  std::chrono::milliseconds bound;
  // Looks up its own state and skips silently when it is not managed.
  std::function<void(const shell::AppHandle&)> stop;
};

// The fixed stop order of the host services.
std::vector<HostServiceStop> host_service_stop_order();

// Runs a stop list, every step in order, each within its bound, on every call: the
// exit event's call stops what began after window "main" was destroyed (a LAN session,
// a transfer). A step still running from an earlier call is never started twice: the
// call waits for it up to its bound, runs it again once it has ended, and else goes on.
class HostServiceShutdown {
 public:
  explicit HostServiceShutdown(std::vector<HostServiceStop> steps);
  void run(const shell::AppHandle& app);

  // Whether a step's run is in progress, and its end.
  struct StepRun;

 private:
  std::vector<HostServiceStop> steps_;
  std::vector<std::shared_ptr<StepRun>> runs_;
};

// The process's shutdown with the fixed stop order; never fails.
void shutdown_host_services(const shell::AppHandle& app);

// The run-event handler of the application: the exit completes the run lifecycle
// record and then stops the host services; the exit request stops them too and does
// not prevent the exit; other events are ignored.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

}  // namespace velto::app
