// unity: own
// Window creation, the GTK and WebKit signal handlers, and the two schemes.

#include <sys/random.h>

#include <velto/common/log.h>

#include "core.h"

namespace velto::shell {

using detail::Core;
using detail::WindowRecord;

namespace {

constexpr std::string_view kTarget = "velto_shell";

// A page path of the application's own origin: no scheme, no authority.
bool relative_page(std::string_view url) {
  // A leading "//" would name an authority, so the text could point at another host.
  if (url.starts_with("//")) return false;
  // A colon ahead of the first '/', '?' or '#' ends a scheme. "mailto:x" has its colon at 6 and no
  // stop, so it is refused; "page?t=1:2" has its stop at 4 and its colon at 8, so it passes.
  size_t colon = url.find(':');
  size_t stop = url.find_first_of("/?#");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) return false;
  // Browsers' URL parsers drop tabs and newlines and may read a backslash as a slash, which could
  // give the address another shape than the one just checked. The bytes are taken unsigned so that
  // those of UTF-8 text don't count as below 0x20.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

// The signal data is the bare record pointer that create_window_main connected, with no reference
// taken. Core::on_destroyed disconnects the handlers by that same pointer before the record can
// go.
void on_destroy_cb(GtkWidget*, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  r->core->on_destroyed(r);
}
// TRUE keeps the window open. FALSE lets GTK go on to destroy it, which then arrives at
// on_destroy_cb.
gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  return r->core->on_delete(r) ? TRUE : FALSE;
}
void on_active_cb(GObject*, GParamSpec*, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  r->core->on_focus(r);
}
void on_load_cb(WebKitWebView*, WebKitLoadEvent ev, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  r->core->on_load(r, ev);
}
gboolean on_policy_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  return r->core->on_policy(d, t) ? TRUE : FALSE;
}
// The window functions belong to the GdkWindow, which exists only once the widget is realized, so
// they can't be set along with the other properties in create_window_main.
void on_realize_cb(GtkWidget* w, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  const WindowConfig& c = r->config;
  if (c.minimizable && c.maximizable && c.closable) return;
  // With GDK_FUNC_ALL set, the other bits name the functions taken away.
  int f = GDK_FUNC_ALL;
  if (!c.minimizable) f |= GDK_FUNC_MINIMIZE;
  if (!c.maximizable) f |= GDK_FUNC_MAXIMIZE;
  if (!c.closable) f |= GDK_FUNC_CLOSE;
  if (GdkWindow* g = gtk_widget_get_window(w)) gdk_window_set_functions(g, static_cast<GdkWMFunction>(f));
}
void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  r->core->on_process_gone(r, reason);
}
gboolean on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  r->core->on_load_failed(r, error);
  return FALSE;  // WebKit shows its own error page
}
gboolean on_configure_cb(GtkWidget*, GdkEventConfigure* event, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  r->core->on_configure(r, event);
  return FALSE;
}
gboolean on_button_cb(GtkWidget*, GdkEventButton* event, gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  r->core->on_button(r, event);
  return FALSE;  // the page gets every press as before
}
// The timer id is cleared first because send_geometry returns at once while one is set. The source
// also ends with this call, so on_destroyed must not find its id and remove it again.
gboolean moved_due_cb(gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  r->moved.timer = 0;
  r->core->send_geometry(*r, Core::Geometry::moved);
  return G_SOURCE_REMOVE;
}
gboolean resized_due_cb(gpointer rec) {
  auto* r = static_cast<WindowRecord*>(rec);
  r->resized.timer = 0;
  r->core->send_geometry(*r, Core::Geometry::resized);
  return G_SOURCE_REMOVE;
}

// The geometry events of one window go out at most this often, per kind.
constexpr auto kGeometryPace = std::chrono::milliseconds(50);


}  // namespace

