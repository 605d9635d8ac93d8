#include <cstdlib>

#include <velto/common/log.h>

#include "core.h"

namespace velto::shell {

using detail::Core;
using detail::PendingCall;
using detail::WindowRecord;

namespace {

constexpr std::string_view kTarget = "velto_shell";
std::shared_ptr<Core>& process_core() {
  // A core lives for the whole process: GTK is initialised once and signal handlers
  // keep raw pointers to it. A new application may be built once the last one's run
  // loop has ended (tests do); the old core stays allocated.
  static std::shared_ptr<Core> core;
  return core;
}

std::vector<std::shared_ptr<Core>>& retired_cores() {
  static std::vector<std::shared_ptr<Core>> cores;
  return cores;
}

}  // namespace

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 128) return false;
  for (unsigned char c : label)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == ':')) return false;
  return true;
}

bool valid_event_name(std::string_view name) { return valid_label(name); }

bool label_matches(std::string_view pattern, std::string_view label) {
  if (!pattern.empty() && pattern.back() == '*') return label.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == label;
}

// ---- answers ---------------------------------------------------------------------

namespace detail {

std::string serialise(const Json& value, bool& ok) {
  try {
    ok = true;
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    ok = false;
    return Json(std::string(e.what())).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

void finish_request(WebKitURISchemeRequest* req, int status, std::string body, const char* content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Set as a header too: the headers given here replace the response's own, and under
  // nosniff a style sheet or script without a type is refused.
  soup_message_headers_replace(h, "Content-Type", content_type);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership of h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(req);
}

namespace {
void finish_ipc(WebKitURISchemeRequest* req, bool ok, std::string text) {
  finish_request(req, ok ? 200 : 400, std::move(text), "application/json",
                 {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}, {"Cache-Control", "no-store"}});
}
}  // namespace

bool PendingCall::answer(bool ok, std::string json_text) {
  WebKitURISchemeRequest* req;
  {
    std::lock_guard lock(mu);
    if (spent) return false;
    spent = true;
    req = std::exchange(request, nullptr);
  }
  if (!req) return true;
  auto c = core.lock();
  if (c && c->on_main()) {
    finish_ipc(req, ok, std::move(json_text));
    return true;
  }
  if (c) {
    // If the loop is gone the request is leaked on purpose: WebKit objects may only be
    // released on the main thread, and the process is ending anyway.
    (void)c->post([req, ok, text = std::move(json_text)]() mutable { finish_ipc(req, ok, std::move(text)); });
  }
  return true;
}

void PendingCall::dropped() {
  {
    std::lock_guard lock(mu);
    if (spent) return;
    if (in_dispatch) {
      dropped_in_dispatch = true;
      return;
    }
  }
  answer(false, Json("Command " + command + " ended without an answer").dump());
}

}  // namespace detail

Responder::Responder(Responder&& o) noexcept : call_(std::move(o.call_)) {}
Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    if (call_) call_->dropped();
    call_ = std::move(o.call_);
  }
  return *this;
}
Responder::~Responder() {
  if (call_) call_->dropped();
}

bool Responder::resolve(const Json& value) {
  if (!call_) return false;
  bool ok;
  std::string text = detail::serialise(value, ok);
  return call_->answer(ok, std::move(text));
}

bool Responder::reject(const Json& error) {
  if (!call_) return false;
  bool ok;
  std::string text = detail::serialise(error, ok);
  return call_->answer(false, std::move(text));
}

bool Responder::resolve_text(std::string json_text) {
  if (!call_) return false;
  return call_->answer(true, std::move(json_text));
}

bool Responder::spent() const {
  if (!call_) return true;
  std::lock_guard lock(call_->mu);
  return call_->spent;
}

// ---- invocation ------------------------------------------------------------------

const Json& Invocation::json() const {
  static const Json null_value;
  if (auto* j = std::get_if<Json>(&payload_)) return *j;
  return null_value;
}

