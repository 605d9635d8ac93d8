#pragma once
// Assembly of the desktop application on the web-view shell: the run lifecycle, the
// generated context, plugins, the managed states in their fixed order, the hooks and
// the command handler, then the run loop on the main thread.

#include <memory>
#include <string>

#include "shell_send/shell_send_state.h"
#include "velto/webview-shell/shell.h"

namespace velto::commands {
class Router;
}

namespace velto::app {

// Binds every command of the modules that have landed on `router`.
void register_app_commands(commands::Router& router);

// The configuration of the shell: application id, version, window "main" and the
// content security policy.
shell::AppConfig app_config();

// The pages' content security policy, with the configured service and web-site hosts.
std::string content_security_policy();

// Ends the process as a panic of the assembly (status 101, the run recorded as a
// panic) when the context thread cannot be made or the application cannot be built.
[[noreturn]] void end_failed_assembly();

// Builds the generated context on a thread with an 8 MiB stack and joins it.
shell::Context build_generated_context(const shell::AssetTable& assets);

// Whether a WebDriver session may drive the shell's web views. Only the page-test
// program's entry asks for it; the configuration (app_config) never does, so no code
// path of `velto` can turn it on.
enum class Automation { refused, allowed };

// Runs the desktop application until it exits; returns the exit status. `shell_send`
// is the state the hand-off thread already shares.
int run_desktop_application(const shell::AssetTable& assets,
                            std::shared_ptr<shell_send::ShellSendState> shell_send,
                            Automation automation = Automation::refused);

}  // namespace velto::app
