#pragma once
// Commands of the machine service's screens. This system has no machine service: each
// makes its usual checks and answers a fixed result, except `service_update_guard`,
// which keeps the process-wide slot that at most one remote service update holds.

#include <string_view>

#include "velto/common/result.h"

namespace velto::commands {
class Router;

// The process-wide update guard: empty or the holder id exactly as it was sent.
// `acquire` takes (or keeps) the guard for `id`, or fails with "file_transfer_busy" while
// another id holds it; releasing empties it only for its holder. An id that is not a
// UUID, or the nil UUID, answers "permission_denied".
Status service_update_guard(std::string_view id, bool acquire);

void register_service_commands(Router& router);
}  // namespace velto::commands
