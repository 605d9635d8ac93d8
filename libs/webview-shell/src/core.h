#pragma once
// Inner state of the shell, shared by its handles.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <velto/common/oneshot.h>

#include "velto/webview-shell/shell.h"

namespace velto::shell::detail {

// The pacing of one kind of geometry event of one window (main thread).
struct GeometryPacer {
  std::chrono::steady_clock::time_point last_sent{};
  guint timer = 0;  // a pending send of the latest value
};

struct WindowRecord {
  std::string label;
  uint64_t id = 0;
  WindowConfig config;
  std::atomic<bool> alive{true};
  // The label of the window whose page created this one; empty for native windows.
  std::string creator;
  // Main thread only:
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool intercept_close = false;
  bool focused = false;
  Core* core = nullptr;
  // The first page load: "created" once committed, "error" if it fails first.
  bool created_sent = false;
  bool first_load_over = false;
  // Geometry as last seen and as last sent to the pages.
  std::optional<PhysicalPosition> position, position_sent;
  std::optional<PhysicalSize> size, size_sent;
  GeometryPacer moved, resized;
  // Where the page's area sits inside the manager's frame, as last asked.
  std::optional<std::pair<int, int>> frame_offset;
  // The primary button press held on the page, for a window drag.
  struct Press {
    int root_x = 0, root_y = 0;
    guint32 time = 0;
  };
  std::optional<Press> press;
  bool attention = false;
};

// One page call waiting for its answer.
struct PendingCall {
  std::weak_ptr<Core> core;
  std::string command;
  WebKitURISchemeRequest* request = nullptr;  // a reference, released on the main thread
  std::mutex mu;
  bool spent = false;
  bool in_dispatch = false;
  bool dropped_in_dispatch = false;

  // Sends one answer; false when one was sent already.
  bool answer(bool ok, std::string json_text);
  void dropped();
};

std::string serialise(const Json& value, bool& ok);

struct Core : std::enable_shared_from_this<Core> {
  AppConfig config;
  AssetTable assets;
  std::thread::id main_thread;

  std::mutex states_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex reg_mu;
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  uint64_t next_window_id = 1;

  std::mutex jobs_mu;
  std::deque<std::function<void()>> jobs;
  bool jobs_scheduled = false;
  bool loop_gone = false;

  SetupHook setup;
  PageLoadHook page_load;
  WindowEventHook window_event;
  InvokeHandler invoke;
  std::string nav_name;
  NavigationFilter nav;
  RunEventHook run_event;
  std::optional<Autostart> autostart;

  WebKitWebContext* web_context = nullptr;
  WebKitSettings* settings = nullptr;
  GMainLoop* loop = nullptr;
  bool running = false;
  bool exiting = false;
  int exit_code = 0;
  std::optional<gboolean> initial_dark;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  AppHandle handle();

  Status post(std::function<void()> job);
  static gboolean drain_jobs(gpointer self);
  void close_loop();

  // Runs `fn` on the main thread and waits for its result, without a time limit.
  template <class R>
  R on_main_wait(std::function<R()> fn) {
    if (on_main()) return fn();
    auto [tx, rx] = make_oneshot<R>();
    auto sender = std::make_shared<OneshotSender<R>>(std::move(tx));
    Status posted = post([sender, fn = std::move(fn)] { (void)sender->send(fn()); });
    sender.reset();
    if (!posted) return fail("event_loop_closed");
    for (;;) {
      auto r = rx.wait_for(std::chrono::hours(1));
      if (r) return std::move(r).value();
      // A job dropped unrun when the loop ended takes its sender along.
      if (r.error() != RecvError::timeout) return fail("event_loop_closed");
    }
  }

  std::shared_ptr<WindowRecord> find(std::string_view label);
  std::shared_ptr<WindowRecord> find_view(WebKitWebView* view);
  Window make_window(std::shared_ptr<WindowRecord> rec);
  WebView make_webview(std::shared_ptr<WindowRecord> rec);

  Result<Window> create_window_main(WindowConfig config, std::string creator = {});
  Status close_window_main(WindowRecord& rec);
  Status emit_script(std::shared_ptr<WindowRecord> rec, std::string script);
  Result<std::string> event_script(std::string_view event, const Json& payload);
  void request_exit(int code);

  // Sends a window event to the window's own page, its creator's and "main"'s.
  void emit_window_event(WindowRecord& rec, std::string_view event, Json payload);
  enum class Geometry { moved, resized };
  void send_geometry(WindowRecord& rec, Geometry kind);

  // Signal handlers (main thread).
  void on_destroyed(WindowRecord* rec);
  bool on_delete(WindowRecord* rec);
  void on_focus(WindowRecord* rec);
  void on_load(WindowRecord* rec, WebKitLoadEvent ev);
  void on_load_failed(WindowRecord* rec, const GError* error);
  void on_process_gone(WindowRecord* rec, WebKitWebProcessTerminationReason reason);
  void on_configure(WindowRecord* rec, const GdkEventConfigure* event);
  void on_button(WindowRecord* rec, const GdkEventButton* event);
  bool on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_asset_request(WebKitURISchemeRequest* req);
  void on_ipc_request(WebKitURISchemeRequest* req);
  void run_plugin(Invocation& inv);
  bool capable(const WindowRecord* rec) const;
};

inline std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }

// The page-side bridge for a web view of this label.
std::string bridge_script(std::string_view label);

// Geometry of a realised window (main thread; geometry.cpp).
bool is_wayland(GdkDisplay* display);
Result<PhysicalPosition> outer_position_of(GtkWidget* window);
Result<PhysicalSize> outer_size_of(GtkWidget* window);
Result<PhysicalSize> inner_size_of(GtkWidget* window);
// How far the page's area sits inside the frame (left, top), logical pixels.
std::pair<int, int> frame_offset_of(GtkWidget* window);
std::optional<MonitorInfo> current_monitor_of(GtkWidget* window);
std::optional<MonitorInfo> primary_monitor_of(GtkWidget* window);

// Finishes a scheme request with a response (main thread); releases `req`.
void finish_request(WebKitURISchemeRequest* req, int status, std::string body, const char* content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace velto::shell::detail