// A key that is missing or null leaves the default of WindowConfig, and an unknown key is ignored.
// A value of the wrong type makes get() throw, which becomes window_options_invalid for the whole
// object. external_url is not read, so JSON alone can't switch it on.
Result<WindowConfig> WindowConfig::from_json(const Json& o) {
  if (!o.is_object()) return fail("window_options_invalid");
  WindowConfig c;
  try {
    auto str = [&](const char* k, std::string& out) {
      if (o.contains(k) && !o[k].is_null()) out = o[k].get<std::string>();
    };
    // Numbers are read as double and cut toward zero, so 800.7 becomes 800. Ranges are checked
    // later, in create_window_main.
    auto num = [&](const char* k, int& out) {
      if (o.contains(k) && !o[k].is_null()) out = static_cast<int>(o[k].get<double>());
    };
    auto opt = [&](const char* k, std::optional<int>& out) {
      if (o.contains(k) && !o[k].is_null()) out = static_cast<int>(o[k].get<double>());
    };
    auto flag = [&](const char* k, bool& out) {
      if (o.contains(k) && !o[k].is_null()) out = o[k].get<bool>();
    };
    str("label", c.label);
    str("url", c.url);
    str("title", c.title);
    num("width", c.width);
    num("height", c.height);
    opt("minWidth", c.min_width);
    opt("minHeight", c.min_height);
    opt("maxWidth", c.max_width);
    opt("maxHeight", c.max_height);
    str("parent", c.parent);
    opt("x", c.x);
    opt("y", c.y);
    flag("resizable", c.resizable);
    flag("closable", c.closable);
    flag("minimizable", c.minimizable);
    flag("maximizable", c.maximizable);
    flag("visible", c.visible);
    flag("transparent", c.transparent);
    flag("decorations", c.decorations);
    flag("alwaysOnTop", c.always_on_top);
    flag("alwaysOnBottom", c.always_below);
    flag("visibleOnAllWorkspaces", c.all_workspaces);
    flag("fullscreen", c.fullscreen);
    flag("maximized", c.maximized);
    flag("focus", c.focused);
    flag("focusable", c.focusable);
    flag("skipTaskbar", c.skip_taskbar);
    flag("center", c.center);
    str("additionalBrowserArgs", c.browser_args);
  } catch (const std::exception&) {
    return fail("window_options_invalid");
  }
  // An absent url and an empty one both land here, so either opens the index page.
  if (c.url.empty()) c.url = "index.html";
  return c;
}

