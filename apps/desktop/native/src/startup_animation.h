#pragma once
// The startup window and its animation. In an ordinary start window "main" stays
// hidden while the small borderless window "startup" plays the animation; the page
// reports `startup_animation_ready` when it starts playing and
// `finish_startup_animation` when it ends. Window "main" is revealed 0.5 s after
// "ready", or when the animation ends, or 4 s after set-up at the latest, and at most
// once per run. Every window request and every phase decision of the timers is made on
// the GTK main thread; the timers only sleep on the async runtime.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "velto/common/result.h"
#include "velto/webview-shell/shell.h"

namespace velto {
class Runtime;
}
namespace velto::commands {
class Router;
}

namespace velto::app {

// 0.5 s from "ready" to revealing window "main"; 4 s from set-up, and again from
// "ready", to ending the animation whatever the page does.
struct StartupTimers {
  std::chrono::milliseconds reveal_after_ready{500};
  std::chrono::milliseconds fallback{4000};
};
// For tests, which cannot race a real 4 s against a loaded machine.
void set_startup_timers(StartupTimers timers);

enum class StartupPhase : std::uint8_t { shown = 0, ready = 1, finished = 2 };

// A managed state. The phase only moves forward (shown → ready → finished, or straight
// to finished); compare-and-exchange decides the races between the page's commands and
// the timers.
class StartupState {
 public:
  StartupPhase phase() const { return static_cast<StartupPhase>(phase_.load()); }
  // shown → ready; false when the phase was not shown.
  bool mark_ready();
  // `from` → finished; false when the phase was not `from`.
  bool finish_from(StartupPhase from);
  // Any phase → finished; the phase it had before.
  StartupPhase finish();

  // Whether window "main" has been revealed. Main thread only.
  bool revealed = false;

 private:
  std::atomic<std::uint8_t> phase_{0};
};

// Presents window "main" with the activation token of a fresh hand-off and says
// whether it did; shell send provides it. Until one is installed, nothing is presented
// with a token and the reveal is a plain show.
using TokenPresenter = std::function<bool(const shell::AppHandle&)>;
void set_token_presenter(TokenPresenter presenter);

// Creates the hidden, transparent, borderless 200 × 200 window "startup" on
// "startup.html", centred, on top, without focus or taskbar entry.
shell::WindowConfig startup_window_config();
Status open_startup_window(const shell::AppHandle& app);

// Arms the 4 s fallback: a job then moves the phase from `captured` to finished and,
// if that moved it, closes the startup window.
void schedule_startup_finish(Runtime& runtime, const shell::AppHandle& app, StartupPhase captured);
// 0.5 s after "ready": reveals window "main" while the phase is still ready.
void startup_ready_task(Runtime& runtime, const shell::AppHandle& app);

// Main thread. Destroys window "startup" if it exists, then reveals window "main".
void close_startup_window(const shell::AppHandle& app);
// Main thread. Shows and focuses window "main" once per run.
void reveal_main_after_startup(const shell::AppHandle& app);
// Shows, un-minimizes and focuses window "main", unless the animation is still
// running and will reveal it itself. Returns the first refused request. Called off the
// main thread, it hands the whole decision to the main thread and returns at once.
Status show_main_window(const shell::AppHandle& app);

// `startup_animation_ready` and `finish_startup_animation`.
void register_startup_commands(commands::Router& router);

}  // namespace velto::app
