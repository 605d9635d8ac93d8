#pragma once
// The update finisher: the same executable in a command-line role of its own, started
// by the application after a verified download with a pidfd of the application as its
// standard input. It waits for the application to exit, has the package installed
// through pkexec, removes the package and starts the application again; a failed
// installation leaves a line in the update log and an error dialog. The preparation
// roles run the same waits (and the relaunch) without a package.

#include "velto/common/result.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::updater {

// The role body: `args` are the whole command line; `finish` selects
// --finish-approved-update, `prepare` --prepare-for-install (else
// --restart-after-install).
Status finish_approved_update(const std::vector<std::string>& args, bool finish, bool prepare);

// Nothing, or "update_invalid" unless `package` is a download of the application: the
// download area / UUID / "Velto_" + version + "_amd64.deb", no link on its path, a
// regular file of the real user with one link and 1 to 268435456 bytes.
Status validate_update_package(const std::filesystem::path& package);

// Waits until the process whose pidfd is standard input has exited: "update_busy"
// when it is still there after 30 s, "update_restart_failed" when standard input is no
// pidfd or the wait fails.
Status wait_for_parent_exit();
Status wait_for_parent_exit(std::chrono::milliseconds limit);

// Starts the packaged program again: directly outside Wayland, else as a transient user
// service through systemd-run. "update_restart_failed", or a precondition's code.
Status restart_via_systemd_run();

// systemd-run's arguments after its path, for the unit "app-Velto@<unit_id>.service"
// and the allowed variables of `environment` in their order there.
std::vector<std::string> relaunch_arguments(const std::string& unit_id, char** environment);

// The failure's line in "update.jsonl", under the log lock; nothing when it cannot be
// written.
void append_update_failure_line();

// The modal error dialog of a failed installation, in the language of LANG; nothing
// without a display.
void show_update_failed_dialog();

}  // namespace velto::updater
