#pragma once
// Between the command-line roles and the application: the arguments as text, a plain
// start asking an older running instance to step aside for an update, the activation
// token on the command line, and the single-instance hand-off.

#include "shell_send/shell_send_state.h"

#include "velto/common/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::app {

// libxdo decodes text by the process's LC_CTYPE and sets that category from the
// environment on every call. Run once, before any thread starts: when the environment
// names no UTF-8 character type, it is pointed at "C.UTF-8", so that every later
// setlocale(..., "") (libxdo's, the toolkit's) lands on the same UTF-8 locale.
void settle_text_locale_environment();

// The process entry after the process-wide locale: the command-line roles on the
// environment the process was given (their children inherit it unchanged), then, for
// the desktop application only, the text locale and `desktop`. Returns the status to
// end the process with.
int run_process(const std::vector<std::string>& args,
                const std::function<std::optional<int>(const std::vector<std::string>&)>& roles,
                const std::function<int()>& desktop);

// The first valid token of XDG_ACTIVATION_TOKEN, then DESKTOP_STARTUP_ID (values as
// read from the environment; null when unset).
std::optional<std::string> pick_activation_token(const char* xdg_activation_token, const char* desktop_startup_id);

// The argument list with "--velto-startup-id=<token>" at position 1, except for the
// autostart launch (the program path and "--minimized" alone) and a list without
// even a program path.
std::vector<std::string> with_token_argument(std::vector<std::string> args, const std::optional<std::string>& token);

// Whether a running instance of that version should be asked to leave: at least
// 0.1.74 (the oldest that understands the request) and older than this build.
bool idle_update_exit_wanted(std::string_view running_version, std::string_view own_version);

struct StartupHooks {
  std::function<std::optional<std::uint32_t>()> handoff_owner_pid;
  std::function<std::optional<std::string>(std::uint32_t)> running_instance_version;
  std::function<Status()> check_installed_package;
  std::function<Status()> request_idle_update_exit;
};
StartupHooks default_startup_hooks();

// For a plain start (the program path alone): asks an older running instance to exit
// when idle. Returns whether the request was sent; its outcome is not used.
bool request_exit_of_older_instance(const std::vector<std::string>& args, const StartupHooks& hooks);

// Settles who runs. Returns the state to manage when this process is the primary;
// nothing when the process should exit with status 0 (handed over, or failed after
// the warning "shell_send_unavailable").
std::shared_ptr<shell_send::ShellSendState> settle_instance(const std::vector<std::string>& raw_args,
                                                            const StartupHooks& hooks = default_startup_hooks());

}  // namespace velto::app
