#pragma once
// The host's printer listing and the printer session lease, as commands of window
// "main": `list_local_printers` and `set_printer_session`; the controller's peer printer
// queues: `install_peer_printers` and `sync_peer_printers`.

namespace velto::commands {
class Router;
}

namespace velto::printers {

void register_printer_commands(commands::Router& router);

}  // namespace velto::printers
