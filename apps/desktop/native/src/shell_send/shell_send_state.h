#pragma once
// The state shared by shell send and the single-instance hand-off: created empty by the
// process entry before the hand-off thread starts, held by that thread and by the
// application (as a managed state) for the whole process.

#include <glib.h>

#include "velto/common/mutex.h"
#include "velto/webview-shell/shell.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velto::shell_send {

struct StartupToken {
  std::string token;
  std::chrono::steady_clock::time_point received;
};

// One pending file-manager send request.
struct ShellFileRequest {
  std::string request_id;  // random UUID, lower-case hyphenated
  std::vector<std::string> paths;
  // The size of each path that was a regular file below 2^53 bytes when queued.
  std::vector<std::optional<std::uint64_t>> file_sizes;
  // Their sum when every size is known and it stays below 2^53.
  std::optional<std::uint64_t> total_bytes;
  std::chrono::steady_clock::time_point deadline;  // queue time + 300 s
};

// What the copy-path poll last saw: the sessions holding a file lease, sorted by byte
// order, whether copying paths was enabled and live, and the clipboard mark, which
// this platform only ever resets to 0.
struct CopyPathSnapshot {
  std::vector<std::string> targets;
  bool active = false;
  std::optional<std::uint32_t> sequence;
};

class ShellSendState {
 public:
  // The monotonic clock requests expire by; unset: std::chrono::steady_clock.
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // How window "main" is brought forward for a request; set while the application is
  // assembled, before the run loop. Unset: `show_main_window_default`.
  using ShowMain = std::function<Status(const shell::AppHandle&)>;

  PoisonMutex<std::optional<StartupToken>> startup_token;
  // At most one entry: a new request replaces the pending one.
  PoisonMutex<std::deque<ShellFileRequest>> requests;
  // Empty until the set-up hook attaches the application; empty again after close().
  PoisonMutex<std::optional<shell::AppHandle>> app_handle;
  std::atomic<bool> exiting{false};
  std::atomic<std::uint8_t> selection_error{0};
  std::atomic<bool> update_exit_requested{false};
  ShowMain show_main;
  PoisonMutex<CopyPathSnapshot> copy_path;
  Now clock;

  std::chrono::steady_clock::time_point now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }

  // Stores the handle; announces a request or selection error that arrived before it.
  void attach(shell::AppHandle app);
  // Reveals window "main" and tells it "shell-file-request" (null payload). Without a
  // handle nothing happens: attach() catches up.
  void notify();
  // Sets `exiting`, clears the pending exit request, the token, the requests and the
  // handle; each step under its own lock, a poisoned lock skipping only that step.
  // Wakes the serving loop, which then ends.
  void close();

  // The hand-off thread's serving loop blocks on `context` (nullptr once it ended);
  // wake_serving_loop() makes its current or next wait return.
  void serve_on(GMainContext* context);
  void wake_serving_loop();

 private:
  std::mutex serving_mutex_;
  GMainContext* serving_ = nullptr;
};

// The selection error kind of a failure code (1 for any code not listed).
std::uint8_t selection_error_kind(std::string_view code);
void record_selection_error(ShellSendState& state, std::string_view code);

// Presents window "main" with the activation token of a fresh hand-off (under 10 s old)
// on the GTK main thread. True when it took over presenting the window; the token is
// used up either way.
bool present_main_window_with_token(const shell::AppHandle& app);

// Shows, un-minimizes and focuses window "main", through the token when a fresh one is
// stored.
Status show_main_window_default(const shell::AppHandle& app);

}  // namespace velto::shell_send
