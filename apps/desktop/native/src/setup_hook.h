#pragma once
// The application's set-up hook: what must exist before the user sees anything. It
// retires the file-manager scripts earlier versions installed, hands the application
// to shell send, titles window "main", starts the diagnostic facilities and the
// background threads of the host services, and starts the startup animation (or, with
// "--minimized", shows window "main" minimized).

#include <functional>
#include <string>
#include <string_view>

#include "velto/common/result.h"
#include "velto/webview-shell/shell.h"

namespace velto {
class Runtime;
}

namespace velto::app {

// The three contents that earlier versions installed as file-manager scripts; only a
// file whose whole content is one of them is retired.
std::string_view current_managed_script();
std::string intermediate_managed_script();
std::string_view oldest_managed_script();

struct ScriptRetirement {
  // The environment's values (null when unset); neither needs to be UTF-8.
  const char* xdg_data_home = nullptr;
  const char* home = nullptr;
  // For tests: runs between the first read of a recognised script and the checks
  // that it is still the same file with the same content.
  std::function<void(const std::string& path)> after_first_read;
};
ScriptRetirement script_retirement_from_env();

// Moves each recognised script ("Velto ile gönder", "Send with Velto") from
// "<data home>/nautilus/scripts" to "<data home>/velto/script-backups" under the name
// "nautilus-<uuid>.sh". Anything else (other content, a link, a file over 8192 bytes,
// a file swapped between the two reads) stays where it is. Reports nothing.
void retire_file_manager_scripts(const ScriptRetirement& env);

// The hook itself; the shell calls it once on the GTK main thread. A refused title,
// minimize or show request is returned as its failure.
Status setup_app(const shell::AppHandle& app, Runtime& runtime);

}  // namespace velto::app
