// The command-line roles, run as the built executable, and their dispatch with the
// role bodies replaced.
#include "process_role.h"
#include "removal_prompt.h"
#include "wallpaper_guard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::app {
namespace {

const char* kVelto = VELTO_BINARY_DIR "/apps/desktop/native/velto";

// A copy of the executable in a folder every user can enter, for the cases that run it
// as another user: the checkout itself may lie below a folder only root can enter
// (root's home, any 0700 folder). Made on first use, removed when the program ends.
const std::string& reachable_velto() {
  struct Copy {
    std::filesystem::path dir;
    std::string exe;
    Copy() {
      char tmpl[] = "/tmp/velto-role-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) return;
      dir = tmpl;
      std::error_code ec;
      std::filesystem::copy_file(kVelto, dir / "velto", ec);
      if (ec || ::chmod(dir.c_str(), 0755) != 0 || ::chmod((dir / "velto").c_str(), 0755) != 0) return;
      exe = (dir / "velto").string();
    }
    ~Copy() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static Copy copy;
  return copy.exe;
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs the executable with `args` after the program path and exactly `env` as its
// environment. Standard input is /dev/null unless `keep_stdin_open`, in which case it
// is a pipe nobody writes to.
RunResult run_velto(const std::vector<std::string>& args, const std::vector<std::string>& env, bool keep_stdin_open = false,
              uid_t as_uid = 0) {
  const std::string exe = as_uid != 0 ? reachable_velto() : std::string(kVelto);
  EXPECT_FALSE(exe.empty()) << "no reachable copy of the executable";
  int out[2], err[2], in[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (keep_stdin_open) {
      ::dup2(in[0], 0);
    } else {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (as_uid != 0 && ::setuid(as_uid) != 0) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  RunResult r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(out[0]);
  ::close(err[0]);
  ::close(in[1]);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

TEST(ExecutableRoles, EveryRoleEndsWithItsStatusAndWritesNoProcessLog) {
  const std::vector<std::string> base_env = {"PATH=/usr/bin:/bin", "SPDLOG_LEVEL=trace"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    int status;
    std::string err;  // expected standard error, when checked
    bool stdin_open = false;
    uid_t uid = 0;
  };
  const std::vector<Case> cases = {
      // capture worker: it refuses to run as root; a wrong count never starts it
      {{"--wayland-capture-worker"}, {}, 1, ""},
      {{"--wayland-capture-worker", "extra"}, {}, 2, ""},
      {{"--install-verified-update", "anything"}, {}, 1, ""},
      {{"--prepare-for-install"}, {}, 22, ""},
      {{"--restart-after-install"}, {}, 22, ""},
      {{"--finish-approved-update", "/tmp/velto.deb"}, {}, 22, ""},
      // without its package path the finisher flag matches nothing and the tests go on
      {{"--finish-approved-update", "a", "--shell-menu-register"}, {}, 36, ""},
      {{"--remove-local-data"}, {}, 1, "local_data_package_context_required\n"},
      {{"--remove-local-data"}, {"VELTO_PACKAGE_REMOVE=yes"}, 1, "local_data_package_context_required\n"},
      {{"--remove-local-data", "more"}, {"VELTO_PACKAGE_REMOVE=1"}, 1, "local_data_package_context_required\n"},
      {{"--remove-local-data"}, {"VELTO_PACKAGE_REMOVE=1"}, 1, "local_data_package_context_required\n", false, 65534},
      {{"--remove-local-data"}, {"VELTO_PACKAGE_REMOVE=1", "DEBIAN_FRONTEND=noninteractive"}, 0, ""},
      // nobody to ask: no display, standard input not a terminal
      {{"--remove-local-data"}, {"VELTO_PACKAGE_REMOVE=1"}, 0, ""},
      {{"--lifecycle-observer="}, {}, 0, ""},
      {{"--minimized", "--lifecycle-observer=abc"}, {}, 0, ""},
      {{"--minimized", "--shell-menu-register"}, {}, 36, ""},
      {{"--shell-menu-unregister-all"}, {}, 36, ""},
      {{"\xff\xfe", "--shell-menu-register"}, {}, 36, ""},
      // the capture-worker flag counts at position 1 only
      {{"x", "--wayland-capture-worker", "--shell-menu-register"}, {}, 36, ""},
      {{"--wallpaper-guard"}, {}, 0, ""},
      {{"--wallpaper-guard"}, {}, 0, "", true},
      {{"--minimized", "--wallpaper-guard"}, {}, 0, "", true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto env = base_env;
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    RunResult r = run_velto(c.args, env, c.stdin_open, c.uid);
    EXPECT_EQ(r.status, c.status);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out.find("\"timestamp\""), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("\"timestamp\""), std::string::npos) << r.err;
  }
}

TEST(RoleDispatch, FinisherOutcomesMapToTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    Status outcome;
    int status;
    bool finish, prepare;
  };
  const std::vector<Case> cases = {
      {{"velto", "--prepare-for-install"}, Status(), 0, false, true},
      {{"velto", "--finish-approved-update", "/tmp/p.deb"}, Status(fail("update_restart_legacy")), 20, true, false},
      {{"velto", "--restart-after-install"}, Status(fail("update_busy")), 21, false, false},
      {{"velto", "--restart-after-install"}, Status(fail("update_busy_")), 22, false, false},
      {{"velto", "--prepare-for-install"}, Status(fail("update_invalid")), 22, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> seen;
    bool seen_finish = !c.finish, seen_prepare = !c.prepare;
    RoleHooks hooks = default_role_hooks();
    hooks.finish_approved_update = [&](const std::vector<std::string>& args, bool finish, bool prepare) {
      seen = args;
      seen_finish = finish;
      seen_prepare = prepare;
      return c.outcome;
    };
    EXPECT_EQ(run_command_line_role(c.args, hooks), c.status);
    EXPECT_EQ(seen, c.args);
    EXPECT_EQ(seen_finish, c.finish);
    EXPECT_EQ(seen_prepare, c.prepare);
  }
}

TEST(RoleDispatch, CaptureWorkerAndInstallerOutcomes) {
  int worker_runs = 0;
  std::vector<std::string> installer_args;
  RoleHooks hooks = default_role_hooks();
  Status worker_outcome;
  Status installer_outcome;
  hooks.run_wayland_capture_worker = [&] {
    ++worker_runs;
    return worker_outcome;
  };
  hooks.install_verified_update = [&](const std::vector<std::string>& args) {
    installer_args = args;
    return installer_outcome;
  };
  EXPECT_EQ(run_command_line_role({"velto", "--wayland-capture-worker"}, hooks), 0);
  worker_outcome = fail("capture_failed");
  EXPECT_EQ(run_command_line_role({"velto", "--wayland-capture-worker"}, hooks), 1);
  EXPECT_EQ(run_command_line_role({"velto", "--wayland-capture-worker", "x"}, hooks), 2);
  EXPECT_EQ(worker_runs, 2);

  const std::vector<std::string> install = {"velto", "--install-verified-update", "/tmp/a", "b"};
  EXPECT_EQ(run_command_line_role(install, hooks), 0);
  EXPECT_EQ(installer_args, install);
  installer_outcome = fail("update_invalid");
  EXPECT_EQ(run_command_line_role(install, hooks), 1);
}

TEST(RoleDispatch, CommandLinesWithoutARoleAreTheDesktopApplication) {
  const std::vector<std::vector<std::string>> lines = {
      {"velto"}, {"velto", "--minimized"}, {"velto", "--finish-approved-update"},
      {"velto", "--lifecycle-observer"}, {"velto", "--host-only", "\xc3\x28"}, {}};
  for (const auto& l : lines) EXPECT_EQ(run_command_line_role(l), std::nullopt);
}

// This test program started again with other arguments answers is_host_only() as its
// exit status, before the test framework runs.
constexpr const char* kReportHostOnly = "VELTO_TEST_REPORT_HOST_ONLY";
const int host_only_report = [] {
  if (std::getenv(kReportHostOnly) != nullptr) ::_exit(is_host_only() ? 10 : 11);
  return 0;
}();

TEST(HostOnly, ExactlyTheFlagAnywhereOnTheCommandLine) {
  struct Case {
    std::vector<std::string> argv;  // the program path first
    bool host_only;
  };
  const std::vector<Case> cases = {
      {{"velto", "--host-only"}, true},
      {{"velto", "--minimized", "\xff", "--host-only"}, true},
      {{"--host-only"}, true},  // the program path counts too
      {{"velto"}, false},
      {{"velto", "--host-only=1"}, false},
      {{"velto", "--HOST-ONLY"}, false},
      {{"velto", " --host-only"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::setenv(kReportHostOnly, "1", 1);
      ::execv("/proc/self/exe", argv.data());
      ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), c.host_only ? 10 : 11);
  }
}

TEST(RemovalAnswer, OnlyTheOneLetterConfirms) {
  struct Case {
    const char* answer;
    char letter;
    bool confirms;
  };
  const Case cases[] = {{"y", 'y', true},   {" Y ", 'y', true}, {"\tY\r", 'y', true}, {"yes", 'y', false},
                        {"n", 'y', false},  {"", 'y', false},   {"e", 'e', true},     {"E", 'e', true},
                        {"y", 'e', false},  {"yy", 'y', false}, {"ye", 'e', false}};
  for (const auto& c : cases) EXPECT_EQ(removal_answer_confirms(c.answer, c.letter), c.confirms) << c.answer;
}

TEST(GuardRequests, LineForms) {
  struct Case {
    std::string line;
    bool ok;
    std::optional<bool> visible;
    std::uint64_t lease;
    bool restore;
  };
  const std::vector<Case> cases = {
      {R"({"visible": true, "leaseMs": 500, "restore": false})", true, true, 500, false},
      {R"({"restore": true, "leaseMs": 0})", true, std::nullopt, 0, true},
      {R"({"visible": null, "leaseMs": 0, "restore": true})", true, std::nullopt, 0, true},
      {R"([false, 18446744073709551615, false])", true, false, 18446744073709551615ull, false},
      {R"(  [null, 1, true]  )", true, std::nullopt, 1, true},
      {R"({"visible": true, "leaseMs": 5, "restore": false, "x": 1})", false, {}, 0, false},
      {R"({"leaseMs": 5, "leaseMs": 6, "restore": false})", false, {}, 0, false},
      {R"({"visible": true, "restore": false})", false, {}, 0, false},
      {R"({"visible": 1, "leaseMs": 5, "restore": false})", false, {}, 0, false},
      {R"({"visible": true, "leaseMs": -5, "restore": false})", false, {}, 0, false},
      {R"([true, 5])", false, {}, 0, false},
      {R"([true, 5, false, 1])", false, {}, 0, false},
      {"", false, {}, 0, false},
      {"true", false, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = wallpaper::parse_guard_request(c.line);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->visible, c.visible);
    EXPECT_EQ(r->lease_ms, c.lease);
    EXPECT_EQ(r->restore, c.restore);
  }
}

// What the reader hands over for the bytes on its input.
std::optional<wallpaper::GuardRequest> read_from(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(p[1]);
  auto [tx, rx] = make_oneshot<wallpaper::GuardRequest>();
  wallpaper::read_guard_requests(std::move(tx), p[0]);
  ::close(p[0]);
  auto got = rx.try_receive();
  if (!got) return std::nullopt;
  return *got;
}

TEST(GuardRequests, ReaderLineLimits) {
  const std::string prefix = R"({"leaseMs": 7, "restore": false})";
  // padded with blanks to exactly 256 bytes with the newline: still read
  std::string at_limit = prefix + std::string(255 - prefix.size(), ' ') + "\n";
  ASSERT_EQ(at_limit.size(), 256u);
  auto got = read_from(at_limit);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lease_ms, 7u);
  EXPECT_FALSE(read_from(prefix + std::string(256 - prefix.size(), ' ') + "\n"));
  EXPECT_TRUE(read_from(prefix));  // the last line without its newline
  EXPECT_FALSE(read_from("\n" + prefix + "\n"));  // an empty line stops the reader
  EXPECT_FALSE(read_from(""));
}

}  // namespace
}  // namespace velto::app
