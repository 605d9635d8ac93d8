#pragma once
// Commands of the shell's own modules: session topology, device identity and the
// identities desk, account and host refresh secrets.

namespace velto::commands {
class Router;
void register_shell_commands(Router& router);
}  // namespace velto::commands
