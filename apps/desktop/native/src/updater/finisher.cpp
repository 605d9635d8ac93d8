// unity: own
#include "updater/finisher.h"

#include "embedded_translations.h"
#include "session_log/log_files.h"
#include "shell_send/handoff.h"
#include "updater/child_process.h"
#include "updater/download.h"
#include "updater/package_name.h"
#include "updater/preconditions.h"
#include "updater/system_paths.h"
#include "version.h"

#include "velto/common/uuid.h"
#include "velto/platform/displays.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velto::updater {
namespace {

constexpr const char* kInvalid = "update_invalid";
constexpr const char* kRestartFailed = "update_restart_failed";
constexpr std::uint64_t kMaxPackageBytes = 268435456;

constexpr std::array<std::string_view, 15> kRelaunchEnvironment = {
    "LANG",           "LC_ALL",          "LANGUAGE",         "LC_CTYPE",         "DISPLAY",
    "XAUTHORITY",     "GDK_BACKEND",     "WAYLAND_DISPLAY",  "XDG_RUNTIME_DIR",  "XDG_DATA_HOME",
    "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS"};

std::chrono::milliseconds parent_wait_limit() {
#ifdef VELTO_TEST_SEAMS
  // Tests shorten the wait for an application that does not exit.
  if (const char* ms = std::getenv("VELTO_TEST_PARENT_WAIT_MS"); ms != nullptr && *ms != '\0') {
    return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
#endif
  return std::chrono::seconds(30);
}

Status check_preparation_arguments(const std::vector<std::string>& args) {
  if (args.size() == 2 || (args.size() == 3 && args[2] == "--wait-parent")) return {};
  return fail(kRestartFailed);
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Runs pkexec with the installer role and waits: true when it ran and exited 0.
bool run_installer(const std::filesystem::path& package) {
  ChildSpec install;
  install.program = system_paths().pkexec;
  install.args = {system_paths().packaged_program, "--install-verified-update", package.string()};
  const pid_t pid = start_child(install);
  if (pid < 0) return false;
  const int status = wait_child(pid);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes the package and its folder when they are still what was checked.
void remove_package(const std::filesystem::path& package, const FileId& id) {
  if (!validate_update_package(package)) return;
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0 || st.st_dev != id.dev || st.st_ino != id.ino) return;
  (void)::unlink(package.c_str());
  (void)::rmdir(package.parent_path().c_str());
}

Status finish_package(const std::filesystem::path& package) {
  VELTO_TRY(validate_update_package(package));
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0) return fail(kInvalid);
  const FileId id{st.st_dev, st.st_ino};
  VELTO_TRY(wait_for_parent_exit());
  VELTO_TRY(shell_send::request_idle_update_exit());
  const bool installed = run_installer(package);
  remove_package(package, id);
  // Also after a failed installation: the application comes back either way.
  const bool relaunched = static_cast<bool>(restart_via_systemd_run());
  if (!installed || !relaunched) return fail("update_install_failed");
  return {};
}

}  // namespace

Status validate_update_package(const std::filesystem::path& package) {
  VELTO_TRY(check_update_package_path(download_area(), package));
  // No link anywhere on the path, the file itself included.
  for (std::filesystem::path p = package;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return fail(kInvalid);
    if (p == p.parent_path()) break;
  }
  struct stat st {};
  if (::lstat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_nlink != 1 ||
      st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes) {
    return fail(kInvalid);
  }
  return {};
}

Status wait_for_parent_exit() { return wait_for_parent_exit(parent_wait_limit()); }

Status wait_for_parent_exit(std::chrono::milliseconds limit) {
  char target[64] = {};
  const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  if (n < 0 || std::string_view(target, static_cast<std::size_t>(n)) != "anon_inode:[pidfd]") {
    return fail(kRestartFailed);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("update_busy");
    pollfd p{0, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(kRestartFailed);
    // The deadline passed while the application still ran.
    if (ready == 0) return fail("update_busy");
    // An exited process's pidfd reports POLLIN, and POLLHUP as well once it is reaped.
    if ((p.revents & POLLIN) != 0) return {};
    return fail(kRestartFailed);
  }
}

std::vector<std::string> relaunch_arguments(const std::string& unit_id, char** environment) {
  std::vector<std::string> args = {"--user",
                                   "--quiet",
                                   "--collect",
                                   "--no-ask-password",
                                   "--service-type=exec",
                                   "--slice=app.slice",
                                   "--property=ExitType=cgroup",
                                   "--property=StandardInput=null",
                                   "--property=StandardOutput=null",
                                   "--property=StandardError=null",
                                   "--unit=app-Velto@" + unit_id + ".service"};
  for (char** e = environment; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (std::find(kRelaunchEnvironment.begin(), kRelaunchEnvironment.end(), name) != kRelaunchEnvironment.end()) {
      args.push_back("--setenv=" + std::string(entry));
    }
  }
  args.push_back("--");
  args.push_back(system_paths().packaged_program);
  return args;
}

Status restart_via_systemd_run() {
  VELTO_TRY(check_relaunch_available());
  ChildSpec child;
  if (!platform::is_wayland_session()) {
    child.program = system_paths().packaged_program;
    child.new_session = true;
    // Not waited for: the application runs on after the finisher.
    if (start_child(child) < 0) return fail(kRestartFailed);
    return {};
  }
  child.program = system_paths().systemd_run;
  child.args = relaunch_arguments(Uuid::random_v4().to_string(), environ);
  const pid_t pid = start_child(child);
  if (pid < 0) return fail(kRestartFailed);
  const int status = wait_child(pid);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(kRestartFailed);
  return {};
}

void append_update_failure_line() {
  nlohmann::ordered_json line;
  line["at"] = session_log::unix_time_ms();
  line["code"] = "update_install_failed";
  line["stage"] = "install";
  line["version"] = std::string(app_version());
  const std::string text = line.dump();
  (void)session_log::with_log_file_lock(
      [&] { (void)session_log::append_log_line(session_log::LogKind::update, text); });
}

void show_update_failed_dialog() {
  if (!gtk_init_check(nullptr, nullptr)) return;
  const char* lang = std::getenv("LANG");
  const app::Language language =
      lang != nullptr && std::string_view(lang).starts_with("tr") ? app::Language::turkish : app::Language::english;
  const std::string message = app::catalog_text(language, "identity", "updateInstallationFailed");
  if (message.empty()) return;
  const std::string title = app::catalog_text(language, "identity", "appName", "Velto");
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

Status finish_approved_update(const std::vector<std::string>& args, bool finish, bool prepare) {
  if (!finish) VELTO_TRY(check_preparation_arguments(args));
  if (::geteuid() == 0) return fail("update_permission_denied");
  VELTO_TRY(check_installed_package());
  VELTO_TRY(check_relaunch_available());
  if (!finish) {
    if (args.size() == 3) VELTO_TRY(wait_for_parent_exit());
    VELTO_TRY(shell_send::request_idle_update_exit());
    if (!prepare) VELTO_TRY(restart_via_systemd_run());
    return {};
  }
  if (args.size() != 3) return fail(kInvalid);
  Status outcome = finish_package(args[2]);
  if (!outcome) {
    append_update_failure_line();
    show_update_failed_dialog();
  }
  return outcome;
}

}  // namespace velto::updater
