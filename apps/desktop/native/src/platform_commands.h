#pragma once
// Commands that describe the platform and the process, open the product's outbound
// links, prepare the application's exit, and answer the requests for features this
// platform does not offer (stored service passwords, shell registration, native
// confirmation dialogs).

#include <chrono>
#include <functional>
#include <string_view>

#include "velto/common/result.h"

namespace velto::commands {
class Router;

// Whether this desktop session can host: under Wayland the portal's availability,
// otherwise an X11 connection to the display of the environment. The probe runs on a
// thread of its own and counts as false when it takes longer than `limit`, so a hung
// bus or display server cannot stall the caller (the GTK main thread).
bool native_host_available(std::chrono::milliseconds limit = std::chrono::seconds(2));

// The target of an about link key ("email", "website", "developer", "downloads"),
// compared exactly; empty for any other key.
std::string_view about_link_target(std::string_view key);

// Starts `program` (through the search path) with `argument` as its only argument and
// the standard streams inherited; a detached waiter reaps it. "link_unavailable" when
// it cannot be started.
Status start_detached(const char* program, const std::string& argument);

// `confirm_user_action`'s check: at most 256 bytes of title and 1024 of message, no NUL.
bool valid_confirmation(std::string_view title, std::string_view message);

void register_platform_commands(Router& router, std::function<bool()> host_only);
void register_platform_commands(Router& router);
}  // namespace velto::commands