Result<Window> Invocation::window() const {
  auto w = webview_.window();
  if (!w) return fail("current webview is not a WebviewWindow");
  return *w;
}

AppHandle Invocation::app() const {
  AppHandle h;
  h.core_ = webview_.core_.lock();
  return h;
}

Result<std::shared_ptr<void>> Invocation::state_erased(std::type_index type, std::string_view field) const {
  auto core = webview_.core_.lock();
  std::shared_ptr<void> s;
  if (core) {
    std::lock_guard lock(core->states_mu);
    auto it = core->states.find(type);
    if (it != core->states.end()) s = it->second;
  }
  if (!s)
    return fail("state not managed for field `" + std::string(field) + "` on command `" + command_ + "`");
  return s;
}

// ---- handles ---------------------------------------------------------------------

namespace {
const std::string kNoLabel;
}

const std::string& WebView::label() const { return rec_ ? rec_->label : kNoLabel; }

std::optional<Window> WebView::window() const {
  auto core = core_.lock();
  if (!core || !rec_ || !rec_->alive) return std::nullopt;
  return core->make_window(rec_);
}

AppHandle WebView::app() const {
  AppHandle h;
  h.core_ = core_.lock();
  return h;
}

AppHandle Window::app() const {
  AppHandle h;
  h.core_ = core_.lock();
  return h;
}

WebKitWebView* WebView::widget() const { return rec_ && rec_->alive ? rec_->view : nullptr; }

const std::string& Window::label() const { return rec_ ? rec_->label : kNoLabel; }
bool Window::alive() const { return rec_ && rec_->alive; }
WebView Window::webview() const {
  WebView v;
  v.core_ = core_;
  v.rec_ = rec_;
  return v;
}
GtkWindow* Window::gtk_window() const { return rec_ && rec_->alive ? GTK_WINDOW(rec_->window) : nullptr; }

Status Window::request(std::function<Status(WindowRecord&)> op) const {
  auto core = core_.lock();
  if (!core) return fail("event_loop_closed");
  if (!rec_) return fail("window_closed");
  auto rec = rec_;
  return core->on_main_wait<Status>([rec, op = std::move(op)]() -> Status {
    if (!rec->alive) return fail("window_closed");
    return op(*rec);
  });
}

namespace {
Result<bool> query(const Window& w, std::weak_ptr<Core> weak, std::shared_ptr<WindowRecord> rec,
                   std::function<bool(WindowRecord&)> q) {
  auto core = weak.lock();
  if (!core) return fail("event_loop_closed");
  if (!rec) return fail("window_closed");
  return core->on_main_wait<Result<bool>>([rec, q = std::move(q)]() -> Result<bool> {
    if (!rec->alive) return fail("window_closed");
    return q(*rec);
  });
}
GtkWindow* gw(WindowRecord& r) { return GTK_WINDOW(r.window); }
}  // namespace

