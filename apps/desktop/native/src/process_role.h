#pragma once
// The command-line roles of the one executable. Role selection looks at the raw
// argument bytes only, before logging, state, the session bus or GTK exist; a command
// line that matches no role becomes the desktop application.

#include "velto/common/result.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::app {

// True when any argument of this process, the program path included, is exactly
// "--host-only". Reads the process's arguments afresh at every call.
bool is_host_only();

// The role bodies that live with their own subsystems; replaceable for tests.
struct RoleHooks {
  std::function<Status()> run_wayland_capture_worker;
  std::function<Status(const std::vector<std::string>& args)> install_verified_update;
  std::function<Status(const std::vector<std::string>& args, bool finish, bool prepare)> finish_approved_update;
};
RoleHooks default_role_hooks();

// Runs the role the arguments (program path first, raw bytes) select and returns the
// process's exit status, or nothing when the process is the desktop application.
std::optional<int> run_command_line_role(const std::vector<std::string>& args,
                                         const RoleHooks& hooks = default_role_hooks());

// The exit status of the update finisher for its outcome.
int finisher_exit_status(const Status& outcome);

}  // namespace velto::app
