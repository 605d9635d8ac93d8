// How often the program wakes while it sits idle: the release program started under
// the private display and bus (scripts/test-env) with a temporary home and data
// folders, its main window open and nothing shared. Once its web process runs and a
// settling time has passed, the voluntary and involuntary context switches of every
// thread of the program and of all its descendants (the web, network and sandbox
// processes) are read from /proc/<pid>/task/<tid>/status at the start and at the end
// of 20 seconds; a thread born in between counts from zero, one that ended in between
// is left out.
//
//   figure idle_wakeups_per_s <switches per second>
//   figure idle_wakeups_per_s_<process name> <switches per second>   (each process kind)
//
// The same again with GTK's animations off, which the web view's pages see as
// prefers-reduced-motion, so an endless CSS animation on the page is left out:
//
//   figure idle_wakeups_per_s_still <switches per second>
//   figure idle_wakeups_per_s_still_<process name> <switches per second>

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kMeasured = std::chrono::seconds(20);
constexpr auto kSettle = std::chrono::seconds(10);
constexpr auto kStartLimit = std::chrono::seconds(90);

struct Task {
  std::string process;  // the process's command name
  std::string thread;   // the thread's name
  unsigned long long switches = 0;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent pid and command name from /proc/<pid>/stat.
bool stat_of(pid_t pid, pid_t& parent, std::string& name) {
  const std::string text = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return false;
  name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  rest >> state >> parent;
  return static_cast<bool>(rest);
}

// The program and all its descendants, by pid, with their command names.
std::map<pid_t, std::string> tree_of(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string n = entry.path().filename();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t parent = 0;
    std::string name;
    if (stat_of(std::stoi(n), parent, name)) all[std::stoi(n)] = {parent, name};
  }
  std::map<pid_t, std::string> tree;
  if (all.count(root)) tree[root] = all[root].second;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (!tree.count(pid) && tree.count(info.first)) {
        tree[pid] = info.second;
        grew = true;
      }
    }
  }
  return tree;
}

unsigned long long field(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + key.size() + 2));
}

// Every thread of the tree, by "pid/tid".
std::map<std::string, Task> tasks_of(pid_t root) {
  std::map<std::string, Task> out;
  for (const auto& [pid, name] : tree_of(root)) {
    std::error_code ec;
    const fs::path dir = fs::path("/proc") / std::to_string(pid) / "task";
    for (const auto& t : fs::directory_iterator(dir, ec)) {
      const std::string status = read_text(t.path() / "status");
      if (status.empty()) continue;
      std::string thread = read_text(t.path() / "comm");
      if (!thread.empty() && thread.back() == '\n') thread.pop_back();
      out[std::to_string(pid) + "/" + t.path().filename().string()] = {
          name, thread, field(status, "voluntary_ctxt_switches") + field(status, "nonvoluntary_ctxt_switches")};
    }
  }
  return out;
}

bool has_web_process(pid_t root) {
  for (const auto& [pid, name] : tree_of(root)) {
    if (name.find("WebKitWebProces") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// One start of the program, measured; the total, or a negative number when it failed.
// `still` starts it with GTK's animations off (settings.ini in its config folder),
// which WebKitGTK also gives its pages as prefers-reduced-motion.
double measure(bool still) {
  char tmpl[] = "/tmp/velto-bench-idle-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return -1;
  const fs::path root = tmpl;
  for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  if (still) {
    fs::create_directories(root / "config" / "gtk-3.0");
    std::ofstream(root / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
  }
  const std::string suffix = still ? "_still" : "";

  std::fflush(stdout);  // the child's stdout must not write out what is buffered here
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen((root / "output.txt").c_str(), "w", stderr)) {
      ::_exit(126);
    }
    ::execl(VELTO_EXE, VELTO_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto stop = [&] {
    ::kill(child, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::waitpid(child, &status, WNOHANG) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  };

  const auto started = Clock::now();
  while (!has_web_process(child)) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child || Clock::now() - started > kStartLimit) {
      std::fprintf(stderr, "bench_idle_wakeups: the program's web process did not start\n%s\n",
                   read_text(root / "output.txt").c_str());
      stop();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(kSettle);

  const auto before = tasks_of(child);
  const auto from = Clock::now();
  std::this_thread::sleep_for(kMeasured);
  const auto after = tasks_of(child);
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  stop();

  unsigned long long total = 0;
  std::map<std::string, unsigned long long> by_process;
  std::vector<std::pair<unsigned long long, std::string>> by_thread;
  for (const auto& [key, task] : after) {
    auto it = before.find(key);
    const unsigned long long was = it == before.end() ? 0 : it->second.switches;
    const unsigned long long d = task.switches >= was ? task.switches - was : 0;
    total += d;
    by_process[task.process] += d;
    by_thread.emplace_back(d, task.process + "/" + task.thread);
  }
  // The busiest threads, to tell who wakes.
  std::sort(by_thread.rbegin(), by_thread.rend());
  for (std::size_t i = 0; i < by_thread.size() && i < 6; ++i) {
    std::printf("  %-40s %.2f /s\n", by_thread[i].second.c_str(), static_cast<double>(by_thread[i].first) / seconds);
  }
  for (const auto& [name, n] : by_process) {
    std::string key;
    for (char c : name) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::printf("figure idle_wakeups_per_s%s_%s %.2f /s\n", suffix.c_str(), key.c_str(),
                static_cast<double>(n) / seconds);
  }
  const double rate = static_cast<double>(total) / seconds;
  std::printf("figure idle_wakeups_per_s%s %.2f /s\n", suffix.c_str(), rate);
  return rate;
}

int main() {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "bench_idle_wakeups: run under scripts/test-env --with=display,bus\n");
    return 0;
  }
  const bool ok = measure(false) >= 0;
  return measure(true) >= 0 && ok ? 0 : 1;
}