Status Window::show() const {
  return request([](WindowRecord& r) -> Status {
    gtk_widget_show(r.window);
    return {};
  });
}
Status Window::hide() const {
  return request([](WindowRecord& r) -> Status {
    gtk_widget_hide(r.window);
    return {};
  });
}
Status Window::unminimize() const {
  return request([](WindowRecord& r) -> Status {
    gtk_window_deiconify(gw(r));
    return {};
  });
}
Status Window::focus() const {
  return request([](WindowRecord& r) -> Status {
    // A focusable window made without the focus keeps its page from the keyboard only
    // until it is asked for the focus; from then on its page takes key presses.
    if (r.config.focusable && r.view) gtk_widget_set_can_focus(GTK_WIDGET(r.view), TRUE);
    gtk_window_present(gw(r));
    if (r.config.focusable && r.view) gtk_widget_grab_focus(GTK_WIDGET(r.view));
    return {};
  });
}
Status Window::minimize() const {
  return request([](WindowRecord& r) -> Status {
    gtk_window_iconify(gw(r));
    return {};
  });
}
Status Window::maximize() const {
  return request([](WindowRecord& r) -> Status {
    gtk_window_maximize(gw(r));
    return {};
  });
}
Status Window::unmaximize() const {
  return request([](WindowRecord& r) -> Status {
    gtk_window_unmaximize(gw(r));
    return {};
  });
}
Status Window::destroy() const {
  return request([](WindowRecord& r) -> Status {
    gtk_widget_destroy(r.window);
    return {};
  });
}
Status Window::close() const {
  return request([](WindowRecord& r) -> Status { return r.core->close_window_main(r); });
}
Status Window::set_title(std::string title) const {
  return request([title = std::move(title)](WindowRecord& r) -> Status {
    gtk_window_set_title(gw(r), title.c_str());
    return {};
  });
}
Status Window::set_size(int width, int height) const {
  if (width < 1 || height < 1) return fail("window_size_invalid");
  return request([=](WindowRecord& r) -> Status {
    gtk_window_resize(gw(r), width, height);
    return {};
  });
}
Status Window::set_position(int x, int y) const {
  return request([=](WindowRecord& r) -> Status {
    gtk_window_move(gw(r), x, y);
    return {};
  });
}
Status Window::center() const {
  return request([](WindowRecord& r) -> Status {
    GdkScreen* screen = gtk_window_get_screen(gw(r));
    GdkDisplay* display = gdk_screen_get_display(screen);
    GdkMonitor* mon = gdk_display_get_primary_monitor(display);
    if (!mon) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return fail("window_unavailable");
    GdkRectangle area;
    gdk_monitor_get_workarea(mon, &area);
    int w, h;
    gtk_window_get_size(gw(r), &w, &h);
    gtk_window_move(gw(r), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return {};
  });
}
Status Window::set_fullscreen(bool on) const {
  return request([on](WindowRecord& r) -> Status {
    if (on) gtk_window_fullscreen(gw(r));
    else gtk_window_unfullscreen(gw(r));
    return {};
  });
}
Status Window::set_always_on_top(bool on) const {
  return request([on](WindowRecord& r) -> Status {
    gtk_window_set_keep_above(gw(r), on);
    return {};
  });
}
Result<bool> Window::is_visible() const {
  return query(*this, core_, rec_, [](WindowRecord& r) { return gtk_widget_get_visible(r.window) != FALSE; });
}
namespace {
bool has_state(WindowRecord& r, GdkWindowState s) {
  GdkWindow* g = gtk_widget_get_window(r.window);
  return g && (gdk_window_get_state(g) & s);
}
}  // namespace
Result<bool> Window::is_minimized() const {
  return query(*this, core_, rec_, [](WindowRecord& r) { return has_state(r, GDK_WINDOW_STATE_ICONIFIED); });
}
Result<bool> Window::is_fullscreen() const {
  return query(*this, core_, rec_, [](WindowRecord& r) { return has_state(r, GDK_WINDOW_STATE_FULLSCREEN); });
}

namespace {
// A question about a realised window, asked on the main thread.
template <class R>
Result<R> ask(std::weak_ptr<Core> weak, std::shared_ptr<WindowRecord> rec, std::function<Result<R>(WindowRecord&)> q) {
  auto core = weak.lock();
  if (!core) return fail("event_loop_closed");
  if (!rec) return fail("window_closed");
  return core->on_main_wait<Result<R>>([rec, q = std::move(q)]() -> Result<R> {
    if (!rec->alive || !rec->window) return fail("window_closed");
    return q(*rec);
  });
}
}  // namespace

Result<PhysicalPosition> Window::outer_position() const {
  return ask<PhysicalPosition>(core_, rec_, [](WindowRecord& r) { return detail::outer_position_of(r.window); });
}
Result<PhysicalSize> Window::outer_size() const {
  return ask<PhysicalSize>(core_, rec_, [](WindowRecord& r) { return detail::outer_size_of(r.window); });
}
Result<PhysicalSize> Window::inner_size() const {
  return ask<PhysicalSize>(core_, rec_, [](WindowRecord& r) { return detail::inner_size_of(r.window); });
}
Result<int> Window::scale_factor() const {
  return ask<int>(core_, rec_, [](WindowRecord& r) -> Result<int> { return gtk_widget_get_scale_factor(r.window); });
}
Result<std::optional<MonitorInfo>> Window::current_monitor() const {
  return ask<std::optional<MonitorInfo>>(
      core_, rec_, [](WindowRecord& r) -> Result<std::optional<MonitorInfo>> { return detail::current_monitor_of(r.window); });
}
Result<std::optional<MonitorInfo>> Window::primary_monitor() const {
  return ask<std::optional<MonitorInfo>>(
      core_, rec_, [](WindowRecord& r) -> Result<std::optional<MonitorInfo>> { return detail::primary_monitor_of(r.window); });
}
Status Window::request_user_attention(bool) const {
  return request([](WindowRecord& r) -> Status {
    r.attention = true;
    gtk_window_set_urgency_hint(gw(r), TRUE);
    return {};
  });
}
Status Window::start_dragging() const {
  return request([](WindowRecord& r) -> Status {
    if (!r.press || !gtk_widget_get_realized(r.window)) return fail("window_drag_unavailable");
    WindowRecord::Press p = *std::exchange(r.press, std::nullopt);
    gtk_window_begin_move_drag(gw(r), GDK_BUTTON_PRIMARY, p.root_x, p.root_y, p.time);
    return {};
  });
}

// ---- app handle ------------------------------------------------------------------

const AppConfig& AppHandle::config() const { return core_->config; }
bool AppHandle::on_main_thread() const { return core_ && core_->on_main(); }

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  if (!core_) return nullptr;
  std::lock_guard lock(core_->states_mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
  if (!core_ || !state) return false;
  std::lock_guard lock(core_->states_mu);
  return core_->states.emplace(type, std::move(state)).second;
}

void AppHandle::missing_state(const char* type) {
  log::error(kTarget, "a managed state is missing", {{"state", type}});
  std::fprintf(stderr, "velto shell: state %s is not managed\n", type);
  std::abort();
}

std::optional<Window> AppHandle::window(std::string_view label) const {
  if (!core_) return std::nullopt;
  auto rec = core_->find(label);
  if (!rec) return std::nullopt;
  return core_->make_window(rec);
}

std::optional<WebView> AppHandle::webview(std::string_view label) const {
  if (!core_) return std::nullopt;
  auto rec = core_->find(label);
  if (!rec) return std::nullopt;
  return core_->make_webview(rec);
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  if (!core_) return out;
  std::lock_guard lock(core_->reg_mu);
  for (auto& [label, rec] : core_->windows) out.push_back(core_->make_window(rec));
  return out;
}

std::vector<std::string> AppHandle::window_labels() const {
  std::vector<std::string> out;
  if (!core_) return out;
  std::lock_guard lock(core_->reg_mu);
  for (auto& [label, rec] : core_->windows) out.push_back(label);
  return out;
}

Result<Window> AppHandle::create_window(WindowConfig config) const {
  if (!core_) return fail("event_loop_closed");
  auto core = core_;
  return core->on_main_wait<Result<Window>>(
      [core, config = std::move(config)]() mutable { return core->create_window_main(std::move(config)); });
}

Status AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  if (!core_) return fail("event_loop_closed");
  auto script = core_->event_script(event, payload);
  if (!script) return script.failure();
  auto rec = core_->find(label);
  if (!rec) return fail("window_not_found");
  return core_->emit_script(rec, std::move(script).value());
}

