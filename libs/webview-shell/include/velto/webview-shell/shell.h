#pragma once
// The web-view application shell on GTK 3 and WebKitGTK 4.1: labelled windows each
// holding one web view, command invocation from the page, managed states reached by
// type, events to windows, main-thread jobs, hooks and plugins, and the asset protocol.
//
// Threads: GTK objects are touched only on the GTK main thread (the thread that built
// the Application and runs it). AppHandle, Window and WebView handles may be used from
// any thread; a window request made off the main thread is posted there and waited for,
// so it must never be made while the main thread waits for the caller.
//
// Page side: every web view gets `window.__VELTO__` with invoke(name, args), listen,
// once, emit, emitTo and window operations. Commands travel on the scheme "velto-ipc";
// only pages of the application's own origin "velto://localhost" may call them.
//
// Window events reach the window itself, the window whose page created it, and "main",
// each as a page event with the window's label in the payload:
//   "velto://window-created"   {label}                 its first page load committed
//   "velto://window-error"     {label, code}           "window_load_failed" (that load
//                                                      failed) or "window_process_gone"
//   "velto://window-focus"     {label, focused}
//   "velto://window-moved"     {label, x, y}           outer position, physical pixels
//   "velto://window-resized"   {label, width, height}  inner size, physical pixels
//   "velto://window-destroyed" {label}                 the last event of the window
// Moves and resizes go out at most once per 50 ms and kind for each window; the last
// value of a burst is always sent.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <velto/common/result.h>
#include <velto/webview-shell/assets.h>
#include <velto/webview-shell/autostart.h>
#include <velto/webview-shell/ipc.h>
#include <velto/webview-shell/url.h>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace velto::shell {

using Json = nlohmann::json;

inline constexpr std::string_view kAppScheme = "velto";
inline constexpr std::string_view kAppOrigin = "velto://localhost";
inline constexpr std::string_view kIpcScheme = "velto-ipc";

namespace detail {
struct Core;
struct WindowRecord;
struct PendingCall;
}  // namespace detail

class AppHandle;
class Window;

// Window attributes. `url` is a path of the application's own origin ("index.html",
// "/?remote=..."); an absolute URL is accepted only from native code (`external_url`).
struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  bool external_url = false;
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  // Label of an open window this one is transient for; "window_not_found" when none.
  std::string parent;
  bool resizable = true;
  bool closable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool always_below = false;
  bool all_workspaces = false;
  bool fullscreen = false;
  bool maximized = false;
  bool focused = true;    // takes the focus when first shown
  bool focusable = true;  // accepts the focus at all
  bool skip_taskbar = false;
  bool center = false;
  std::optional<int> x, y;
  // Extra engine arguments of the configuration; WebKitGTK takes none, so they are
  // kept for the configuration's sake only.
  std::string browser_args;

  // Reads the page's camelCase options ({"label", "url", "title", "width", ...});
  // fails with "window_options_invalid".
  static Result<WindowConfig> from_json(const Json& options);
};

// Window geometry in physical (device) pixels: the logical pixels GTK works in times
// the window's scale factor.
struct PhysicalPosition {
  int x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  int width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PhysicalRect&) const = default;
};
struct MonitorInfo {
  std::string name;
  PhysicalRect geometry;
  PhysicalRect work_area;  // the geometry less what panels and docks reserve
  int scale_factor = 1;
  // {"name", "x", "y", "width", "height", "scaleFactor", "workArea": {...}}
  Json to_json() const;
};

// The generated application context: configuration and embedded assets.
struct AppConfig {
  std::string identifier;  // "com.velto.desktop"
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;  // created before the set-up hook runs
  std::string content_security_policy;
  // Label patterns ("main", "remote-*") of the windows that may use the shell's own
  // page facilities (events, windows, autostart). Empty: every window may.
  std::vector<std::string> capability_labels;
  // Honoured only in builds made with VELTO_WEBKIT_AUTOMATION.
  bool automation = false;
};

struct Context {
  AppConfig config;
  AssetTable assets;
};

// A handle on one labelled web view (each window holds exactly one, of its label).
class WebView {
 public:
  const std::string& label() const;
  std::optional<Window> window() const;
  // The application it belongs to (for hooks, which are handed only the web view).
  AppHandle app() const;
  // The widget, on the main thread only; nullptr once destroyed.
  WebKitWebView* widget() const;

