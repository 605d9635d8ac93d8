#pragma once
// The peer channel's commands on the router.

namespace velto::commands {
class Router;
void register_peer_commands(Router& router);
}  // namespace velto::commands
