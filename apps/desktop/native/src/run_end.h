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

// Runs a stop list at most once: the first run takes every step in order, each within
// its bound; later runs return at once, so a step is never started twice, not even one
// still hanging from the first run.
class HostServiceShutdown {
 public:
  explicit HostServiceShutdown(std::vector<HostServiceStop> steps) : steps_(std::move(steps)) {}
  void run(const shell::AppHandle& app);

 private:
  std::vector<HostServiceStop> steps_;
  std::atomic<bool> ran_{false};
};

// The process's shutdown with the fixed stop order; never fails.
void shutdown_host_services(const shell::AppHandle& app);

// The run-event handler of the application: the exit completes the run lifecycle
// record and then stops the host services; the exit request stops them too and does
// not prevent the exit; other events are ignored.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

}  // namespace velto::app
