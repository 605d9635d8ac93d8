#pragma once
// The command that opens the "/input" endpoint of a host input session.

namespace velto::commands {
class Router;
void register_input_bridge_commands(Router& router);
}  // namespace velto::commands
