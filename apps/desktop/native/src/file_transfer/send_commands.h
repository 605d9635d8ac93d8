#pragma once
// The sending side's file commands: the checksum transfer of bytes the front end
// holds itself, and the reads of the staged file.

namespace velto::commands {
class Router;
}

namespace velto::file_transfer {

void register_file_send_commands(commands::Router& router);

}  // namespace velto::file_transfer