namespace detail {

// Whatever can fail is checked before the record enters windows, so no error path has to take it
// out again. After that the order is widgets, properties, signals, show, load. It makes GTK calls
// and so belongs on the GTK thread.
Result<Window> Core::create_window_main(WindowConfig c, std::string creator) {
  if (!valid_label(c.label)) return fail("window_label_invalid");
  if (c.width < 1 || c.height < 1) return fail("window_size_invalid");
  // Unset limits are skipped. 32767 is also the value that stands in below for a maximum left
  // open, so a given limit can't exceed it.
  for (const auto* v : {&c.min_width, &c.min_height, &c.max_width, &c.max_height})
    if (*v && (**v < 1 || **v > 32767)) return fail("window_size_invalid");
  if ((c.min_width && c.max_width && *c.min_width > *c.max_width) ||
      (c.min_height && c.max_height && *c.min_height > *c.max_height))
    return fail("window_size_invalid");
  // The shared pointer holds the parent's record until the new window is made transient for it. A
  // parent whose window is already gone is refused like an unknown label.
  std::shared_ptr<WindowRecord> parent;
  if (!c.parent.empty()) {
    parent = find(c.parent);
    if (!parent || !parent->alive || !parent->window) return fail("window_not_found");
  }
  std::string uri;
  if (c.external_url) {
    if (!Url::parse(c.url)) return fail("window_url_invalid");
    uri = c.url;
  } else {
    if (!relative_page(c.url)) return fail("window_url_invalid");
    // The slash is dropped and put back, so "a.html" and "/a.html" give the same address, and "/"
    // gives the origin's root.
    std::string_view path = c.url;
    while (path.starts_with("/")) path.remove_prefix(1);
    uri = std::string(kAppOrigin) + "/" + std::string(path);
  }
  auto rec = std::make_shared<WindowRecord>();
  {
    // The label is tested and taken under one lock, so two creations can't both get it. The record
    // is in windows before its widgets exist; window and view are filled in further down.
    std::lock_guard lock(reg_mu);
    if (windows.count(c.label)) return fail("window_label_taken");
    rec->label = c.label;
    rec->id = next_window_id++;
    rec->config = c;
    rec->creator = std::move(creator);
    rec->core = this;
    windows.emplace(c.label, rec);
  }

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gwin = GTK_WINDOW(w);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string bridge = bridge_script(c.label);
  // Injecting at document start puts the bridge in place before the page's own scripts run, and
  // the top-frame setting keeps it out of embedded frames. The script is built from the label, so
  // each window has a content manager of its own.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  GObject* view_obj = static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                         "user-content-manager", ucm, "settings", settings,
#ifdef VELTO_SHELL_AUTOMATION
                                                         "is-controlled-by-automation", config.automation ? TRUE : FALSE,
#endif
                                                         nullptr));
  // The view holds its own reference to the manager, as the manager does to the script, so the
  // ones from creation are given back.
  g_object_unref(ucm);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_obj);
  // These are plain pointers without a reference. GTK owns the window, the window owns the view
  // once it is added, and on_destroyed sets both to null.
  rec->window = w;
  rec->view = view;

  gtk_window_set_title(gwin, c.title.c_str());
  // Titles repeat ("Velto"), labels do not: the role tells the windows apart.
  gtk_window_set_role(gwin, c.label.c_str());
  gtk_window_set_default_size(gwin, c.width, c.height);
  // GTK takes width and height as a pair, so a side left unset gets the widest bound. With only
  // minWidth 400 the minimum is 400 by 1, and with only maxHeight 600 the maximum is 32767 by 600.
  // A pair with neither side given sets no hint.
  if (c.min_width || c.min_height || c.max_width || c.max_height) {
    GdkGeometry geo{};
    int hints = 0;
    if (c.min_width || c.min_height) {
      geo.min_width = c.min_width.value_or(1);
      geo.min_height = c.min_height.value_or(1);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
      geo.max_width = c.max_width.value_or(32767);
      geo.max_height = c.max_height.value_or(32767);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(gwin, nullptr, &geo, static_cast<GdkWindowHints>(hints));
  }
  if (parent) gtk_window_set_transient_for(gwin, GTK_WINDOW(parent->window));
  gtk_window_set_resizable(gwin, c.resizable);
  gtk_window_set_deletable(gwin, c.closable);
  gtk_window_set_decorated(gwin, c.decorations);
  gtk_window_set_keep_above(gwin, c.always_on_top);
  gtk_window_set_keep_below(gwin, c.always_below);
  if (c.all_workspaces) gtk_window_stick(gwin);
  gtk_window_set_focus_on_map(gwin, c.focused);
  gtk_window_set_accept_focus(gwin, c.focusable);
  gtk_window_set_skip_taskbar_hint(gwin, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(gwin, c.skip_taskbar);
  // Centering wins over a given position, and a position counts only with both x and y.
  if (c.center) gtk_window_set_position(gwin, GTK_WIN_POS_CENTER);
  else if (c.x && c.y) gtk_window_move(gwin, *c.x, *c.y);
  // Each layer has to let the background through: the visual needs an alpha channel, GTK must not
  // paint the window and the view must not fill its page area. The visual has to be chosen before
  // the window is realized, hence before it is shown.
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, rgba);
    gtk_widget_set_app_paintable(w, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (c.fullscreen) gtk_window_fullscreen(gwin);
  if (c.maximized) gtk_window_maximize(gwin);
  // A window that does not take the focus when first shown still takes it when the user
  // gives it (its page then gets the keys); only one that is not focusable never does.
  if (!c.focusable) gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);

  // The handlers are connected before the window is shown, since showing it realizes it and
  // on_realize_cb would miss the signal. The raw pointer stays good because windows holds the
  // record until on_destroyed takes it out.
  WindowRecord* raw = rec.get();
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy_cb), raw);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete_cb), raw);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(on_active_cb), raw);
  g_signal_connect(w, "realize", G_CALLBACK(on_realize_cb), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_cb), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy_cb), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed_cb), raw);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure_cb), raw);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_cb), raw);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_cb), raw);

  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (c.visible) gtk_widget_show(w);
  // The page is loaded whether or not the window is visible, so a hidden window can prepare itself
  // and be shown later.
  webkit_web_view_load_uri(view, uri.c_str());
  return make_window(rec);
}

