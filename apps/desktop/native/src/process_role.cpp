/*
 * Picks at most one role from the argument list and turns its outcome into an exit status; an
 * empty result tells the caller to go on as the desktop application. Roles named by the first
 * argument are tested before those found anywhere in the list, so the first argument wins when
 * both are present. Capture and update work goes through the hooks passed in, while the removal
 * prompt and the wallpaper guard are called directly.
 */
#include "process_role.h"

#include "local_data_removal.h"
#include "process_args.h"
#include "removal_prompt.h"
#include "updater/finisher.h"
#include "updater/installer.h"
#include "wallpaper_guard.h"

#include "velto/screen-capture/capture_worker.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>

namespace velto::app {
namespace {

// The reader thread owns the sending end, and this side waits at most three seconds for it. The
// outcome of the wait is dropped, so the status is 0 either way; only a thread that can't start
// gives 101.
int run_wallpaper_guard() {
  auto [tx, rx] = make_oneshot<wallpaper::GuardRequest>();
  try {
    std::thread reader([tx = std::move(tx)]() mutable { wallpaper::read_guard_requests(std::move(tx)); });
    // The reader may sit in a read of standard input for ever; the process ends
    // without it.
    reader.detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    return 101;
  }
  (void)rx.wait_for(std::chrono::seconds(3));
  return 0;
}

}  // namespace

bool is_host_only() { return has_argument(process_arguments(), "--host-only"); }

RoleHooks default_role_hooks() {
  return RoleHooks{
      [] { return screen_capture::run_wayland_capture_worker(); },
      [](const std::vector<std::string>& args) { return updater::install_verified_update(args); },
      [](const std::vector<std::string>& args, bool finish, bool prepare) {
        return updater::finish_approved_update(args, finish, prepare);
      },
  };
}

int finisher_exit_status(const Status& outcome) {
  if (outcome) return 0;
  // Two error codes have a status of their own; every other failure is 22.
  if (outcome.error() == "update_restart_legacy") return 20;
  if (outcome.error() == "update_busy") return 21;
  return 22;
}

std::optional<int> run_command_line_role(const std::vector<std::string>& args, const RoleHooks& hooks) {
  const std::string_view first = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  const bool has_first = args.size() > 1;

  if (has_first && first == "--wayland-capture-worker") {
    if (args.size() != 2) return 2;
    return hooks.run_wayland_capture_worker() ? 0 : 1;
  }
  if (has_first && first == "--install-verified-update") {
    return hooks.install_verified_update(args) ? 0 : 1;
  }
  if (has_first && first == "--prepare-for-install") {
    return finisher_exit_status(hooks.finish_approved_update(args, false, true));
  }
  // With another argument count this branch is passed over and the checks below still run.
  if (has_first && first == "--finish-approved-update" && args.size() == 3) {
    return finisher_exit_status(hooks.finish_approved_update(args, true, false));
  }
  if (has_first && first == "--restart-after-install") {
    return finisher_exit_status(hooks.finish_approved_update(args, false, false));
  }
  if (has_first && first == "--remove-local-data") {
    return run_removal_prompt(args, RemovalEnvironment::from_process());
  }
  // Starts at 1, so the program path can't match here, unlike in the has_argument checks below.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (std::string_view(args[i]).starts_with("--lifecycle-observer=")) return 0;
  }
  if (has_argument(args, "--shell-menu-register")) return 36;
  if (has_argument(args, "--shell-menu-unregister-all")) return 36;
  if (has_argument(args, "--wallpaper-guard")) return run_wallpaper_guard();
  return std::nullopt;
}

}  // namespace velto::app
