#pragma once
// The receive-folder commands: choose_file_receive_folder for window "main" and
// open_received_folder, which checks no window and acts only on files saved in this run.

namespace velto::commands {
class Router;
}

namespace velto::file_transfer {

void register_folder_commands(commands::Router& router);

}  // namespace velto::file_transfer
