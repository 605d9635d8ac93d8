#pragma once
// The window commands that act from the native side: reveal window "main", pin the
// floating session controls to a remote view, and the two checks that stand in for
// raising a remote view and showing a passive shared window on this platform. Only
// window "main" may call them.

#include <string>

#include "velto/common/result.h"
#include "velto/webview-shell/shell.h"

namespace velto::commands {
class Router;
}

namespace velto::app {

// GTK main thread: makes "controls-shared" transient for "remote-<session id>" (the id
// exactly as given), kept above it, focusable but not focused when mapped, and not
// destroyed with it. "controls_window_unavailable" when either window or its GTK
// window is missing.
Status attach_controls_on_main_thread(const shell::AppHandle& app, const std::string& session_id);

// `reveal_main_window`, `attach_session_controls`, `foreground_remote_window` and
// `show_passive_session_window`.
void register_window_commands(commands::Router& router);

}  // namespace velto::app