// Closing by program takes the same steps as on_delete does for the user, but reports a window
// that is not closable as an error. With intercept_close set the window stays open and its page
// gets close-requested to decide; the result then tells only whether that event could be sent.
Status Core::close_window_main(WindowRecord& rec) {
  if (!rec.config.closable) return fail("window_not_closable");
  if (window_event) window_event(make_window(find(rec.label)), WindowEvent{WindowEvent::close_requested});
  if (rec.intercept_close) {
    auto script = event_script("velto://close-requested", Json::object());
    auto self = find(rec.label);
    if (script && self) return emit_script(self, std::move(script).value());
    return {};
  }
  // Destroying emits "destroy", so on_destroyed has already run when this returns.
  if (rec.alive && rec.window) gtk_widget_destroy(rec.window);
  return {};
}

void Core::on_destroyed(WindowRecord* r) {
  std::shared_ptr<WindowRecord> rec;
  bool empty;
  {
    // The entry is erased only if it is this very record and not another one under the same label.
    // The copy in rec keeps the record alive to the end of the function. The lock ends before
    // window_event runs, because a callback that creates a window takes reg_mu again in
    // create_window_main.
    std::lock_guard lock(reg_mu);
    auto it = windows.find(r->label);
    if (it != windows.end() && it->second.get() == r) {
      rec = it->second;
      windows.erase(it);
    }
    empty = windows.empty();
  }
  r->alive = false;
  // Nothing of this window may follow "destroyed": its paced sends and signals end here.
  for (GeometryPacer* p : {&r->moved, &r->resized})
    if (p->timer) g_source_remove(std::exchange(p->timer, 0));
  if (r->window) g_signal_handlers_disconnect_by_data(r->window, r);
  if (r->view) g_signal_handlers_disconnect_by_data(r->view, r);
  if (rec && window_event) window_event(make_window(rec), WindowEvent{WindowEvent::destroyed});
  // The record has left windows by now, so this event goes to the creator and to "main", not to
  // the window that is ending.
  if (rec) emit_window_event(*r, "velto://window-destroyed", Json{{"label", r->label}});
  r->window = nullptr;
  r->view = nullptr;
  // The last window gone ends the application, as closing the last window does.
  if (empty && running && !exiting) request_exit(0);
}

// True means the window stays. One that is not closable stays without an event, and one with
// intercept_close stays even if the event could not be sent. False leaves the destroying to GTK.
bool Core::on_delete(WindowRecord* r) {
  if (!r->config.closable) return true;
  auto rec = find(r->label);
  if (rec && window_event) window_event(make_window(rec), WindowEvent{WindowEvent::close_requested});
  if (r->intercept_close) {
    auto script = event_script("velto://close-requested", Json::object());
    if (script && rec) (void)emit_script(rec, std::move(script).value());
    return true;
  }
  return false;
}

void Core::on_focus(WindowRecord* r) {
  if (!r->alive || !r->window) return;
  bool focused = gtk_window_is_active(GTK_WINDOW(r->window));
  // r->focused holds the state last told, so a notice that changes nothing sends no event.
  if (focused == r->focused) return;
  r->focused = focused;
  // The user has turned to the window: the attention it asked for is given.
  if (focused && r->attention) {
    r->attention = false;
    gtk_window_set_urgency_hint(GTK_WINDOW(r->window), FALSE);
  }
  auto rec = find(r->label);
  if (rec && window_event) window_event(make_window(rec), WindowEvent{WindowEvent::focus_changed, focused});
  emit_window_event(*r, "velto://window-focus", Json{{"label", r->label}, {"focused", focused}});
}

// The first load decides between window-created and window-error. The choice is made at the
// commit, when the response status is known; a load without a response counts as status 0 and so
// as created. created_sent and first_load_over keep later navigations from sending either event
// again.
void Core::on_load(WindowRecord* r, WebKitLoadEvent ev) {
  if (!r->alive || !r->view) return;
  if (ev == WEBKIT_LOAD_COMMITTED && !r->created_sent && !r->first_load_over) {
    // A page of the own origin that is not there commits as the shell's 404 answer:
    // the window has no page, which is a failed load, not a created window.
    WebKitWebResource* main = webkit_web_view_get_main_resource(r->view);
    WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
    guint status = response ? webkit_uri_response_get_status_code(response) : 0;
    if (status >= 400) {
      r->first_load_over = true;
      emit_window_event(*r, "velto://window-error", Json{{"label", r->label}, {"code", "window_load_failed"}});
    } else {
      r->created_sent = true;
      emit_window_event(*r, "velto://window-created", Json{{"label", r->label}});
    }
  }
  if (ev == WEBKIT_LOAD_FINISHED) r->first_load_over = true;
  if (!page_load) return;
  // The callback knows only started and finished, so redirects and commits are not passed on.
  if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_FINISHED) return;
  auto rec = find(r->label);
  if (!rec) return;
  page_load(make_webview(rec), ev == WEBKIT_LOAD_STARTED ? PageLoad::started : PageLoad::finished);
}

