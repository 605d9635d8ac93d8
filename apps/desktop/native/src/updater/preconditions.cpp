#include "updater/preconditions.h"

#include "gio_bus.h"
#include "process_role.h"
#include "session_log/lifecycle.h"
#include "state.h"
#include "updater/child_process.h"
#include "updater/release_version.h"
#include "updater/system_paths.h"
#include "updater/update_state.h"

#include "velto/platform/child_process.h"
#include "velto/platform/displays.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velto::updater {
namespace {

constexpr const char* kNotInstalled = "update_installed_required";

// Runs the query program with its arguments and returns its standard output, or
// nothing when it cannot start or exits unsuccessfully.
std::optional<std::string> run_query(const std::string& program, const std::string& file) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  platform::ChildStart start;
  start.program = program;
  start.args = {"-S", file};
  start.out = out[1];
  start.err = platform::kInheritStream;
  const pid_t pid = platform::start_child(start);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A wait that fails tells nothing of how the query ended: it is a failed query.
  const int status = platform::wait_child(pid);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

Status check_installed_package_at(const std::string& executable, const std::string& packaged,
                                  const std::string& dpkg_query) {
  std::error_code ec;
  auto running = std::filesystem::canonical(executable, ec);
  if (ec) return fail(kNotInstalled);
  auto installed = std::filesystem::canonical(packaged, ec);
  if (ec) return fail(kNotInstalled);
  if (running != installed) return fail(kNotInstalled);
  auto output = run_query(dpkg_query, packaged);
  if (!output) return fail(kNotInstalled);
  std::string_view rest(*output);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with("velto: ")) return {};
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return fail(kNotInstalled);
}

Status check_installed_package() {
  const SystemPaths& paths = system_paths();
  return check_installed_package_at("/proc/self/exe", paths.packaged_program, paths.dpkg_query);
}

Status check_restart_supported(std::uint32_t pid) {
  auto text = session_log::running_instance_version(pid);
  if (!text) return fail("update_restart_legacy");
  auto version = parse_release_version(*text);
  if (!version || *version < kOldestIdleExitVersion) return fail("update_restart_legacy");
  return {};
}

namespace {

// A relaunch prerequisite: a regular file, not a link, of root, not writable by group
// or others.
bool root_owned_regular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0022) == 0;
}

}  // namespace

Status check_relaunch_available() {
  constexpr const char* kUnavailable = "update_desktop_launch_unavailable";
  if (!platform::is_wayland_session()) return {};
  const SystemPaths& paths = system_paths();
  if (!root_owned_regular(paths.systemd_run) || !root_owned_regular(paths.desktop_file)) {
    return fail(kUnavailable);
  }
  gio::ThreadContext ctx;
  if (!ctx.acquired()) return fail(kUnavailable);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return fail(kUnavailable);
  auto owned = gio::name_has_owner(bus, "org.freedesktop.systemd1");
  g_object_unref(bus);
  if (!owned || !*owned) return fail(kUnavailable);
  return {};
}

bool is_busy_window(std::string_view label) {
  if (label == "indicator-shared") return false;
  return label.starts_with("remote-") || label.starts_with("transfer-") || label.starts_with("indicator-");
}

Status check_update_idle(const shell::AppHandle& app) {
  const auto update = app.try_state<UpdateState>();
  // Each service's probe takes its own lock only long enough to read it, one after the
  // other.
  if (update && update->idle.captures_running && update->idle.captures_running()) return fail("update_busy");
  if (update && update->idle.lan_live && update->idle.lan_live()) return fail("update_busy");
  for (const auto& label : app.window_labels()) {
    if (is_busy_window(label)) return fail("update_busy");
  }
  return {};
}

Status check_idle_update_exit(const shell::AppHandle& app) {
  if (app::is_host_only() || !app.window("main")) return fail("update_busy");
  const auto update = app.try_state<UpdateState>();
  if (!app.try_state<AppState>() || !update || update->installing.load()) return fail("update_busy");
  VELTO_TRY(check_update_idle(app));
  return check_relaunch_available();
}

}  // namespace velto::updater
