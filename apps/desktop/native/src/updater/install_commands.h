#pragma once
// The command that accepts an update offer: `install_release_update`.

#include <functional>

namespace velto::commands {
class Router;
}

namespace velto::updater {

// `host_only` replaces the process's own `--host-only` test (tests).
void register_install_commands(commands::Router& router, std::function<bool()> host_only = {});

}  // namespace velto::updater
