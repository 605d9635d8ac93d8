#include "setup_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "capture/screen_capture.h"
#include "embedded_translations.h"
#include "file_transfer/part_record.h"
#include "file_transfer/state.h"
#include "host_input/diagnostic_tick.h"
#include "host_input/state.h"
#include "printers/peer_queues.h"
#include "printers/state.h"
#include "process_args.h"
#include "session_log/diagnostics_sink.h"
#include "shell_send/shell_send_state.h"
#include "startup_animation.h"
#include "state.h"
#include "velto/common/log.h"
#include "velto/common/uuid.h"
#include "window_hooks.h"

namespace velto::app {
namespace {

constexpr const char* kTarget = "velto_desktop";
constexpr off_t kScriptSizeLimit = 8192;
constexpr const char* kScriptNames[] = {"Velto ile g\xc3\xb6nder", "Send with Velto"};

constexpr std::string_view kCurrentScript =
    "#!/bin/sh\n"
    "# Velto managed file-manager entry point. Paths stay separate arguments.\n"
    "if [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then\n"
    "    # Nautilus supplies one absolute path per line; do not evaluate shell text.\n"
    "    set -f\n"
    "    task_old_ifs=$IFS\n"
    "    IFS='\n"
    "'\n"
    "    set -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n"
    "    IFS=$task_old_ifs\n"
    "fi\n"
    "[ \"$#\" -gt 0 ] || exit 1\n"
    "exec /usr/bin/velto-desktop --shell-send \"$@\"\n";
constexpr std::string_view kCurrentLine3 = "if [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then";
constexpr std::string_view kIntermediateLine3 =
    "if [ \"$#\" -eq 0 ] && [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then";
constexpr std::string_view kOldestScript =
    "#!/bin/sh\n"
    "[ \"$#\" -gt 0 ] || exit 0\n"
    "exec /usr/bin/velto-desktop --shell-send \"$@\"\n";

std::optional<std::string> data_home(const ScriptRetirement& env) {
  if (env.xdg_data_home != nullptr && env.xdg_data_home[0] == '/') return std::string(env.xdg_data_home);
  if (env.home == nullptr) return std::nullopt;
  std::string home = env.home;
  if (!home.empty() && home.back() != '/') home += '/';
  return home + ".local/share";
}

// The whole file, opened without following a link; nothing for anything that is not
// a regular file within the size limit or cannot be read.
std::optional<std::string> read_script(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kScriptSizeLimit) {
    std::string text;
    char buf[4096];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > static_cast<std::size_t>(kScriptSizeLimit)) {
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(text);
  }
  ::close(fd);
  return out;
}

bool is_managed_script(std::string_view text) {
  return text == kCurrentScript || text == kOldestScript || text == intermediate_managed_script();
}

// mkdir -p: folders made here get 0700 (before the umask); existing ones stay as they are.
bool make_folders(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

void retire_one(const std::string& scripts, const std::string& backups, const char* name,
                const ScriptRetirement& env) {
  const std::string path = scripts + "/" + name;
  struct stat first {};
  if (::lstat(path.c_str(), &first) != 0) return;
  if (!S_ISREG(first.st_mode) || first.st_size > kScriptSizeLimit) return;
  auto text = read_script(path);
  if (!text || !is_managed_script(*text)) return;
  if (env.after_first_read) env.after_first_read(path);
  if (!make_folders(backups)) return;
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0 || !S_ISREG(again.st_mode) || again.st_dev != first.st_dev ||
      again.st_ino != first.st_ino)
    return;
  auto reread = read_script(path);
  if (!reread || *reread != *text) return;
  const std::string target = backups + "/nautilus-" + Uuid::random_v4().to_string() + ".sh";
  (void)::rename(path.c_str(), target.c_str());
}

// The background threads of the host services. Each body belongs to its own
// subsystem and is started here, detached, with the default stack size; a thread that
// cannot start is ignored.
void start_background_threads(const shell::AppHandle& app) {
  // "velto-host-diagnostic-tick": at most once per process, whatever happens to it.
  static std::atomic<bool> host_tick_started{false};
  if (!host_tick_started.exchange(true)) {
    (void)host_input::start_host_diagnostic_tick(host_input::TickHost{
        .state = [app] { return app.try_state<host_input::HostInputState>(); },
        .post_to_main = [app](std::function<void()> step) { return app.run_on_main(std::move(step)).ok(); },
        .focus = []() -> std::optional<bool> {
          std::uint8_t focus = MAIN_WINDOW_FOCUS.load(std::memory_order_relaxed);
          if (focus == 0) return std::nullopt;
          return focus == 2;
        }});
  }
  // "velto-capture-leases": ends every capture whose session no longer holds a live
  // capture lease. It holds the maps weakly, so it never keeps a state alive.
  if (auto input = app.try_state<host_input::HostInputState>()) {
    if (auto state = app.try_state<AppState>()) {
      (void)capture::start_capture_lease_watchdog(input->shut_down, state->captures, input->capture_leases);
    }
  }
  // "velto-printer-lifetimes": the lease sweeper of printer sharing, holding the state
  // weakly; without it the application runs on, and leases only end when closed.
  // Before it, the queues an earlier run journaled and left behind (it crashed or was
  // killed) go to one removal in the background, which proves each is still ours.
  if (auto printers = app.try_state<printers::PrinterState>()) {
    auto swept = printers::sweep_queue_journal(*printers);
    (void)swept;  // not awaited
    (void)printers::start_printer_lifetimes(printers);
  }
}

}  // namespace

