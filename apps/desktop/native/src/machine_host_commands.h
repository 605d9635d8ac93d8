#pragma once
// Commands of the machine-host and desktop-host screens. Neither host exists on this
// platform: the status answers an absent machine host and the others fail after their
// window checks, `configure_desktop_host` with "host_busy" while this device is hosting.

#include <functional>

namespace velto::host_input {
class HostInputState;
}

namespace velto::commands {
class Router;

// True while a host-input session or a capture lease is live (not stopped, time left),
// or when either map is poisoned. The two maps are walked one after the other, never
// both locked at once.
bool desktop_host_busy(host_input::HostInputState& state);

// `host_only` is the host-only test, made anew on each call.
void register_machine_host_commands(Router& router, std::function<bool()> host_only);
void register_machine_host_commands(Router& router);
}  // namespace velto::commands
