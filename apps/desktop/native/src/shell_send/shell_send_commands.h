#pragma once
// The commands of the file-manager send road: the pending request and selection error
// of window "main", the copy-path poll, and the service-session send targets, which
// this platform does not have.

#include <nlohmann/json.hpp>

#include "shell_send/shell_send_state.h"
#include "velto/common/result.h"

namespace velto::commands {
class Router;
}

namespace velto::shell_send {

void register_shell_send_commands(commands::Router& router);

// The answer of list_shell_file_requests: expired requests are dropped, the rest
// written with the keys requestId, fileNames, fileSizes, totalBytes, count.
Result<nlohmann::ordered_json> list_shell_file_requests(ShellSendState& state);

}  // namespace velto::shell_send