std::string_view current_managed_script() { return kCurrentScript; }
std::string_view oldest_managed_script() { return kOldestScript; }

std::string intermediate_managed_script() {
  std::string text(kCurrentScript);
  text.replace(text.find(kCurrentLine3), kCurrentLine3.size(), kIntermediateLine3);
  return text;
}

ScriptRetirement script_retirement_from_env() {
  ScriptRetirement env;
  env.xdg_data_home = std::getenv("XDG_DATA_HOME");
  env.home = std::getenv("HOME");
  return env;
}

void retire_file_manager_scripts(const ScriptRetirement& env) {
  auto home = data_home(env);
  if (!home) return;
  const std::string scripts = *home + "/nautilus/scripts";
  const std::string backups = *home + "/velto/script-backups";
  for (const char* name : kScriptNames) retire_one(scripts, backups, name, env);
}

Status setup_app(const shell::AppHandle& app, Runtime& runtime) {
  auto& shell_send = app.expect_state<shell_send::ShellSendState>();
  retire_file_manager_scripts(script_retirement_from_env());
  // Before any receive can begin: what a receive killed in an earlier run left in the
  // users' folders (hidden part files, an original exchanged out of view).
  if (auto files = app.try_state<file_transfer::FileTransferState>()) {
    (void)file_transfer::recover_interrupted_receives(files->part_records());
  }

  // Later starts present window "main" with their activation token, and a selection or
  // request that arrived before the window existed is announced now.
  set_token_presenter(shell_send::present_main_window_with_token);
  shell_send.show_main = show_main_window;
  shell_send.attach(app);

  if (auto main = app.window("main")) VELTO_TRY(main->set_title(main_window_title()));

  session_log::start_session_diagnostics();
  start_background_threads(app);

  auto& startup = app.expect_state<StartupState>();
  if (!has_argument(process_arguments(), "--minimized")) {
    schedule_startup_finish(runtime, app, StartupPhase::shown);
    Status opened = open_startup_window(app);
    if (!opened) {
      log::warn(kTarget, "startup_animation_unavailable", {{"error", opened.error()}});
      if (startup.finish() != StartupPhase::finished) close_startup_window(app);
    }
    return {};
  }
  auto main = app.window("main");
  if (main) VELTO_TRY(main->minimize());
  startup.finish();
  if (main) VELTO_TRY(main->show());
  return {};
}

}  // namespace velto::app
