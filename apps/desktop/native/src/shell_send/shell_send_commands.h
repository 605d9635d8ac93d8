#pragma once
// The commands of the file-manager send road: the pending request and selection error
// of window "main", the copy-path poll, and the service-session send targets, which
// this platform does not have.

namespace velto::commands {
class Router;
}

namespace velto::shell_send {

void register_shell_send_commands(commands::Router& router);

}  // namespace velto::shell_send