Status AppHandle::emit_all(std::string_view event, const Json& payload) const {
  if (!core_) return fail("event_loop_closed");
  auto script = core_->event_script(event, payload);
  if (!script) return script.failure();
  std::vector<std::shared_ptr<WindowRecord>> recs;
  {
    std::lock_guard lock(core_->reg_mu);
    for (auto& [l, r] : core_->windows) recs.push_back(r);
  }
  for (auto& r : recs) VELTO_TRY(core_->emit_script(r, *script));
  return {};
}

Status AppHandle::run_on_main(std::function<void()> job) const {
  if (!core_) return fail("event_loop_closed");
  return core_->post(std::move(job));
}

void AppHandle::exit(int code) const {
  if (!core_) return;
  auto core = core_;
  if (core->on_main()) {
    core->request_exit(code);
    return;
  }
  if (!core->post([core, code] { core->request_exit(code); })) std::_Exit(code);
}

std::optional<Autostart> AppHandle::autostart() const {
  if (!core_) return std::nullopt;
  return core_->autostart;
}

// ---- core ------------------------------------------------------------------------

namespace detail {

AppHandle Core::handle() {
  AppHandle h;
  h.core_ = shared_from_this();
  return h;
}

Status Core::post(std::function<void()> job) {
  std::lock_guard lock(jobs_mu);
  if (loop_gone) return fail("event_loop_closed");
  jobs.push_back(std::move(job));
  if (!jobs_scheduled) {
    jobs_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Core::drain_jobs, this, nullptr);
  }
  return {};
}

