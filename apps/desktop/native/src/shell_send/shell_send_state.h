#pragma once
// The state shared by shell send and the single-instance hand-off: created empty by the
// process entry before the hand-off thread starts, held by that thread and by the
// application (as a managed state) for the whole process.

#include "velto/common/mutex.h"
#include "velto/webview-shell/shell.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velto::shell_send {

struct StartupToken {
  std::string token;
  std::chrono::steady_clock::time_point received;
};

class ShellSendState {
 public:
  // The activation token of the most recent command line, replaced by every one.
  PoisonMutex<std::optional<StartupToken>> startup_token;
  // Empty until the set-up hook attaches the application; empty again after close().
  PoisonMutex<std::optional<shell::AppHandle>> app_handle;
  // What announcing a request or a selection error does once the application exists
  // (reveal window "main" and tell it); set with the handle.
  PoisonMutex<std::function<void()>> notifier;
  std::atomic<bool> exiting{false};
  std::atomic<std::uint8_t> selection_error{0};
  std::atomic<bool> update_exit_requested{false};

  // Runs the notifier when one is set; without one the announcement waits for attach.
  void notify();
  // Sets `exiting`, clears the pending exit request, the token and the handle; each
  // step under its own lock, a poisoned lock skipping only that step.
  void close();
};

// The selection error kind of a failure code (1 for any code not listed).
std::uint8_t selection_error_kind(std::string_view code);
void record_selection_error(ShellSendState& state, std::string_view code);

}  // namespace velto::shell_send
