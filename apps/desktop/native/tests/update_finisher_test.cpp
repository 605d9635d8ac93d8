// test-env: display
// The update finisher as the built executable, run as an ordinary user with stand-ins
// for pkexec, systemd-run and dpkg-query and the executable itself as the packaged
// program; a private session bus of that user with an owner of the systemd user
// manager's name for the Wayland relaunch. Also the update log line and the package
// rules in this process.

#include "session_log/log_files.h"
#include "support/session_log_support.h"
#include "support/update_server.h"
#include "updater/child_process.h"
#include "updater/download.h"
#include "updater/finisher.h"
#include "updater/package_name.h"
#include "version.h"

#include "velto/common/uuid.h"
#include "velto/test-support/temp_dir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const char* kVelto = VELTO_BINARY_DIR "/apps/desktop/native/velto";
// An existing user: the bus daemon looks its name up.
constexpr uid_t kUser = 65534;

// A file that does not exist reads as no lines, so callers can count log lines before the first
// one has been written.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs of a recording stand-in, each its argument lines ended by "--end--".
std::vector<std::vector<std::string>> runs_of(const fs::path& file) {
  // Starts with one empty run, and each end mark opens another, so the last run is always surplus
  // and is dropped. Lines a, b, --end--, c, --end-- give {a, b}, {c} and an empty run, of which
  // the first two are returned; a missing file gives none.
  std::vector<std::vector<std::string>> runs(1);
  for (const auto& line : lines_of(file)) {
    if (line == "--end--") {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
  }
  runs.pop_back();
  return runs;
}

// Shell text that appends each argument on its own line. The quoted "$@" keeps an argument with
// spaces whole, and appending rather than overwriting lets a test count runs. The path stands in
// single quotes, so it must not contain one.
std::string recorder(const fs::path& file) {
  return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + file.string() + "'\necho '--end--' >> '" +
         file.string() + "'\n";
}

// Waits for a child up to `limit`, then kills it; its exit status, or 128 + signal.
int wait_bounded(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  int status = 0;
  // Polls every 10 ms because waitpid has no timeout of its own. A child that outlives the limit
  // is killed and still reaped, and answers 128 + 9 = 137, which no test expects, so a hang shows
  // up as a wrong status.
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Groups go first and the user id last: once the user id is given up, the process may no longer
// change its groups. This needs a test run as root. It is called in forked children, hence _exit,
// which skips the exit handlers inherited from the test program.
void become_user() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(125);
}

// The executable in a folder every user can enter (the checkout may lie below one only
// root can enter): a hard link where the file system allows, else a copy; made once,
// removed when the program ends.
const fs::path& reachable_velto() {
  struct Place {
    velto::testing::TempDir dir;
    fs::path exe;
    Place() {
      ::chmod(dir.path().c_str(), 0755);
      exe = dir / "velto";
      std::error_code ec;
      // A hard link cannot cross file systems, so any error here leads to the copy, which then
      // overwrites the error code.
      fs::create_hard_link(kVelto, exe, ec);
      if (ec) fs::copy_file(kVelto, exe, ec);
      ::chmod(exe.c_str(), 0755);
    }
  };
  // Built on the first call and shared by every world, so the executable is linked or copied once
  // and its path stays the same throughout the program.
  static Place place;
  return place.exe;
}

// Everything the finisher runs with, in one folder every user can enter.
class FinisherWorld {
 public:
  FinisherWorld() {
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_directories(rec());
    testing::write_script(bin() / "dpkg-query", "echo 'velto: /usr/bin/velto-desktop'\n");
    // After recording its arguments this script notes where its three standard descriptors point.
    // $$ remains the script's own process id inside the substitution, so readlink reports the
    // script's descriptors and not its own, whose output is a pipe. The exit status is read from a
    // file at each run, so a test can change it without rewriting the script.
    testing::write_script(bin() / "pkexec", recorder(rec() / "pkexec.args") +
                                                "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\nprintf '%s\\n' \"$s\" > '" +
                                                (rec() / "pkexec.stdio").string() + "'\nexit $(cat '" +
                                                (dir_ / "pkexec.status").string() + "')\n");
    testing::write_script(bin() / "systemd-run", recorder(rec() / "systemd-run.args"));
    velto::testing::write_file(dir_ / "Velto.desktop", "[Desktop Entry]\n");
    ::chmod((dir_ / "Velto.desktop").c_str(), 0644);
    set_pkexec_status(0);
    // One key=value line for each program or file the finisher would otherwise take from the
    // system; environment() hands over the path of this list. The packaged program is the tested
    // executable itself, so a direct relaunch starts that same binary.
    velto::testing::write_file(paths(), "dpkg_query=" + (bin() / "dpkg-query").string() + "\npkexec=" +
                                            (bin() / "pkexec").string() + "\nsystemd_run=" +
                                            (bin() / "systemd-run").string() + "\npackaged_program=" + exe().string() +
                                            "\ndesktop_file=" + (dir_ / "Velto.desktop").string() + "\n");
    ::chmod(paths().c_str(), 0644);
    chown_user(home());
    chown_user(rec());
    start_bus();
  }

  ~FinisherWorld() {
    // The name owner is stopped before the bus it is connected to. -1 marks a process that was not
    // started or has already been reaped, and must not reach kill, where it would mean every
    // process the caller may signal.
    for (pid_t pid : {owner_, bus_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path exe() const { return reachable_velto(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path rec() const { return dir_ / "rec"; }
  fs::path paths() const { return dir_ / "paths"; }
  // What the runs wrote to standard error, for the failure messages.
  fs::path stderr_log() const { return rec() / "stderr.log"; }
  fs::path updates() const { return home() / "velto" / "updates"; }
  fs::path update_log() const { return home() / "velto" / "logs" / "update.jsonl"; }
  const std::string& bus() const { return bus_address_; }
  // start_bus reports failure only through these two fields, since a constructor cannot carry a
  // gtest ASSERT; each test that builds a world asserts this first.
  bool ready() const { return !bus_address_.empty() && owner_ > 0; }

  void set_pkexec_status(int status) {
    velto::testing::write_file(dir_ / "pkexec.status", std::to_string(status) + "\n");
    ::chmod((dir_ / "pkexec.status").c_str(), 0644);
  }
  // lchown changes a link itself and not its target, and symlink_status keeps a link to a folder
  // from being walked, so nothing outside the tree changes owner.
  void chown_user(const fs::path& p) const {
    ::lchown(p.c_str(), kUser, kUser);
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(p))) {
      for (const auto& e : fs::recursive_directory_iterator(p, ec)) ::lchown(e.path().c_str(), kUser, kUser);
    }
  }

  // A package where the application downloads it, owned by the user.
  fs::path place_package(const std::string& name = "Velto_1.2.3_amd64.deb") {
    // A fresh UUID folder for each call keeps the packages of successive cases apart. All of it is
    // created as root, so ownership is handed over at the end, for the whole home: that covers the
    // parent folders too, and also whatever earlier cases left there.
    const fs::path folder = updates() / Uuid::random_v4().to_string();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    velto::testing::write_file(folder / name, "package bytes");
    ::chmod((folder / name).c_str(), 0600);
    chown_user(home());
    return folder / name;
  }

  // The finisher's environment, in this order.
  std::vector<std::string> environment(bool wayland, bool display, const std::string& lang = "C.UTF-8") const {
    // The order matters: expected_relaunch walks this same list to build the --setenv arguments.
    // The list is the complete environment of the finisher, since execve passes on nothing from
    // the test program.
    std::vector<std::string> env = {"HOME=" + home().string(), "LANG=" + lang, "XDG_DATA_HOME=" + home().string(),
                                    "VELTO_TEST_PATHS=" + paths().string(), "VELTO_TEST_PARENT_WAIT_MS=500",
                                    "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin"};
    // DISPLAY is added only if the test program has one, so asking for a display does not
    // guarantee the variable. A Wayland session is expressed merely by the presence of
    // WAYLAND_DISPLAY.
    if (display && std::getenv("DISPLAY") != nullptr) env.push_back(std::string("DISPLAY=") + std::getenv("DISPLAY"));
    if (wayland) env.push_back("WAYLAND_DISPLAY=wayland-velto-test");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    return env;
  }

  // Starts the executable with `args` after the program, as the user (or root), with
  // standard input given by `stdin_fd` (-1: the null device).
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdin_fd,
              bool as_root = false) const {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The user change comes before the opening of the error log, so the log belongs to the user
      // and later runs of that user can append to it.
      if (!as_root) become_user();
      int in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      // Falls back to the null device if the log cannot be opened, so the run itself is not
      // affected.
      int err = ::open(stderr_log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(err >= 0 ? err : null, 2);
      // argv and envp hold pointers into the caller's strings, which the forked child has as its
      // own copy until execve replaces it. Both arrays must end with a null pointer.
      std::vector<char*> argv{const_cast<char*>(exe().c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(exe().c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Uses the default limit of wait_bounded, so a finisher that never ends costs 60 seconds and
  // then answers 137.
  int run(const std::vector<std::string>& args, const std::vector<std::string>& env, int stdin_fd,
          bool as_root = false) const {
    return wait_bounded(start(args, env, stdin_fd, as_root));
  }

 private:
  // The user's own session bus, and a process of the user that owns the name of the
  // systemd user manager on it.
  void start_bus() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    bus_ = ::fork();
    if (bus_ == 0) {
      become_user();
      ::close(ends[0]);
      // The daemon inherits the write end of the pipe and prints its address there; the parent
      // learns from that line that the bus is listening.
      std::string fd = std::to_string(ends[1]);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
              ("--print-address=" + fd).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    char buf[512];
    std::string address;
    // An address may arrive in pieces, so reading goes on until the newline. The parent has closed
    // its own write end, so a daemon that fails to start ends the loop with end of file instead of
    // blocking it.
    for (;;) {
      ssize_t n = ::read(ends[0], buf, sizeof buf);
      if (n <= 0) break;
      address.append(buf, static_cast<std::size_t>(n));
      if (address.find('\n') != std::string::npos) break;
    }
    ::close(ends[0]);
    // Without a full line the address stays empty, no owner is forked, and ready() is false.
    if (address.find('\n') == std::string::npos) return;
    bus_address_ = address.substr(0, address.find('\n'));

    // A second pipe as a handshake: the child writes one byte once its name request has been
    // answered. A test therefore cannot start the finisher before the request has been handled.
    int ready[2];
    if (::pipe(ready) != 0) return;
    owner_ = ::fork();
    if (owner_ == 0) {
      become_user();
      ::close(ready[0]);
      GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
          bus_address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (conn == nullptr) ::_exit(1);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.systemd1", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r == nullptr) ::_exit(1);
      (void)!::write(ready[1], "k", 1);
      // The bus releases a name when its owner's connection closes, so this process has to stay
      // alive until the destructor stops it.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char k = 0;
    // End of file here means that the child left before its byte. It is reaped at once and the
    // field reset, so the destructor does not signal a process id that may by then belong to
    // another process.
    if (::read(ready[0], &k, 1) != 1) {
      ::waitpid(owner_, nullptr, 0);
      owner_ = -1;
    }
    ::close(ready[0]);
  }

  // Removed only after the destructor body has stopped both processes.
  velto::testing::TempDir dir_;
  pid_t bus_ = -1, owner_ = -1;
  std::string bus_address_;
};

// A pidfd of a process that has exited and been reaped, or of one that goes on.
int reaped_pidfd() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Opened before the child is reaped: until then its id cannot be reused, even if it has already
  // exited, whereas afterwards there would be no process to open.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::waitpid(pid, nullptr, 0);
  return fd;
}

// The fork happens in the initializer of pid, so both processes enter the constructor. The child
// stays there for good and never returns into the test; only the parent reaches the destructor,
// which kills and reaps it.
struct LiveProcess {
  pid_t pid = ::fork();
  LiveProcess() {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~LiveProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Opens a new descriptor at each call, which the caller has to close.
  int pidfd() const { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
};

std::vector<std::string> expected_relaunch(const std::string& unit, const std::vector<std::string>& env,
                                           const fs::path& program) {
  // Eleven fixed options, the unit being the last at index 10, then the variables, then "--" and
  // the program. Tests that index into the arguments rely on this layout.
  std::vector<std::string> args = {"--user", "--quiet", "--collect", "--no-ask-password", "--service-type=exec",
                                   "--slice=app.slice", "--property=ExitType=cgroup", "--property=StandardInput=null",
                                   "--property=StandardOutput=null", "--property=StandardError=null",
                                   "--unit=" + unit};
  for (const auto& e : env) {
    // The variables of environment() that a relaunch passes on. HOME, PATH, NO_AT_BRIDGE and the
    // VELTO_TEST_ ones are left out, so an argument for one of them makes the comparison fail. The
    // "=" keeps a longer name from matching.
    for (const char* name : {"LANG", "DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (e.starts_with(std::string(name) + "=")) args.push_back("--setenv=" + e);
    }
  }
  args.push_back("--");
  args.push_back(program.string());
  return args;
}

TEST(UpdateFinisher, ArgumentsUserStandardInputAndTheWaitForTheApplication) {
  FinisherWorld world;
  ASSERT_TRUE(world.ready());
  const auto wayland = world.environment(true, false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A function rather than a descriptor, so that each pidfd or terminal is opened just before
    // its own run and can be closed after it.
    std::function<int()> stdin_fd;  // empty: the null device
    int status;
    bool as_root = false;
  };
  LiveProcess alive;
  // O_NOCTTY keeps the terminal from becoming the controlling one of the test program.
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  // Copied at once, since ptsname returns a static buffer.
  const std::string tty = ::ptsname(pty);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // 22 is the status for refused arguments, a refused user or a standard input of the wrong kind;
  // 21 means the parent was still running when the wait ran out. A plain restart does not wait,
  // which is why a terminal as its input is accepted. Both place_package calls run while this list
  // is built, before the first case.
  const std::vector<Case> cases = {
      {"prepare alone", {"--prepare-for-install"}, {}, 0},
      {"prepare, other third argument", {"--prepare-for-install", "--wait"}, {}, 22},
      {"prepare, four arguments", {"--prepare-for-install", "--wait-parent", "x"}, {}, 22},
      {"restart, four arguments", {"--restart-after-install", "--wait-parent", "--wait-parent"}, {}, 22},
      {"restart waits, terminal stdin", {"--restart-after-install", "--wait-parent"},
       [&] { return ::open(tty.c_str(), O_RDWR | O_NOCTTY); }, 22},
      {"restart waits, pipe stdin", {"--restart-after-install", "--wait-parent"}, [&] { return pipe_ends[0]; }, 22},
      {"restart waits, reaped parent", {"--restart-after-install", "--wait-parent"}, reaped_pidfd, 0},
      {"restart waits, parent alive past the limit", {"--restart-after-install", "--wait-parent"},
       [&] { return alive.pidfd(); }, 21},
      {"restart without waiting, terminal stdin", {"--restart-after-install"},
       [&] { return ::open(tty.c_str(), O_RDWR | O_NOCTTY); }, 0},
      {"prepare as root", {"--prepare-for-install"}, {}, 22, true},
      {"finish as root", {"--finish-approved-update", "/tmp/Velto_1.2.3_amd64.deb"}, reaped_pidfd, 22, true},
      {"finish, terminal stdin", {"--finish-approved-update", world.place_package().string()},
       [&] { return ::open(tty.c_str(), O_RDWR | O_NOCTTY); }, 22},
      {"finish, parent alive past the limit", {"--finish-approved-update", world.place_package().string()},
       [&] { return alive.pidfd(); }, 21},
  };
  for (const Case& c : cases) {
    const int fd = c.stdin_fd ? c.stdin_fd() : -1;
    EXPECT_EQ(world.run(c.args, wayland, fd, c.as_root), c.status) << c.name;
    // The pipe's read end belongs to the test and is closed once after the loop; closing it here
    // as well would close that number twice.
    if (fd >= 0 && fd != pipe_ends[0]) ::close(fd);
  }
  ::close(pty);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  // Only the finish role reaches pkexec, and neither of those cases did.
  EXPECT_FALSE(fs::exists(world.rec() / "pkexec.args"));
  // The two failed finish runs each wrote their line.
  EXPECT_EQ(lines_of(world.update_log()).size(), 2u);
}

TEST(UpdateFinisher, OnlyADownloadOfTheUserIsInstalled) {
  FinisherWorld world;
  ASSERT_TRUE(world.ready());
  struct Case {
    const char* name;
    std::function<fs::path()> package;
    int status;
  };
  // Each refused case starts from a valid package and spoils one property. The valid one must stay
  // last: it creates pkexec.args, whose absence the refused cases assert.
  const std::vector<Case> cases = {
      {"one folder deeper",
       [&] {
         fs::path p = world.place_package();
         fs::path deeper = p.parent_path() / Uuid::random_v4().to_string();
         fs::create_directories(deeper);
         fs::rename(p, deeper / p.filename());
         // The new folder was made by root; without this the case could be refused for its owner
         // instead of its depth.
         world.chown_user(world.home());
         return deeper / p.filename();
       },
       22},
      {"a second hard link",
       [&] {
         fs::path p = world.place_package();
         fs::create_hard_link(p, p.parent_path() / "other");
         return p;
       },
       22},
      {"owned by another user",
       [&] {
         fs::path p = world.place_package();
         ::lchown(p.c_str(), 0, 0);
         return p;
       },
       22},
      {"empty",
       [&] {
         fs::path p = world.place_package();
         ::truncate(p.c_str(), 0);
         return p;
       },
       22},
      {"through a linked folder",
       [&] {
         fs::path p = world.place_package();
         // The link carries a UUID as its name, so the folder name gives no reason for the
         // refusal.
         fs::path link = world.updates() / Uuid::random_v4().to_string();
         fs::create_directory_symlink(p.parent_path(), link);
         return link / p.filename();
       },
       22},
      {"the package itself a link",
       [&] {
         fs::path p = world.place_package();
         // A well-formed package name with another version, so the name passes and the link is
         // what gets refused.
         fs::path link = p.parent_path() / "Velto_1.2.4_amd64.deb";
         fs::create_symlink(p, link);
         return link;
       },
       22},
      {"folder not a UUID",
       [&] {
         fs::path p = world.place_package();
         fs::path other = world.updates() / "attempt";
         fs::rename(p.parent_path(), other);
         return other / p.filename();
       },
       22},
      {"version with a leading zero", [&] { return world.place_package("Velto_1.02.3_amd64.deb"); }, 22},
      {"other architecture", [&] { return world.place_package("Velto_1.2.3_arm64.deb"); }, 22},
      {"the download place", [&] { return world.place_package(); }, 0},
  };
  for (const Case& c : cases) {
    const fs::path package = c.package();
    // The log grows over the cases, so each is compared with the count before it: one more line
    // after a refusal, none after success.
    const int lines_before = static_cast<int>(lines_of(world.update_log()).size());
    EXPECT_EQ(world.run({"--finish-approved-update", package.string()}, world.environment(true, false), reaped_pidfd()),
              c.status)
        << c.name;
    if (c.status == 0) {
      EXPECT_FALSE(fs::exists(package)) << c.name;
      EXPECT_FALSE(fs::exists(package.parent_path())) << c.name;
      const auto runs = runs_of(world.rec() / "pkexec.args");
      ASSERT_EQ(runs.size(), 1u) << "only the valid package reaches pkexec";
      // The package path goes to the privileged step unchanged, as the argument of the packaged
      // program and without a shell.
      EXPECT_EQ(runs[0], (std::vector<std::string>{world.exe().string(), "--install-verified-update", package.string()}));
      // The finisher itself had a pidfd as input and a log file as error output, so this shows
      // that neither is passed on to pkexec.
      EXPECT_EQ(lines_of(world.rec() / "pkexec.stdio"),
                (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
      EXPECT_EQ(static_cast<int>(lines_of(world.update_log()).size()), lines_before) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(world.rec() / "pkexec.args")) << c.name;
      EXPECT_EQ(static_cast<int>(lines_of(world.update_log()).size()), lines_before + 1) << c.name;
    }
  }
}

TEST(UpdateFinisher, WaylandRelaunchThroughSystemdRun) {
  FinisherWorld world;
  ASSERT_TRUE(world.ready());
  // Both display variables are requested, so the test also covers that Wayland decides the way of
  // relaunching when DISPLAY is set too.
  const auto env = world.environment(true, true);
  EXPECT_EQ(world.run({"--restart-after-install"}, env, -1), 0);
  EXPECT_EQ(world.run({"--restart-after-install"}, env, -1), 0);
  const auto runs = runs_of(world.rec() / "systemd-run.args");
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::string> units;
  for (const auto& run : runs) {
    ASSERT_GT(run.size(), 11u);
    const std::string unit = run[10].substr(std::string("--unit=").size());
    ASSERT_TRUE(unit.starts_with("app-Velto@") && unit.ends_with(".service")) << unit;
    // Cuts the 10 characters of "app-Velto@" and the 8 of ".service": a unit of 54 characters
    // leaves the 36 of a UUID.
    const std::string id = unit.substr(10, unit.size() - 10 - 8);
    auto parsed = Uuid::parse(id);
    ASSERT_TRUE(parsed) << id;
    // Parsing alone could accept another spelling; writing the id out again and comparing demands
    // the exact form of to_string.
    EXPECT_EQ(parsed->to_string(), id);
    EXPECT_EQ(parsed->version(), 4);
    EXPECT_EQ(run, expected_relaunch(unit, env, world.exe()));
    units.push_back(unit);
  }
  EXPECT_NE(units[0], units[1]);

  // Without the systemd user manager on the bus there is no relaunch on Wayland.
  auto no_manager = env;
  for (auto& e : no_manager) {
    if (e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) e = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent";
  }
  EXPECT_EQ(world.run({"--restart-after-install"}, no_manager, -1), 22);
  EXPECT_EQ(runs_of(world.rec() / "systemd-run.args").size(), 2u);
}

TEST(UpdateFinisher, X11RelaunchStartsTheProgramDirectly) {
  FinisherWorld world;
  ASSERT_TRUE(world.ready());
  // Without a display the relaunched application ends soon after its start; the run
  // record it leaves shows that it ran.
  EXPECT_EQ(world.run({"--restart-after-install"}, world.environment(false, false), -1), 0);
  const fs::path lifecycle = world.home() / "velto" / "logs" / "lifecycle";
  std::optional<Json> record;
  // At most 3000 rounds of 10 ms, about 30 seconds besides the work itself, because the finisher
  // returns without waiting for the record.
  for (int i = 0; i < 3000 && !record; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lifecycle, ec)) {
      if (e.path().extension() != ".json") continue;
      // Parsing without exceptions turns a half-written file into a value that is not an object,
      // so it is simply read again in the next round. The error code above likewise covers a
      // folder that does not exist yet.
      Json r = Json::parse(velto::testing::read_file(e.path()), nullptr, false);
      if (r.is_object() && r.contains("pid")) record = r;
    }
    if (!record) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(record) << "the program was not started";
  const auto pid = (*record)["pid"].get<pid_t>();
  // In a session of its own, apart from the finisher's.
  const pid_t sid = ::getsid(pid);
  // getsid fails if the application has already ended, and then there is nothing left to compare
  // or stop. Otherwise an id equal to its own makes it the session leader, and the negative id
  // signals its whole process group.
  if (sid > 0) {
    EXPECT_EQ(sid, pid);
    ::kill(-pid, SIGKILL);
  }
  EXPECT_FALSE(fs::exists(world.rec() / "systemd-run.args"));
}

// Runs xdotool (bounded) and answers its first output line.
std::string xdotool(const std::string& args) {
  // The arguments pass through a shell, so callers quote them themselves. Failure, timeout and no
  // output all answer an empty string.
  std::string command = "timeout 30 xdotool " + args + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(UpdateFinisher, RefusedApprovalLogsShowsTheDialogAndStillRelaunches) {
  FinisherWorld world;
  ASSERT_TRUE(world.ready());
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  world.set_pkexec_status(126);
  struct Case {
    const char* lang;
    const char* title;  // the catalog's application name
  };
  std::size_t runs = 0;
  // Both languages share one world, so after round two each record must hold two runs; `runs` is
  // that expected total.
  for (const Case& c : {Case{"C.UTF-8", "Velto Remote Support"}, Case{"tr_TR.UTF-8", "Velto Uzaktan Destek"}}) {
    ++runs;
    const fs::path package = world.place_package();
    // Started without waiting, because the process stays in its dialog until the key below closes
    // it.
    const pid_t pid = world.start({"--finish-approved-update", package.string()},
                                  world.environment(true, true, c.lang), reaped_pidfd());
    // --sync blocks until a matching window is visible, and ^ and $ demand the whole title.
    const std::string window = xdotool(std::string("search --sync --onlyvisible --name '^") + c.title + "$'");
    ASSERT_FALSE(window.empty()) << c.lang << ": no dialog appeared; " << velto::testing::read_file(world.stderr_log());
    EXPECT_EQ(xdotool("getwindowname " + window), c.title);
    // The key goes to whichever window has the focus, so the dialog must have it first.
    xdotool("windowfocus --sync " + window);
    xdotool("key --delay 100 Return");
    EXPECT_EQ(wait_bounded(pid), 22) << c.lang;

    // One line per failure, after pkexec ran; the package is gone and the application
    // comes back all the same.
    EXPECT_EQ(runs_of(world.rec() / "pkexec.args").size(), runs) << c.lang;
    EXPECT_FALSE(fs::exists(package)) << c.lang;
    EXPECT_EQ(runs_of(world.rec() / "systemd-run.args").size(), runs) << c.lang;
    const auto lines = lines_of(world.update_log());
    ASSERT_EQ(lines.size(), runs) << c.lang;
    // ordered_json keeps the keys as written. The default type sorts them, and as the expected
    // order is alphabetical, it would hide a wrong one.
    const auto line = nlohmann::ordered_json::parse(lines.back());
    std::vector<std::string> keys;
    for (const auto& [k, v] : line.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "code", "stage", "version"}));
    EXPECT_EQ(line["code"], "update_install_failed");
    EXPECT_EQ(line["stage"], "install");
    EXPECT_EQ(line["version"], std::string(app_version()));
    // Tells milliseconds from seconds: a time in seconds would be a thousand times smaller and
    // fail.
    EXPECT_GT(line["at"].get<std::uint64_t>(), 1'700'000'000'000ULL);
  }
}

TEST(UpdateFinisherLog, RotatesOnlyPastOneMebibyte) {
  // 1024 * 1024 = 1048576 bytes is still appended to; a single byte more moves the old file aside.
  // The size before the append decides, not the size after it.
  for (std::size_t size : {1048576u, 1048577u}) {
    session_log::testing::TempDataHome home;
    fs::create_directories(home.logs());
    const std::string old(size, 'o');
    velto::testing::write_file(home.logs() / "update.jsonl", old);
    append_update_failure_line();
    const std::string current = velto::testing::read_file(home.logs() / "update.jsonl");
    if (size == 1048576u) {
      EXPECT_TRUE(current.starts_with(old));
      // The first newline after the old content must be the very last character, so exactly one
      // line was added.
      EXPECT_EQ(current.substr(size).find('\n'), current.size() - size - 1);
      EXPECT_FALSE(fs::exists(home.logs() / "update.previous.jsonl"));
    } else {
      EXPECT_EQ(velto::testing::read_file(home.logs() / "update.previous.jsonl"), old);
      EXPECT_TRUE(current.starts_with("{\"at\":")) << current;
      EXPECT_EQ(current.back(), '\n');
    }
  }
}

TEST(UpdatePackageName, PathRules) {
  const fs::path updates = "/home/u/.local/share/velto/updates";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    fs::path path;
    bool ok;
  };
  // The path is judged as text: "." and ".." are refused even where they lead to the same folder.
  // A UUID in capitals without hyphens is accepted. For the version numbers, 65535 passes while
  // 70000 and a leading zero do not.
  const std::vector<Case> cases = {
      {updates / id / "Velto_1.2.3_amd64.deb", true},
      {updates / id / "Velto_0.0.0_amd64.deb", true},
      {updates / id / "Velto_65535.0.1_amd64.deb", true},
      {updates / "0F8FAD5BD9CB469FA16570867728950E" / "Velto_1.2.3_amd64.deb", true},
      {updates / id / "Velto_1.2.3_amd64.deb" / "", false},
      {updates / id / id / "Velto_1.2.3_amd64.deb", false},
      {updates / "Velto_1.2.3_amd64.deb", false},
      {fs::path("/home/u/.local/share/velto/other") / id / "Velto_1.2.3_amd64.deb", false},
      {updates / "." / id / "Velto_1.2.3_amd64.deb", false},
      {updates / ".." / "updates" / id / "Velto_1.2.3_amd64.deb", false},
      {updates / "not-a-uuid" / "Velto_1.2.3_amd64.deb", false},
      {updates / id / "Velto_1.02.3_amd64.deb", false},
      {updates / id / "Velto_1.2_amd64.deb", false},
      {updates / id / "Velto_1.2.70000_amd64.deb", false},
      {updates / id / "Velto__amd64.deb", false},
      {updates / id / "velto_1.2.3_amd64.deb", false},
      {updates / id / "Velto_1.2.3_amd64.deb.part", false},
      {updates / id / "Velto_1.2.3_\xff_amd64.deb", false},
      {fs::path("velto/updates") / id / "Velto_1.2.3_amd64.deb", false},
      {"", false},
      {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(check_update_package_path(updates, c.path)), c.ok) << c.path;
  // The package lies correctly below the folder, but a relative folder is refused.
  EXPECT_FALSE(check_update_package_path("relative/updates", fs::path("relative/updates") / id / "Velto_1.2.3_amd64.deb"));
}

TEST(UpdateRelaunch, AllowedVariablesInTheirEnvironmentOrder) {
  // Near misses stand among the allowed names: LANGX and XDG_SESSION_TYPE_X extend one, and one
  // entry has no "=".
  std::vector<std::string> entries = {
      "PATH=/usr/bin", "XDG_CURRENT_DESKTOP=GNOME", "LANG=tr_TR.UTF-8", "LANGUAGE=tr", "LANGX=1",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "LC_ALL=C", "HOME=/home/u", "LC_CTYPE=C.UTF-8",
      "DISPLAY=:0", "XAUTHORITY=/run/user/1000/xauth", "GDK_BACKEND=wayland", "WAYLAND_DISPLAY=wayland-0",
      "XDG_RUNTIME_DIR=/run/user/1000", "XDG_DATA_HOME=/home/u/.local/share", "XDG_CONFIG_HOME=/home/u/.config",
      "XDG_CACHE_HOME=/home/u/.cache", "XDG_SESSION_TYPE=wayland", "VELTO_X=1", "not a variable",
      "XDG_SESSION_TYPE_X=y", "LC_MESSAGES=C", "DISPLAY=:1"};
  // The pointers refer to the strings in entries, which therefore must not change before the call.
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  const auto args = relaunch_arguments("0f8fad5b-d9cb-469f-a165-70867728950e", env.data());
  // Skips the eleven fixed options in front and the "--" and program at the end.
  const std::vector<std::string> setenv(args.begin() + 11, args.end() - 2);
  // LC_ALL and LC_CTYPE pass but LC_MESSAGES does not, and a repeated DISPLAY is passed twice, in
  // its order.
  EXPECT_EQ(setenv, (std::vector<std::string>{
                        "--setenv=XDG_CURRENT_DESKTOP=GNOME", "--setenv=LANG=tr_TR.UTF-8", "--setenv=LANGUAGE=tr",
                        "--setenv=DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "--setenv=LC_ALL=C",
                        "--setenv=LC_CTYPE=C.UTF-8", "--setenv=DISPLAY=:0", "--setenv=XAUTHORITY=/run/user/1000/xauth",
                        "--setenv=GDK_BACKEND=wayland", "--setenv=WAYLAND_DISPLAY=wayland-0",
                        "--setenv=XDG_RUNTIME_DIR=/run/user/1000", "--setenv=XDG_DATA_HOME=/home/u/.local/share",
                        "--setenv=XDG_CONFIG_HOME=/home/u/.config", "--setenv=XDG_CACHE_HOME=/home/u/.cache",
                        "--setenv=XDG_SESSION_TYPE=wayland", "--setenv=DISPLAY=:1"}));
  EXPECT_EQ(args[10], "--unit=app-Velto@0f8fad5b-d9cb-469f-a165-70867728950e.service");
  EXPECT_EQ(args[args.size() - 2], "--");
}

TEST(UpdateChildStart, APidfdThatIsDescriptorZeroReachesTheChild) {
  velto::testing::TempDir dir;
  const fs::path out = dir / "fd0";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(0);
    // The lowest free number is used, so the pidfd becomes descriptor 0. Pidfds are created
    // close-on-exec, and dup2 of 0 onto 0 changes nothing, so a start relying on dup2 alone would
    // leave the child without its input.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (fd != 0) ::_exit(3);
    ChildSpec child;
    child.program = "/bin/sh";
    child.args = {"-c", "readlink /proc/$$/fd/0 > '" + out.string() + "'"};
    child.in = fd;
    const pid_t c = start_child(child);
    ::_exit(c > 0 && wait_child(c) == 0 ? 0 : 4);
  }
  ASSERT_EQ(wait_bounded(pid), 0);
  EXPECT_EQ(velto::testing::read_file(out), "anon_inode:[pidfd]\n");
}

TEST(UpdateParentWait, StandardInputMustBeAPidfd) {
  // Run in children: the wait reads this process's standard input.
  auto wait_with_stdin = [](int fd) {
    // The exit status carries the result back: 0 for an exited parent, 21 for update_busy, 22 for
    // any other error.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fd, 0);
      auto r = wait_for_parent_exit(std::chrono::milliseconds(300));
      ::_exit(r ? 0 : r.error() == "update_busy" ? 21 : 22);
    }
    return wait_bounded(pid);
  };
  LiveProcess alive;
  const int live = alive.pidfd();
  const int reaped = reaped_pidfd();
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  const int zombie_fd = static_cast<int>(::syscall(SYS_pidfd_open, zombie, 0));
  // WNOWAIT waits for the exit but leaves the process a zombie, so the next check sees a parent
  // that has ended and not been reaped. It is reaped only after the checks.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);  // exited, not reaped
  const int null = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(wait_with_stdin(reaped), 0);
  EXPECT_EQ(wait_with_stdin(zombie_fd), 0);
  EXPECT_EQ(wait_with_stdin(live), 21);
  EXPECT_EQ(wait_with_stdin(null), 22);
  ::waitpid(zombie, nullptr, 0);
  for (int fd : {live, reaped, zombie_fd, null}) ::close(fd);
}

}  // namespace
}  // namespace velto::updater