gboolean Core::drain_jobs(gpointer self) {
  auto* core = static_cast<Core*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(core->jobs_mu);
    batch.swap(core->jobs);
    core->jobs_scheduled = false;
  }
  for (auto& job : batch) job();
  return G_SOURCE_REMOVE;
}

void Core::close_loop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(jobs_mu);
    loop_gone = true;
    dropped.swap(jobs);
  }
  // Destroying the jobs here breaks the promises of anyone waiting for them.
}

std::shared_ptr<WindowRecord> Core::find(std::string_view label) {
  std::lock_guard lock(reg_mu);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

std::shared_ptr<WindowRecord> Core::find_view(WebKitWebView* view) {
  std::lock_guard lock(reg_mu);
  for (auto& [l, r] : windows)
    if (r->view == view) return r;
  return nullptr;
}

Window Core::make_window(std::shared_ptr<WindowRecord> rec) {
  Window w;
  w.core_ = weak_from_this();
  w.rec_ = std::move(rec);
  return w;
}

WebView Core::make_webview(std::shared_ptr<WindowRecord> rec) {
  WebView v;
  v.core_ = weak_from_this();
  v.rec_ = std::move(rec);
  return v;
}

Result<std::string> Core::event_script(std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return fail("event_name_invalid");
  bool ok;
  std::string text = serialise(payload, ok);
  if (!ok) return fail("event_payload_invalid");
  return "window.__VELTO__&&window.__VELTO__._dispatch(" + Json(std::string(event)).dump() + "," + text + ");";
}

Status Core::emit_script(std::shared_ptr<WindowRecord> rec, std::string script) {
  return post([rec, script = std::move(script)] {
    if (!rec->alive || !rec->view) return;
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void Core::request_exit(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  if (run_event) run_event(handle(), RunEvent{RunEvent::exit_requested, code});
  if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

bool Core::capable(const WindowRecord* rec) const {
  if (!rec) return false;
  if (config.capability_labels.empty()) return true;
  for (const auto& p : config.capability_labels)
    if (label_matches(p, rec->label)) return true;
  return false;
}

}  // namespace detail

// ---- builder and application -------------------------------------------------------

Builder::Builder() = default;
Builder& Builder::context(Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}
Builder& Builder::navigation_filter(std::string plugin_name, NavigationFilter filter) {
  nav_name_ = std::move(plugin_name);
  nav_ = std::move(filter);
  return *this;
}
Builder& Builder::autostart(AutostartConfig config) {
  autostart_ = std::move(config);
  return *this;
}
Builder& Builder::on_setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

namespace {

void asset_cb(WebKitURISchemeRequest* req, gpointer self) { static_cast<Core*>(self)->on_asset_request(req); }
void ipc_cb(WebKitURISchemeRequest* req, gpointer self) { static_cast<Core*>(self)->on_ipc_request(req); }

}  // namespace

Result<Application> Builder::build() {
  if (auto& old = process_core()) {
    std::lock_guard lock(old->jobs_mu);
    if (!old->loop_gone) return fail("shell_already_built");
  }
  if (process_core()) retired_cores().push_back(process_core());
  if (!gtk_init_check(nullptr, nullptr)) return fail("display_unavailable");
  auto core = std::make_shared<Core>();
  core->config = std::move(ctx_.config);
  core->assets = ctx_.assets;
  core->main_thread = std::this_thread::get_id();
  for (auto& [type, state] : states_)
    if (!state || !core->states.emplace(type, std::move(state)).second) return fail("state_managed_twice");
  core->setup = std::move(setup_);
  core->page_load = std::move(page_load_);
  core->window_event = std::move(window_event_);
  core->invoke = std::move(invoke_);
  core->nav_name = std::move(nav_name_);
  core->nav = std::move(nav_);
  if (autostart_)
    core->autostart.emplace(core->config.identifier, core->config.product_name, std::move(*autostart_));

  std::string id = core->config.identifier.empty() ? "velto-shell" : core->config.identifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  core->web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(core->web_context);
  std::string app_scheme(kAppScheme), ipc_scheme(kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sm, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(sm, ipc_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, ipc_scheme.c_str());
  webkit_web_context_register_uri_scheme(core->web_context, app_scheme.c_str(), asset_cb, core.get(), nullptr);
  webkit_web_context_register_uri_scheme(core->web_context, ipc_scheme.c_str(), ipc_cb, core.get(), nullptr);

  core->settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(core->settings, FALSE);
  webkit_settings_set_enable_developer_extras(core->settings, FALSE);
  if (std::getenv("VELTO_SHELL_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(core->settings, TRUE);

#ifdef VELTO_SHELL_AUTOMATION
  if (core->config.automation) {
    webkit_web_context_set_automation_allowed(core->web_context, TRUE);
    g_signal_connect(core->web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* c = static_cast<Core*>(self);
                                          std::lock_guard lock(c->reg_mu);
                                          for (auto& cfg : c->config.windows) {
                                            auto it = c->windows.find(cfg.label);
                                            if (it != c->windows.end()) return it->second->view;
                                          }
                                          return nullptr;
                                        }),
                                        self);
                     }),
                     core.get());
  }
#endif

  GtkSettings* gs = gtk_settings_get_default();
  if (gs) {
    gboolean dark = FALSE;
    g_object_get(gs, "gtk-application-prefer-dark-theme", &dark, nullptr);
    core->initial_dark = dark;
  }
  core->loop = g_main_loop_new(nullptr, FALSE);
  process_core() = core;
  Application app;
  app.core_ = core;
  return app;
}

AppHandle Application::handle() const { return core_->handle(); }

int Application::run(RunEventHook on_run_event) {
  auto core = core_;
  core->run_event = std::move(on_run_event);
  core->running = true;
  for (const WindowConfig& cfg : core->config.windows) {
    auto w = core->create_window_main(cfg);
    if (!w) {
      log::error(kTarget, "a configured window could not be created", {{"label", cfg.label}, {"error", w.error()}});
      std::fprintf(stderr, "velto shell: window %s could not be created: %s\n", cfg.label.c_str(), w.error().c_str());
      std::abort();
    }
  }
  (void)core->post([core] {
    if (core->run_event) core->run_event(core->handle(), RunEvent{RunEvent::ready, 0});
    if (core->setup) {
      Status s = core->setup(core->handle());
      if (!s) {
        log::error(kTarget, "the set-up hook failed", {{"error", s.error()}});
        std::fprintf(stderr, "velto shell: set-up failed: %s\n", s.error().c_str());
        std::abort();
      }
    }
  });
  if (!core->exiting) g_main_loop_run(core->loop);
  core->close_loop();
  if (core->run_event) core->run_event(core->handle(), RunEvent{RunEvent::exit, core->exit_code});
  core->running = false;
  return core->exit_code;
}

}  // namespace velto::shell
