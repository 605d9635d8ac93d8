/*
 * Follows the life of window "main", filters navigations and adjusts GTK windows as their pages
 * load. The page-load hook sets the focus and size properties at once and connects signal handlers
 * that set them again when GTK maps the window or its resizable property changes. The focus state
 * is shared with its reader through one atomic.
 */
#include "window_hooks.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "run_end.h"
#include "startup_animation.h"
#include "velto/platform/displays.h"

namespace velto::app {

std::atomic<std::uint8_t> MAIN_WINDOW_FOCUS{0};

namespace {

constexpr std::string_view kDyingPrefixes[] = {"transfer-", "indicator-", "remote-",     "controls-",
                                               "chat-",     "printer-",   "connections-"};

// A default size below 2 (an unset one is -1) would make GTK keep the old size.
int usable_size(int value) { return value < 2 ? 1 : value; }

// Goes back to the window's default size. With an unset default of -1 by -1 the request becomes 1
// by 1, since gtk_window_resize needs positive sizes.
void resize_to_default(GtkWindow* window) {
  int w = -1, h = -1;
  gtk_window_get_default_size(window, &w, &h);
  gtk_window_resize(window, usable_size(w), usable_size(h));
}

void on_map(GtkWidget* widget, gpointer) { accept_focus_after_map(GTK_WINDOW(widget)); }
void on_resizable(GObject* object, GParamSpec*, gpointer) { keep_window_resizable(GTK_WINDOW(object)); }

}  // namespace

// "main" itself matches neither the two names nor a prefix, so the loop that runs on its
// destruction passes over it.
bool dies_with_main(std::string_view label) {
  if (label == "startup" || label == "identities-desk") return true;
  for (std::string_view prefix : kDyingPrefixes)
    if (label.starts_with(prefix)) return true;
  return false;
}

void on_main_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  if (window.label() != "main") return;
  if (event.kind == shell::WindowEvent::focus_changed) {
    // Relaxed order is enough because the value stands alone and announces no other data.
    MAIN_WINDOW_FOCUS.store(event.focused ? 2 : 1, std::memory_order_relaxed);
    return;
  }
  // From here the order is fixed: the startup phase is finished, then the host services are shut
  // down, and only then are the dependent windows destroyed.
  if (event.kind != shell::WindowEvent::destroyed) return;
  shell::AppHandle app = window.app();
  app.expect_state<StartupState>().finish();
  // The main-thread probe's generation counter is kept by the host diagnostic tick
  // itself and is not reset here: its numbering only labels the probes.
  shutdown_host_services(app);
  for (const shell::Window& other : app.windows())
    if (dies_with_main(other.label())) (void)other.destroy();
}

bool is_local_navigation_allowed(const shell::Url& url) {
  if (!url.username.empty() || url.password) return false;
  // A port that is present is refused whatever its number.
  if (url.port) return false;
  // The comparisons below dereference the host, so a URL without one has to leave here. They
  // compare the whole host, so a longer name that merely contains the allowed one does not match.
  if (!url.host) return false;
  if (url.scheme == shell::kAppScheme && *url.host == "localhost") return true;
  if ((url.scheme == "https" || url.scheme == "http") &&
      *url.host == std::string(shell::kAppScheme) + ".localhost")
    return true;
  return false;
}

void tune_webview_window(const shell::WebView& webview, shell::PageLoad) {
  auto window = webview.window();
  if (!window) return;
  const std::string& label = window->label();
  const bool controls = label.starts_with("controls-");
  if (controls || label.starts_with("indicator-")) {
    // The closure keeps its own copy of the view and asks for the widget only when the job runs,
    // as the widget may be gone by then.
    shell::WebView view = webview;
    (void)window->app().run_on_main([view] {
      if (WebKitWebView* widget = view.widget()) gtk_widget_set_size_request(GTK_WIDGET(widget), 1, 1);
    });
  }
  GtkWindow* gtk = window->gtk_window();
  if (gtk == nullptr) return;
  if (controls) {
    gtk_window_set_accept_focus(gtk, TRUE);
    gtk_window_set_focus_on_map(gtk, FALSE);
    g_signal_connect_data(gtk, "map", G_CALLBACK(on_map), nullptr, nullptr, G_CONNECT_DEFAULT);
  }
  if (platform::is_wayland_session()) {
    int w = -1, h = -1;
    // The default size is read before the window is made resizable and applied afterwards.
    gtk_window_get_default_size(gtk, &w, &h);
    g_signal_connect_data(gtk, "notify::resizable", G_CALLBACK(on_resizable), nullptr, nullptr, G_CONNECT_DEFAULT);
    gtk_window_set_resizable(gtk, TRUE);
    gtk_window_resize(gtk, usable_size(w), usable_size(h));
  }
}

void accept_focus_after_map(GtkWindow* window) {
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, FALSE);
}

void keep_window_resizable(GtkWindow* window) {
  // Setting the property below emits "notify::resizable" again; that nested call finds the window
  // resizable and returns here, so the size is reset once per change.
  if (gtk_window_get_resizable(window)) return;
  gtk_window_set_resizable(window, TRUE);
  resize_to_default(window);
}

}  // namespace velto::app
