#pragma once
// The file-transfer commands: the file session and claim commands of window "main"
// and the receive-plan and receive commands, which check no window and rely on the lease and the
// claim.

namespace velto::commands {
class Router;
}

namespace velto::file_transfer {

void register_file_transfer_commands(commands::Router& router);

}  // namespace velto::file_transfer