// Only the first load is reported. A load that breaks after its commit but before it finishes
// still passes the test below, so window-error can follow window-created.
void Core::on_load_failed(WindowRecord* r, const GError* error) {
  if (!r->alive || r->first_load_over) return;
  // A load cancelled for a newer one is no failure: the newer one decides.
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return;
  r->first_load_over = true;
  log::warn(kTarget, "the page of a window did not load",
            {{"label", r->label}, {"error", error && error->message ? error->message : ""}});
  emit_window_event(*r, "velto://window-error", Json{{"label", r->label}, {"code", "window_load_failed"}});
}

// The end of the process is logged even for a window already gone, but the event needs a living
// one. The window itself is left open.
void Core::on_process_gone(WindowRecord* r, WebKitWebProcessTerminationReason reason) {
  log::warn(kTarget, "the web process of a window ended", {{"label", r->label}, {"reason", static_cast<int>(reason)}});
  if (!r->alive) return;
  emit_window_event(*r, "velto://window-error", Json{{"label", r->label}, {"code", "window_process_gone"}});
}

void Core::on_configure(WindowRecord* r, const GdkEventConfigure* e) {
  if (!r->alive || !r->window) return;
  int scale = gtk_widget_get_scale_factor(r->window);
  // The values are the event's, so that a quick run of moves is told as it happened;
  // the frame's offset from the page's area is the manager's and holds between them.
  // Under Wayland a client never learns where its window is, so only sizes are told.
  if (!is_wayland(gtk_widget_get_display(r->window))) {
    // A manager's own (synthetic) notice only moves the frame; a real one from the
    // server means the window moved inside its frame (reparented, redecorated) or
    // has none, so the offset is asked for again. The cache spares each move the
    // round trips of asking: under openbox the handler took about 0.6 ms a move when
    // asking every time and about 0.3 ms with the cache (bench_window_events).
    if (!e->send_event || !r->frame_offset) r->frame_offset = frame_offset_of(r->window);
    auto [left, top] = *r->frame_offset;
    // Event values are in GTK's logical pixels and the records in physical ones. With scale 2, an
    // event x of 110 and a left offset of 10, the position is (110 - 10) * 2 = 200.
    PhysicalPosition pos{(e->x - left) * scale, (e->y - top) * scale};
    if (pos != r->position) {
      bool first = !r->position;
      r->position = pos;
      // The first geometry a window gets is where it starts, not a move.
      if (first) r->position_sent = pos;
      else send_geometry(*r, Geometry::moved);
    }
  }
  PhysicalSize size{e->width * scale, e->height * scale};
  // As with the position, the first size is noted as already sent, so opening a window sends no
  // resize event.
  if (size != r->size) {
    bool first = !r->size;
    r->size = size;
    if (first) r->size_sent = size;
    else send_geometry(*r, Geometry::resized);
  }
}

// Paces one kind of event for one window. With moves at 0, 10 and 30 ms, the first is sent at
// once, the second sets a timer for the remaining 40 ms, the third finds that timer and returns,
// and at 50 ms the timer sends the position from the third. The last value of a run is thus not
// lost.
void Core::send_geometry(WindowRecord& r, Geometry kind) {
  if (!r.alive) return;
  GeometryPacer& pacer = kind == Geometry::moved ? r.moved : r.resized;
  if (pacer.timer) return;  // the pending send takes the latest value
  auto now = std::chrono::steady_clock::now();
  auto due = pacer.last_sent + kGeometryPace;
  // A last_sent still at its default means nothing has gone out yet, so the first event never
  // waits.
  if (pacer.last_sent != std::chrono::steady_clock::time_point{} && now < due) {
    // Rounding up keeps the timer from firing early: with 39.2 ms left it waits 40. Firing at 39
    // would find the time not yet due and set yet another timer.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    pacer.timer = g_timeout_add(static_cast<guint>(std::max<long long>(wait, 1)),
                                kind == Geometry::moved ? moved_due_cb : resized_due_cb, &r);
    return;
  }
  if (kind == Geometry::moved) {
    // A window that moved away and came back within the pace has nothing new to tell. last_sent is
    // left as it was then, so the next real move isn't delayed by it.
    if (!r.position || r.position == r.position_sent) return;
    r.position_sent = r.position;
    pacer.last_sent = now;
    emit_window_event(r, "velto://window-moved", Json{{"label", r.label}, {"x", r.position->x}, {"y", r.position->y}});
  } else {
    if (!r.size || r.size == r.size_sent) return;
    r.size_sent = r.size;
    pacer.last_sent = now;
    emit_window_event(r, "velto://window-resized",
                      Json{{"label", r.label}, {"width", r.size->width}, {"height", r.size->height}});
  }
}