 private:
  friend struct detail::Core;
  friend class Window;
  friend class Invocation;
  std::weak_ptr<detail::Core> core_;
  std::shared_ptr<detail::WindowRecord> rec_;
};

// A handle on one labelled window. Requests answer success or a refusal:
// "window_closed" (the window is gone) or "event_loop_closed" (the run loop ended).
class Window {
 public:
  const std::string& label() const;
  bool alive() const;
  WebView webview() const;
  // The application it belongs to (for hooks, which are handed only the window).
  AppHandle app() const;
  // The GTK window, on the main thread only; nullptr once destroyed.
  GtkWindow* gtk_window() const;

  Status show() const;
  Status hide() const;
  Status unminimize() const;
  Status focus() const;
  Status minimize() const;
  Status maximize() const;
  Status unmaximize() const;
  Status destroy() const;
  // As if the user closed it: refused for windows that are not closable, handed to the
  // page when it intercepts close requests, else destroys the window.
  Status close() const;
  Status set_title(std::string title) const;
  Status set_size(int width, int height) const;
  Status set_position(int x, int y) const;
  Status center() const;
  Status set_fullscreen(bool on) const;
  Status set_always_on_top(bool on) const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_fullscreen() const;

  // The window manager's frame included; "window_position_unavailable" under Wayland,
  // where a client cannot learn where its window is.
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> outer_size() const;
  // The page's area, without the frame.
  Result<PhysicalSize> inner_size() const;
  Result<int> scale_factor() const;
  // The monitor the window overlaps most (else the nearest), and the primary one (else
  // the first); none when the display lists no monitor.
  Result<std::optional<MonitorInfo>> current_monitor() const;
  Result<std::optional<MonitorInfo>> primary_monitor() const;
  // Sets the urgency hint until the window next gains the focus. X11 knows one level of
  // urgency, so `critical` asks the same.
  Status request_user_attention(bool critical) const;
  // Hands the primary button press still held on the page to the window manager as a
  // move; "window_drag_unavailable" when no such press is held.
  Status start_dragging() const;

 private:
  friend struct detail::Core;
  friend class WebView;
  Status request(std::function<Status(detail::WindowRecord&)> op) const;
  std::weak_ptr<detail::Core> core_;
  std::shared_ptr<detail::WindowRecord> rec_;
};

// The one-shot answer channel of a page call: takes exactly one success value or one
// error value, from any thread. A later answer is refused (false). A channel dropped
// unanswered rejects the call with "Command {command} ended without an answer".
class Responder {
 public:
  Responder() = default;
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // The value is serialised on the calling thread; a value that cannot be serialised
  // answers the serialiser's message as the error instead.
  bool resolve(const Json& value);
  bool reject(const Json& error);
  // Sends JSON text that is already serialised.
  bool resolve_text(std::string json_text);
  bool spent() const;

 private:
  friend struct detail::Core;
  explicit Responder(std::shared_ptr<detail::PendingCall> call) : call_(std::move(call)) {}
  std::shared_ptr<detail::PendingCall> call_;
};

// One call from a page: name, payload, calling web view, answer channel.
class Invocation {
 public:
  const std::string& command() const { return command_; }
  const Payload& payload() const { return payload_; }
  bool is_bytes() const { return std::holds_alternative<std::vector<uint8_t>>(payload_); }
  // The JSON payload; null for a bytes payload.
  const Json& json() const;
  const WebView& webview() const { return webview_; }
  // The calling window; fails with "current webview is not a WebviewWindow".
  Result<Window> window() const;
  AppHandle app() const;
  // A managed state; fails with the "state not managed" text naming `field` and the command.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field) const;

  Responder& responder() { return responder_; }
  Responder take_responder() { return std::move(responder_); }
  bool resolve(const Json& value) { return responder_.resolve(value); }
  bool reject(const Json& error) { return responder_.reject(error); }

 private:
  friend struct detail::Core;
  Result<std::shared_ptr<void>> state_erased(std::type_index type, std::string_view field) const;
  std::string command_;
  Payload payload_;
  WebView webview_;
  Responder responder_;
};

