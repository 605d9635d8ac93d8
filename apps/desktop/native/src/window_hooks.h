#pragma once
// The window-event listener, the navigation filter of the plugin "local-navigation"
// and the page-load hook. Together they tie the life of the session windows to window
// "main", keep every web view on the application's own origin, and adapt the windows
// the front end opens (remote views, floating controls, indicators) to GTK and Wayland.
// All of them run on the GTK main thread.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "velto/webview-shell/shell.h"

typedef struct _GtkWindow GtkWindow;

namespace velto::app {

// 0 until window "main" reports a focus change, then 1 (not focused) or 2 (focused).
// Written by the window-event listener, read without a lock by the host diagnostic
// tick; a value one tick stale is fine.
extern std::atomic<std::uint8_t> MAIN_WINDOW_FOCUS;

inline constexpr std::string_view kNavigationPlugin = "local-navigation";

// Whether a window of this label is destroyed together with window "main".
bool dies_with_main(std::string_view label);

// Window "main": focus changes are noted; its destruction finishes the startup phase,
// stops the host services and destroys every window that dies with it.
void on_main_window_event(const shell::Window& window, const shell::WindowEvent& event);

// True allows the navigation: the own scheme on host "localhost", or http(s) on the
// host "<scheme>.localhost"; never with user info or a port. Path, query and fragment
// are not looked at.
bool is_local_navigation_allowed(const shell::Url& url);

// For every load start and finish of every web view: "indicator-" and "controls-"
// windows may shrink below the web view's minimum, "controls-" windows take the focus
// only when clicked, and under Wayland every window stays resizable.
void tune_webview_window(const shell::WebView& webview, shell::PageLoad load);

// GTK handlers: "map" of "controls-" windows, "notify::resizable" under Wayland.
void accept_focus_after_map(GtkWindow* window);
void keep_window_resizable(GtkWindow* window);

}  // namespace velto::app
