/*
 * Keeps the state shared by the hand-off thread, the window commands and the GTK main thread, and
 * brings window "main" forward when a request or error comes in. notify() shows the window and
 * emits an event without data; the details are fetched through the commands. An activation token
 * is used for one attempt, within 10 seconds of its receipt. attach() makes delivery possible and
 * announces what is already waiting; close() ends it.
 */
#include "shell_send/shell_send_state.h"

#include <utility>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstring>

namespace velto::shell_send {
namespace {

constexpr auto kTokenLifetime = std::chrono::seconds(10);

bool token_fresh(std::chrono::steady_clock::time_point received) {
  auto now = std::chrono::steady_clock::now();
  // A receipt that lies after now cannot be aged; it counts as fresh.
  return received > now || now - received < kTokenLifetime;
}

// On the GTK main thread: hands the token to the display the way its protocol wants it,
// then brings window "main" forward.
void present_main_window_for_handoff(const shell::AppHandle& app, const std::string& token,
                                     std::chrono::steady_clock::time_point received) {
  // Looked up again here, since the app may have begun to exit or lost the window before this ran.
  auto state = app.try_state<ShellSendState>();
  if (!state || state->exiting.load()) return;
  auto main = app.window("main");
  if (!main) return;
  GtkWindow* window = main->gtk_window();
  if (window == nullptr) return;
  if (token_fresh(received)) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    // The backend is known only at run time, so the type name decides which call fits;
    // GDK_WINDOWING_WAYLAND just says that the Wayland call exists in this build.
    const char* type = display != nullptr ? G_OBJECT_TYPE_NAME(display) : "";
#ifdef GDK_WINDOWING_WAYLAND
    if (std::strcmp(type, "GdkWaylandDisplay") == 0 && token.find('\0') == std::string::npos) {
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    }
#endif
    if (std::strcmp(type, "GdkX11Display") == 0) gtk_window_set_startup_id(window, token.c_str());
  }
  (void)main->show();
  (void)main->unminimize();
  gtk_window_present(window);
}

}  // namespace

// True means that the work was handed to the GTK main thread, not that the window is visible. The
// token is moved out first, so it serves one attempt and a stale one is dropped.
bool present_main_window_with_token(const shell::AppHandle& app) {
  auto state = app.try_state<ShellSendState>();
  if (!state) return false;
  std::optional<StartupToken> taken;
  {
    auto slot = state->startup_token.lock();
    if (!slot) return false;
    taken = std::exchange(**slot, std::nullopt);
  }
  if (!taken || !token_fresh(taken->received)) return false;
  return app
      .run_on_main([app, token = std::move(taken->token), received = taken->received] {
        present_main_window_for_handoff(app, token, received);
      })
      .ok();
}

Status show_main_window_default(const shell::AppHandle& app) {
  if (present_main_window_with_token(app)) return {};
  auto main = app.window("main");
  if (!main) return fail("window_not_found");
  VELTO_TRY(main->show());
  VELTO_TRY(main->unminimize());
  return main->focus();
}

void ShellSendState::attach(shell::AppHandle app) {
  if (auto slot = app_handle.lock(); slot.ok()) **slot = std::move(app);
  // The primary may handle its own command line before an app handle exists; what that left behind
  // is announced now.
  bool pending = selection_error.load() != 0;
  if (auto queue = requests.lock(); queue.ok()) pending = pending || !(*queue)->empty();
  if (pending) notify();
}

void ShellSendState::notify() {
  // The handle is copied out: showing a window from the hand-off thread waits for the
  // GTK main thread, which may itself be waiting for this lock in close().
  std::optional<shell::AppHandle> handle;
  if (auto slot = app_handle.lock(); slot.ok()) handle = **slot;
  if (!handle) return;
  const shell::AppHandle& app = *handle;
  if (!app.window("main")) return;
  (void)(show_main ? show_main(app) : show_main_window_default(app));
  (void)app.emit_to("main", "shell-file-request", nullptr);
}

void ShellSendState::close() {
  // Set first, so that work checking exiting is refused before the data is cleared; the wakeup
  // comes last, so the loop finds it set.
  exiting.store(true);
  update_exit_requested.store(false);
  if (auto lock = startup_token.lock(); lock.ok()) (*lock)->reset();
  if (auto lock = requests.lock(); lock.ok()) (*lock)->clear();
  if (auto lock = app_handle.lock(); lock.ok()) (*lock)->reset();
  wake_serving_loop();
}

void ShellSendState::serve_on(GMainContext* context) {
  if (context != nullptr) g_main_context_ref(context);
  GMainContext* old = nullptr;
  {
    std::lock_guard lock(serving_mutex_);
    old = std::exchange(serving_, context);
  }
  if (old != nullptr) g_main_context_unref(old);
}

void ShellSendState::wake_serving_loop() {
  // Holding the lock keeps serve_on from releasing the context between the test and the wakeup.
  std::lock_guard lock(serving_mutex_);
  if (serving_ != nullptr) g_main_context_wakeup(serving_);
}

// 0 is kept for "no error"; codes not listed here become 1, which
// take_shell_selection_error_command reports as "invalid".
std::uint8_t selection_error_kind(std::string_view code) {
  if (code == "shell_send_too_many_files") return 2;
  if (code == "file_selection_unsupported") return 3;
  if (code == "file_selection_unavailable") return 4;
  if (code == "file_size_limit") return 5;
  return 1;
}

void record_selection_error(ShellSendState& state, std::string_view code) {
  // Stored before notify(), so whoever reacts to the event finds it; a newer error replaces an
  // unread one.
  state.selection_error.store(selection_error_kind(code));
  state.notify();
}

}  // namespace velto::shell_send