// press holds the latest primary press, in root coordinates and with its time, until the release.
// The extra events GDK sends for double and triple clicks are neither type and leave it unchanged.
void Core::on_button(WindowRecord* r, const GdkEventButton* e) {
  if (!r->alive || e->button != GDK_BUTTON_PRIMARY) return;
  if (e->type == GDK_BUTTON_PRESS)
    r->press = WindowRecord::Press{static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time};
  else if (e->type == GDK_BUTTON_RELEASE)
    r->press.reset();
}

// Sends to the window itself, its creator and "main", each once: for an event of "main" about
// itself the list has one entry. The targets are gathered as shared pointers before anything is
// sent, and a failed send to one doesn't keep the others from getting theirs.
void Core::emit_window_event(WindowRecord& r, std::string_view event, Json payload) {
  auto script = event_script(event, payload);
  if (!script) return;
  std::vector<std::shared_ptr<WindowRecord>> targets;
  auto add = [&](std::shared_ptr<WindowRecord> t) {
    if (!t) return;
    for (auto& seen : targets)
      if (seen == t) return;
    targets.push_back(std::move(t));
  };
  // The pointer is compared because the label alone could find another record, as when r has
  // already left windows.
  if (auto self = find(r.label); self.get() == &r) add(std::move(self));
  if (!r.creator.empty()) add(find(r.creator));
  add(find("main"));
  for (auto& t : targets) (void)emit_script(t, *script);
}

// False leaves the decision to WebKit, true says it is made here. Only navigations and new windows
// are judged, and only these two types carry the navigation decision that the cast below needs.
// Without a nav callback they all go ahead; with one, an address that doesn't parse is refused
// without asking it.
bool Core::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  if (!nav) return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  auto url = Url::parse(uri ? uri : "");
  if (!url || !nav(*url)) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  return false;
}

// ---- asset protocol --------------------------------------------------------------

namespace {
std::string nonce16() {
  unsigned char raw[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are filled. In base64 they make 24 characters.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  gchar* b64 = g_base64_encode(raw, sizeof raw);
  std::string out = b64;
  g_free(b64);
  return out;
}
}  // namespace

void Core::on_asset_request(WebKitURISchemeRequest* req) {
  g_object_ref(req);
  // The policy must stay the first entry, because headers[0] is overwritten below once the asset
  // and its nonce are known. Answers sent before that carry the configured policy unchanged.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy", config.content_security_policy}, {"X-Content-Type-Options", "nosniff"}};
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    finish_request(req, 405, "method not allowed", "text/plain; charset=utf-8", headers);
    return;
  }
  auto url = Url::parse(webkit_uri_scheme_request_get_uri(req));
  // Only the plain "localhost" authority is served. A port or another host would make the same
  // assets appear under a second origin.
  if (!url || url->host != "localhost" || url->port || !url->username.empty() || url->password) {
    finish_request(req, 404, "not found", "text/plain; charset=utf-8", headers);
    return;
  }
  // A malformed escape such as "%zz" gives null. The path is then empty and turns into
  // "/index.html" like a bare root, so the lookup also tests decoded; that makes the answer a 404
  // and not the index page.
  gchar* decoded = g_uri_unescape_string(url->path.c_str(), nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = decoded ? assets.find(path) : nullptr;
  if (!asset) {
    finish_request(req, 404, "not found", "text/plain; charset=utf-8", headers);
    return;
  }
  auto content = AssetTable::decompress(*asset);
  if (!content) {
    log::error(kTarget, "an embedded asset does not decompress", {{"path", path}});
    finish_request(req, 500, "asset unavailable", "text/plain; charset=utf-8", headers);
    return;
  }
  std::string mime = mime_type_for(path);
  std::string body = std::move(content).value();
  std::string nonce;
  // The nonce is fresh for each response, and the same one has to reach both the style tags and
  // the policy header. Without a style tag it stays empty and the body is sent as stored.
  if (mime.starts_with("text/html") && body.find("<style") != std::string::npos) {
    nonce = nonce16();
    body = add_style_nonce(body, nonce);
  }
  headers[0].second = policy_for(config.content_security_policy, *asset, nonce);
  finish_request(req, 200, std::move(body), mime.c_str(), headers);
}

// ---- command invocation ------------------------------------------------------------

namespace {

// The body is the code as a JSON string, quotes included. A page can read an answer from another
// origin only with the allow header, so the code is readable just for the application's own pages.
void refuse_ipc(WebKitURISchemeRequest* req, int status, const char* code, bool own_origin) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-store"}};
  if (own_origin) headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  finish_request(req, status, Json(code).dump(), "application/json", headers);
}

// A request without a body succeeds and leaves out empty. The size is tested before each append,
// so out never grows past kMaxIpcPayloadBytes and a body of exactly that size passes. On false,
// out may hold a part of the body.
bool read_body(WebKitURISchemeRequest* req, std::vector<uint8_t>& out) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return true;
  bool ok = true;
  uint8_t buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) { ok = false; break; }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxIpcPayloadBytes) { ok = false; break; }
    out.insert(out.end(), buf, buf + n);
  }
  g_object_unref(in);
  return ok;
}

}  // namespace

