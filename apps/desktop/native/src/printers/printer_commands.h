#pragma once
// The host's printer listing and the printer session lease, as commands of window
// "main": `list_local_printers` and `set_printer_session`; the controller's peer printer
// queues: `install_peer_printers` and `sync_peer_printers`; the job transfer of both
// sides: `list_print_jobs`, `read_print_chunk`, `complete_print_job`,
// `receive_print_offer`, `write_print_chunk` and `finish_print_job`.

namespace velto::commands {
class Router;
}

namespace velto::printers {

void register_printer_commands(commands::Router& router);

}  // namespace velto::printers
