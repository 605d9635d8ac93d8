#include "velto/webview-shell/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace velto::shell {

namespace fs = std::filesystem;

Autostart::Autostart(std::string app_id, std::string name, AutostartConfig config, std::string program)
    : app_id_(std::move(app_id)), name_(std::move(name)), config_(std::move(config)), program_(std::move(program)) {}

std::string desktop_exec_quote(const std::string& arg) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (!arg.empty() && arg.find_first_of(reserved) == std::string::npos) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // The Exec value is also a desktop-file string: backslashes are escaped once more,
  // and '%' would start a field code.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

Result<fs::path> Autostart::entry_path() const {
  if (app_id_.empty() || app_id_.find('/') != std::string::npos || app_id_.starts_with("."))
    return fail("autostart_unavailable");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return fail("autostart_unavailable");
    base = fs::path(home) / ".config";
  }
  return base / "autostart" / (app_id_ + ".desktop");
}

std::string Autostart::entry_text(const std::string& program) const {
  std::string exec = desktop_exec_quote(program);
  for (const std::string& a : config_.args) exec += " " + desktop_exec_quote(a);
  std::string name;
  for (char c : name_) name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" + exec +
         "\nTerminal=false\nStartupNotify=false\nX-GNOME-Autostart-enabled=true\n";
}

namespace {

bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool make_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
  if (!make_dirs(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

Status Autostart::enable() const {
  auto path = entry_path();
  if (!path) return path.failure();
  std::string program = program_;
  if (program.empty()) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fail("autostart_unavailable");
    program.assign(buf, static_cast<size_t>(n));
  }
  if (has_control(program)) return fail("autostart_unavailable");
  for (const std::string& a : config_.args)
    if (has_control(a)) return fail("autostart_unavailable");
  fs::path dir = path->parent_path();
  if (!make_dirs(dir)) return fail("autostart_unavailable");

  std::string text = entry_text(program);
  std::random_device rd;
  fs::path tmp = dir / ("." + app_id_ + ".desktop." + std::to_string(rd()) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("autostart_unavailable");
  size_t off = 0;
  bool ok = true;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) { ok = false; break; }
    off += static_cast<size_t>(w);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path->c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail("autostart_unavailable");
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status Autostart::disable() const {
  auto path = entry_path();
  if (!path) return path.failure();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail("autostart_unavailable");
  return {};
}

bool Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return false;
  struct stat st;
  return ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velto::shell
