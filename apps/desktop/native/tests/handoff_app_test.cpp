// test-env: display bus
// The built executable as the primary instance on a private bus and X server: a later
// start's activation token reaches window "main", and a forwarded idle-update exit
// request is accepted by an idle instance, which then leaves, and refused by a host
// helper, which stays.

#include "velto/test-support/temp_dir.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kVelto = std::string(VELTO_BINARY_DIR) + "/apps/desktop/native/velto";
// Window "main" carries the application name of the embedded catalog and the version.
const std::string kMainTitle = std::string("Velto Uzaktan Destek ") + VELTO_VERSION;

pid_t start_velto(const std::vector<std::string>& args, const fs::path& data,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("HOME", data.c_str(), 1);
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    ::unsetenv("DESKTOP_STARTUP_ID");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv{const_cast<char*>(kVelto.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kVelto.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or nothing when the process still runs after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<Window> find_viewable(Display* dpy, Window w, const char* title) {
  char* name = nullptr;
  XWindowAttributes attrs{};
  if (XFetchName(dpy, w, &name) && name) {
    bool match = std::string(name) == title;
    XFree(name);
    // The startup window carries the same title; window "main" is the one of at least
    // its minimum size (700x500).
    if (match && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable && attrs.width >= 700 &&
        attrs.height >= 500) {
      return w;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> out;
  for (unsigned i = 0; i < n && !out; ++i) out = find_viewable(dpy, children[i], title);
  if (children) XFree(children);
  return out;
}

// X errors (a window gone between finding and reading it) are answered as failed
// requests instead of ending the test program.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::optional<std::string> startup_id_of(Display* dpy, Window w) {
  Atom prop = XInternAtom(dpy, "_NET_STARTUP_ID", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string value(reinterpret_cast<char*>(data), n);
  XFree(data);
  return value;
}

// The reply of the primary's GApplication to a forwarded idle-update exit request.
std::string request_idle_exit_by_hand() {
  FILE* p = ::popen(
      "gdbus call --session --dest com.velto.desktop.handoff --object-path /com/velto/desktop/handoff "
      "--method org.gtk.Application.CommandLine /com/velto/desktop/installer "
      "\"[b'velto-desktop', b'--request-idle-update-exit']\" '{}' 2>&1",
      "r");
  if (p == nullptr) return "popen failed";
  char buf[512] = {};
  std::string reply(buf, std::fread(buf, 1, sizeof buf - 1, p));
  ::pclose(p);
  return reply;
}

class PrimaryInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    XSetErrorHandler(ignore_x_error);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (dpy_) XCloseDisplay(dpy_);
  }
  // Starts the primary and waits for its window "main".
  void start(const std::vector<std::string>& args) {
    pid_ = start_velto(args, data_.path());
    for (auto end = std::chrono::steady_clock::now() + 60s; !main_ && std::chrono::steady_clock::now() < end;) {
      main_ = find_viewable(dpy_, DefaultRootWindow(dpy_), kMainTitle.c_str());
      if (!main_) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(main_) << "no viewable window titled " << kMainTitle;
  }

  velto::testing::TempDir data_;
  Display* dpy_ = nullptr;
  pid_t pid_ = -1;
  std::optional<Window> main_;
};

TEST_F(PrimaryInstance, LaterStartHandsItsTokenToWindowMain) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  EXPECT_EQ(startup_id_of(dpy_, *main_), std::nullopt);
  for (const char* token : {"velto-test-first", "velto-test-second"}) {
    pid_t second = start_velto({}, data_.path(), {{"DESKTOP_STARTUP_ID", token}});
    EXPECT_EQ(wait_exit(second, 30s), 0);
    std::optional<std::string> seen;
    for (auto end = std::chrono::steady_clock::now() + 20s; seen != token && std::chrono::steady_clock::now() < end;) {
      auto main = find_viewable(dpy_, DefaultRootWindow(dpy_), kMainTitle.c_str());
      if (main && *main != *main_) ADD_FAILURE() << "window main was replaced";
      seen = main ? startup_id_of(dpy_, *main) : std::nullopt;
      if (seen != token) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen, token);
    ASSERT_EQ(wait_exit(pid_, 0s), std::nullopt) << "the primary ended";
  }
  EXPECT_EQ(wait_exit(pid_, 0s), std::nullopt);  // the primary still runs
}

TEST_F(PrimaryInstance, IdleInstanceLeavesForAnUpdate) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  EXPECT_EQ(request_idle_exit_by_hand(), "(0,)\n");
  auto status = wait_exit(pid_, 30s);
  ASSERT_TRUE(status) << "the primary did not leave";
  pid_ = -1;
  EXPECT_EQ(*status, 0);
  // the run is recorded as ended for an update
  bool recorded = false;
  for (const auto& e : fs::directory_iterator(data_ / "velto" / "logs" / "lifecycle")) {
    if (e.path().extension() != ".json") continue;
    recorded = recorded || velto::testing::read_file(e.path()).find("\"update\"") != std::string::npos;
  }
  EXPECT_TRUE(recorded);
}

// The thread of `pid` whose name begins with `name` (names are cut at 15 bytes).
std::optional<std::string> task_named(pid_t pid, const std::string& name) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tasks, ec)) {
    std::string comm = velto::testing::read_file(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!comm.empty() && name.rfind(comm, 0) == 0 && (comm.size() >= 15 || comm == name)) return e.path().string();
  }
  return std::nullopt;
}

// An idle primary's hand-off thread waits in poll on its context, not in a sleep it
// leaves every few milliseconds: every sample finds it inside poll.
TEST_F(PrimaryInstance, IdleHandOffThreadBlocksOnItsContext) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  auto task = task_named(pid_, "velto-desktop-handoff");
  ASSERT_TRUE(task) << "no hand-off thread";
  int in_poll = 0;
  std::string seen;
  for (int i = 0; i < 20; ++i) {
    std::string call = velto::testing::read_file(fs::path(*task) / "syscall");
    const std::string number = call.substr(0, call.find(' '));
    if (number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll)) ++in_poll;
    seen += number + " ";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(in_poll, 20) << "system calls seen: " << seen;
  // It still serves: a later start is handed over and the primary stays.
  pid_t second = start_velto({}, data_.path());
  EXPECT_EQ(wait_exit(second, 30s), 0);
  EXPECT_EQ(wait_exit(pid_, 0s), std::nullopt);
}

TEST_F(PrimaryInstance, HostHelperRefusesAndStays) {
  ASSERT_NO_FATAL_FAILURE(start({"--host-only"}));
  EXPECT_EQ(request_idle_exit_by_hand(), "(1,)\n");
  EXPECT_EQ(wait_exit(pid_, 2s), std::nullopt);
}

}  // namespace
