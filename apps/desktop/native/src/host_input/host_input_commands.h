#pragma once
// The host input commands on the router: sessions, display binding, capture leases,
// injection, release, status and the secure attention request.

namespace velto::commands {
class Router;
void register_host_input_commands(Router& router);
}  // namespace velto::commands
