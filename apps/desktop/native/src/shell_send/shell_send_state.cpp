#include "shell_send/shell_send_state.h"

namespace velto::shell_send {

void ShellSendState::notify() {
  std::function<void()> run;
  if (auto lock = notifier.lock(); lock.ok() && **lock) run = **lock;
  if (run) run();
}

void ShellSendState::close() {
  exiting.store(true);
  update_exit_requested.store(false);
  if (auto lock = startup_token.lock(); lock.ok()) (*lock)->reset();
  if (auto lock = app_handle.lock(); lock.ok()) (*lock)->reset();
}

std::uint8_t selection_error_kind(std::string_view code) {
  if (code == "shell_send_too_many_files") return 2;
  if (code == "file_selection_unsupported") return 3;
  if (code == "file_selection_unavailable") return 4;
  if (code == "file_size_limit") return 5;
  return 1;
}

void record_selection_error(ShellSendState& state, std::string_view code) {
  state.selection_error.store(selection_error_kind(code));
  state.notify();
}

}  // namespace velto::shell_send