void Core::on_ipc_request(WebKitURISchemeRequest* req) {
  // The answer may come after this handler has returned, so the request needs a reference of its
  // own.
  g_object_ref(req);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin_header = h ? soup_message_headers_get_one(h, "Origin") : nullptr;
  std::optional<std::string_view> origin;
  if (origin_header) origin = origin_header;
  std::vector<uint8_t> body;
  // The body is read only when Origin equals kAppOrigin. Any other request reaches decode_ipc_call
  // with an empty body, so a foreign page can't make the shell buffer a large payload.
  bool body_ok = !origin || *origin != kAppOrigin || read_body(req, body);
  if (!body_ok) {
    refuse_ipc(req, 413, "ipc_payload_too_large", true);
    return;
  }
  auto decoded = decode_ipc_call(method ? method : "", origin, webkit_uri_scheme_request_get_uri(req), std::move(body));
  if (!decoded) {
    const IpcRefusal& r = decoded.error();
    refuse_ipc(req, r.status, r.code.c_str(), r.own_origin);
    return;
  }
  std::string command = std::move(decoded->command);
  Payload payload = std::move(decoded->payload);

  // The call is shared with the responder, which may outlive this function. It holds the core
  // weakly, so an answer still outstanding doesn't keep the core alive.
  auto call = std::make_shared<PendingCall>();
  call->core = weak_from_this();
  call->command = command;
  call->request = req;
  Invocation inv;
  inv.command_ = command;
  inv.payload_ = std::move(payload);
  // The calling window is found from the view that sent the request, not from anything the page
  // says about itself.
  inv.webview_ = make_webview(find_view(webkit_uri_scheme_request_get_web_view(req)));
  inv.responder_ = Responder(call);

  // Commands with this prefix go to run_plugin alone and never reach the invoke callback.
  if (command.starts_with("plugin:")) {
    run_plugin(inv);
    return;
  }
  {
    // in_dispatch marks the time in which invoke runs, so that a responder let go without an
    // answer is noted there and judged below. The lock covers only the flags and is not held while
    // the callback runs.
    std::lock_guard lock(call->mu);
    call->in_dispatch = true;
  }
  bool handled = invoke ? invoke(inv) : false;
  bool dropped;
  {
    std::lock_guard lock(call->mu);
    call->in_dispatch = false;
    dropped = call->dropped_in_dispatch && !call->spent;
  }
  // An unhandled command is reported as not found even if its responder was dropped too, so
  // handled is tested first. A handled call that is neither answered nor dropped gets nothing
  // here: its responder is still held and answers later.
  if (!handled) call->answer(false, Json(not_found_text(command)).dump());
  else if (dropped) call->answer(false, Json("Command " + command + " ended without an answer").dump());
}

}  // namespace detail
}  // namespace velto::shell