// Takes every call whose name does not begin with "plugin:"; returns whether it took
// the invocation (and answers it, now or later). On false the shell answers
// "Command {command} not found".
using InvokeHandler = std::function<bool(Invocation&)>;

enum class PageLoad { started, finished };
struct WindowEvent {
  enum Kind { focus_changed, close_requested, destroyed } kind;
  bool focused = false;  // for focus_changed
};
struct RunEvent {
  enum Kind { ready, exit_requested, exit } kind;
  int exit_code = 0;
};

using SetupHook = std::function<Status(AppHandle)>;
using PageLoadHook = std::function<void(const WebView&, PageLoad)>;
using WindowEventHook = std::function<void(const Window&, const WindowEvent&)>;
using RunEventHook = std::function<void(const AppHandle&, const RunEvent&)>;
// true allows the navigation, false cancels it.
using NavigationFilter = std::function<bool(const Url&)>;

// Cloneable; usable from any thread.
class AppHandle {
 public:
  const AppConfig& config() const;
  bool on_main_thread() const;

  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }
  // A missing state here is a programming error: the process ends.
  template <class T>
  T& expect_state() const {
    auto s = try_state<T>();
    if (!s) missing_state(typeid(T).name());
    return *s;
  }
  // Adds a state; false when one of that type exists already.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_erased(typeid(T), std::move(state));
  }

  std::optional<Window> window(std::string_view label) const;
  std::optional<WebView> webview(std::string_view label) const;
  std::vector<Window> windows() const;
  std::vector<std::string> window_labels() const;
  // Fails with "window_label_invalid", "window_label_taken", "window_url_invalid",
  // "event_loop_closed".
  Result<Window> create_window(WindowConfig config) const;

  // Emits a named event with a JSON payload to one window's page. Fails with
  // "window_not_found", "event_name_invalid", "event_payload_invalid", "event_loop_closed".
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) const;
  Status emit_all(std::string_view event, const Json& payload) const;

  // Runs `job` on the GTK main thread later; refused ("event_loop_closed") only when
  // the run loop is gone. A job still queued when the loop ends is dropped unrun.
  Status run_on_main(std::function<void()> job) const;

  // Ends the run loop with this status: exit requested, then exit.
  void exit(int code) const;

  std::optional<Autostart> autostart() const;

 private:
  friend struct detail::Core;
  friend class Invocation;
  friend class Application;
  friend class Window;
  friend class WebView;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
  [[noreturn]] static void missing_state(const char* type);
  std::shared_ptr<detail::Core> core_;
};

class Application;

class Builder {
 public:
  Builder();
  Builder& context(Context ctx);
  Builder& navigation_filter(std::string plugin_name, NavigationFilter filter);
  Builder& autostart(AutostartConfig config);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_.push_back({typeid(T), std::move(state)});
    return *this;
  }
  Builder& on_setup(SetupHook hook);
  Builder& on_page_load(PageLoadHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(InvokeHandler handler);

  // Initialises GTK on the calling thread, which becomes the main thread. Fails with
  // "display_unavailable" or "state_managed_twice".
  Result<Application> build();

 private:
  Context ctx_;
  std::string nav_name_;
  NavigationFilter nav_;
  std::optional<AutostartConfig> autostart_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  SetupHook setup_;
  PageLoadHook page_load_;
  WindowEventHook window_event_;
  InvokeHandler invoke_;
};

class Application {
 public:
  AppHandle handle() const;
  // Creates the configured windows, runs the set-up hook inside the loop (a failure it
  // returns ends the process) and runs the loop until exit; returns the exit status.
  int run(RunEventHook on_run_event = {});

 private:
  friend class Builder;
  std::shared_ptr<detail::Core> core_;
};

template <class T>
Result<std::shared_ptr<T>> Invocation::state(std::string_view field) const {
  auto s = state_erased(typeid(T), field);
  if (!s) return std::move(s).failure();
  return std::static_pointer_cast<T>(std::move(s).value());
}

// Whether a label matches a capability pattern ("main", or a prefix ending in "*").
bool label_matches(std::string_view pattern, std::string_view label);
// Labels: 1..128 bytes of letters, digits, '-', '_', '/', ':'.
bool valid_label(std::string_view label);
bool valid_event_name(std::string_view name);

}  // namespace velto::shell
