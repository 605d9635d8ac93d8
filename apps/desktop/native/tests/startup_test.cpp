// test-env: bus
// Start-up requests and the single-instance hand-off on a private session bus: the
// built executable as the second instance, a stand-in primary in a child process, and
// our own hand-off thread as the primary.
#include "session_log/lifecycle.h"
#include "shell_send/handoff.h"
#include "startup.h"
#include "updater/preconditions.h"
#include "updater/release_version.h"
#include "updater/system_paths.h"
#include "velto/test-support/xvfb_server.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace velto::app {
namespace {

const char* kVelto = VELTO_BINARY_DIR "/apps/desktop/native/velto";

// ---- rules without the bus ----------------------------------------------------------

TEST(TextLocale, EveryLaterSetlocaleFromTheEnvironmentLandsOnUtf8) {
  struct Case {
    std::optional<std::string> all, ctype, lang;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt}, {"C", std::nullopt, "C.UTF-8"}, {std::nullopt, "POSIX", std::nullopt},
      {std::nullopt, std::nullopt, "C"},          {std::nullopt, std::nullopt, "C.UTF-8"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv all("LC_ALL", c.all), ctype("LC_CTYPE", c.ctype), lang("LANG", c.lang);
    settle_text_locale_environment();
    // What text entry does before decoding each text.
    ASSERT_NE(std::setlocale(LC_CTYPE, ""), nullptr);
    EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8") << c.all.value_or("-") << " " << c.ctype.value_or("-");
  }
  std::setlocale(LC_CTYPE, "C");
}

// The roles (the root installer and the children it starts among them) see the locale
// environment the process was given; only the desktop application gets the UTF-8 one.
TEST(ProcessEntry, OnlyTheDesktopApplicationSettlesTheTextLocale) {
  testing::ScopedEnv all("LC_ALL", "C"), ctype("LC_CTYPE", std::nullopt);
  auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : "-"); };
  std::string seen_by_role;
  auto role = [&](const std::vector<std::string>& args) -> std::optional<int> {
    seen_by_role = env("LC_ALL");
    if (args.size() > 1) return 3;
    return std::nullopt;
  };
  int desktop_runs = 0;
  auto desktop = [&] {
    ++desktop_runs;
    return 0;
  };
  EXPECT_EQ(run_process({"velto", "--install-verified-update"}, role, desktop), 3);
  EXPECT_EQ(seen_by_role, "C");
  EXPECT_EQ(env("LC_ALL"), "C");
  EXPECT_EQ(desktop_runs, 0);

  std::string seen_by_desktop;
  EXPECT_EQ(run_process({"velto"}, role, [&] {
              seen_by_desktop = env("LC_ALL");
              return 5;
            }),
            5);
  EXPECT_EQ(seen_by_role, "C");
  EXPECT_EQ(seen_by_desktop, "C.UTF-8");
  std::setlocale(LC_CTYPE, "C");
}

TEST(ReleaseVersion, Forms) {
  EXPECT_EQ(*updater::parse_release_version("0.1.165"), (updater::ReleaseVersion{0, 1, 165}));
  EXPECT_EQ(*updater::parse_release_version("65535.0.10"), (updater::ReleaseVersion{65535, 0, 10}));
  for (const char* bad : {"", "0.1", "0.1.2.3", "01.1.1", "0.1.65536", "0.1.a", "0..1", "0.1.1 ", "+1.0.0",
                          "0.1.123456", ".1.1"}) {
    EXPECT_FALSE(updater::parse_release_version(bad)) << bad;
  }
}

TEST(IdleUpdateExit, VersionsThatAreAsked) {
  struct Case {
    const char* running;
    bool asked;
  };
  const Case cases[] = {{"0.1.73", false}, {"0.1.74", true},  {"0.1.164", true}, {"0.1.165", false},
                        {"0.2.0", false},  {"0.1.074", false}, {"1.0", false}};
  for (const auto& c : cases) EXPECT_EQ(idle_update_exit_wanted(c.running, "0.1.165"), c.asked) << c.running;
}

TEST(IdleUpdateExit, OnlyAPlainStartOfAPackagedProgramAsks) {
  int requests = 0;
  bool installed = true;
  std::string version = "0.1.74";
  StartupHooks hooks{[] { return std::optional<std::uint32_t>(4242); },
                     [&](std::uint32_t pid) {
                       EXPECT_EQ(pid, 4242u);
                       return std::optional<std::string>(version);
                     },
                     [&] { return installed ? Status() : Status(fail("update_installed_required")); },
                     [&] {
                       ++requests;
                       return Status(fail("update_busy"));  // the outcome does not matter
                     }};
  EXPECT_TRUE(request_exit_of_older_instance({"velto"}, hooks));
  EXPECT_FALSE(request_exit_of_older_instance({"velto", "--minimized"}, hooks));
  installed = false;
  EXPECT_FALSE(request_exit_of_older_instance({"velto"}, hooks));
  installed = true;
  version = "0.1.73";
  EXPECT_FALSE(request_exit_of_older_instance({"velto"}, hooks));
  version = VELTO_VERSION;
  EXPECT_FALSE(request_exit_of_older_instance({"velto"}, hooks));
  EXPECT_EQ(requests, 1);
}

TEST(ActivationToken, SourcesAndInsertion) {
  const std::string long_token(4097, 'a');
  const std::string max_token(4096, 'a');
  EXPECT_EQ(pick_activation_token("xdg", "desk"), "xdg");
  EXPECT_EQ(pick_activation_token(long_token.c_str(), "desk"), "desk");
  EXPECT_EQ(pick_activation_token(max_token.c_str(), "desk"), max_token);
  EXPECT_EQ(pick_activation_token("with\ttab", "desk"), "desk");
  EXPECT_EQ(pick_activation_token("", "desk"), "desk");
  EXPECT_EQ(pick_activation_token("\xc2\x85next-line", "desk"), "desk");
  EXPECT_EQ(pick_activation_token("\xff", nullptr), std::nullopt);
  EXPECT_EQ(pick_activation_token(nullptr, "with\x7f"), std::nullopt);
  EXPECT_EQ(pick_activation_token("caf\xc3\xa9", nullptr), "caf\xc3\xa9");

  using Args = std::vector<std::string>;
  EXPECT_EQ(with_token_argument({"velto"}, "t"), (Args{"velto", "--velto-startup-id=t"}));
  EXPECT_EQ(with_token_argument({"velto", "--minimized"}, "t"), (Args{"velto", "--minimized"}));
  EXPECT_EQ(with_token_argument({"velto", "--minimized", "x"}, "t"),
            (Args{"velto", "--velto-startup-id=t", "--minimized", "x"}));
  EXPECT_EQ(with_token_argument({"velto", "--shell-send", "/a"}, std::nullopt), (Args{"velto", "--shell-send", "/a"}));
  EXPECT_EQ(with_token_argument({}, "t"), Args{});
}

TEST(ForwardedCommandLine, TokenSizeAndForms) {
  shell_send::ShellSendState state;
  using Args = std::vector<std::string>;
  auto token = [&]() -> std::optional<std::string> {
    auto slot = state.startup_token.lock();
    if (!(*slot)->has_value()) return std::nullopt;
    return (**slot)->token;
  };
  EXPECT_TRUE(shell_send::handle_forwarded_command_line(state, {"velto", "--velto-startup-id=abc"}, std::nullopt));
  EXPECT_EQ(token(), "abc");
  // an empty token is removed and clears the stored one
  EXPECT_TRUE(shell_send::handle_forwarded_command_line(state, {"velto", "--velto-startup-id=", "--minimized"},
                                                        std::nullopt));
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_TRUE(shell_send::handle_forwarded_command_line(state, {"velto", "--velto-startup-id=x"}, std::nullopt));
  EXPECT_EQ(token(), "x");
  EXPECT_TRUE(shell_send::handle_forwarded_command_line(state, {"velto", "--minimized"}, std::nullopt));
  EXPECT_EQ(token(), std::nullopt);  // a line without a token clears it

  // exactly the limit of argument bytes is handled, one byte more refused
  std::string program = "velto";
  std::string filler(shell_send::kMaxCommandLineBytes - program.size() - std::string("--minimized").size(), 'x');
  Args at_limit = {program + filler, "--minimized"};
  EXPECT_TRUE(shell_send::handle_forwarded_command_line(state, at_limit, std::nullopt));
  at_limit[0] += "x";
  EXPECT_EQ(shell_send::handle_forwarded_command_line(state, at_limit, std::nullopt).error(),
            "shell_send_invalid_selection");

  struct Case {
    Args args;
    const char* error;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {{}, "shell_send_invalid_selection"},
      {{"velto"}, nullptr},
      {{"velto", "--minimized", "x"}, "shell_send_invalid_selection"},
      {{"velto", "--bogus"}, "shell_send_invalid_selection"},
      {{"velto", "--request-idle-update-exit"}, "update_busy"},  // no application attached
  };
  for (const auto& c : cases) {
    auto r = shell_send::handle_forwarded_command_line(state, c.args, std::nullopt);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  state.exiting = true;
  EXPECT_EQ(shell_send::handle_forwarded_command_line(state, {"velto", "--request-idle-update-exit"}, std::nullopt)
                .error(),
            "update_busy");
}

TEST(ForwardedCommandLine, SelectionErrorKinds) {
  EXPECT_EQ(shell_send::selection_error_kind("shell_send_too_many_files"), 2);
  EXPECT_EQ(shell_send::selection_error_kind("file_selection_unsupported"), 3);
  EXPECT_EQ(shell_send::selection_error_kind("file_selection_unavailable"), 4);
  EXPECT_EQ(shell_send::selection_error_kind("file_size_limit"), 5);
  EXPECT_EQ(shell_send::selection_error_kind("shell_send_invalid_selection"), 1);
}

// ---- on the private bus --------------------------------------------------------------

struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run_velto(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                    const char* cwd = nullptr) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(kVelto)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(kVelto, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  RunResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// A primary standing in for a running instance: a fresh process (this test program
// started again, so that no GLib state is inherited across fork) that owns the
// hand-off name with GApplication command-line handling, reports every command line it
// receives as one line of arguments separated by 0x1f, answers `status`, and exits
// after an idle-update exit request that it accepts.
constexpr const char* kStandInVar = "VELTO_TEST_STAND_IN_PRIMARY";

// A stand-in configured with this status never answers in time.
constexpr int kHangStatus = 99;

struct StandInConfig {
  int fd;
  int status;
};

gint stand_in_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
  const auto* config = static_cast<const StandInConfig*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::string line;
  for (gint i = 0; i < argc; ++i) line += std::string(i ? "\x1f" : "") + argv[i];
  // Only an accepted request makes it leave: one that it refuses must find it still
  // running, or the next request races its exit.
  bool leave = config->status == 0 && argc == 2 && std::string(argv[1]) == "--request-idle-update-exit";
  g_strfreev(argv);
  if (argc == 0) return 0;  // its own empty start
  line += "\n";
  (void)!::write(config->fd, line.data(), line.size());
  if (config->status == kHangStatus) std::this_thread::sleep_for(std::chrono::seconds(40));
  if (leave) g_application_release(app);
  return config->status;
}

// Runs before the test framework when this program was started as the stand-in.
const int stand_in_run = [] {
  const char* spec = std::getenv(kStandInVar);
  if (spec == nullptr) return 0;
  static StandInConfig config{};
  if (std::sscanf(spec, "%d,%d", &config.fd, &config.status) != 2) ::_exit(2);
  GApplication* app = g_application_new(shell_send::kHandoffName, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(stand_in_command_line), &config);
  if (!g_application_register(app, nullptr, nullptr) || g_application_get_is_remote(app)) ::_exit(3);
  g_application_hold(app);
  (void)!::write(config.fd, "ready\n", 6);
  int rc = g_application_run(app, 0, nullptr);
  g_object_unref(app);
  ::_exit(rc);
}();

struct StandInPrimary {
  pid_t pid = -1;
  int reports = -1;

  void start(int status = 0) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      std::string spec = std::to_string(p[1]) + "," + std::to_string(status);
      ::setenv(kStandInVar, spec.c_str(), 1);
      char* argv[] = {const_cast<char*>("stand-in"), nullptr};
      ::execv("/proc/self/exe", argv);
      ::_exit(127);
    }
    ::close(p[1]);
    reports = p[0];
    auto ready = next();
    ASSERT_TRUE(ready);
    ASSERT_EQ(*ready, std::vector<std::string>{"ready"});
  }

  // The next reported command line, or nothing within the limit.
  std::optional<std::vector<std::string>> next(int limit_ms = 20000) {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd pfd{reports, POLLIN, 0};
      if (::poll(&pfd, 1, limit_ms) <= 0) return std::nullopt;
      if (::read(reports, &c, 1) != 1) return std::nullopt;
      if (c == '\n') break;
      line.push_back(c);
    }
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
      auto sep = line.find('\x1f', start);
      args.push_back(line.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    return args;
  }

  // Whether the process still runs (a process that exited is reaped here).
  bool running() {
    if (pid <= 0) return false;
    if (::waitpid(pid, nullptr, WNOHANG) == 0) return true;
    pid = -1;
    return false;
  }

  ~StandInPrimary() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (reports >= 0) ::close(reports);
  }
};

TEST(Handoff, SecondInstanceHandsItsArgumentsWithTheTokenAtPositionOne) {
  StandInPrimary primary;
  primary.start();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> received;  // after the program path
  };
  const std::vector<Case> cases = {
      {{"--minimized", "x"}, {"XDG_ACTIVATION_TOKEN=tok-1"}, {"--velto-startup-id=tok-1", "--minimized", "x"}},
      {{}, {"XDG_ACTIVATION_TOKEN=bad\ttoken", "DESKTOP_STARTUP_ID=desk-2"}, {"--velto-startup-id=desk-2"}},
      {{"--minimized"}, {"XDG_ACTIVATION_TOKEN=tok-3"}, {"--minimized"}},
      {{"--shell-send", "/tmp/a b"}, {}, {"--shell-send", "/tmp/a b"}},
      {{"--help"}, {"DESKTOP_STARTUP_ID=t"}, {"--velto-startup-id=t", "--help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received.empty() ? "" : c.received.back());
    RunResult r = run_velto(c.args, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");  // handed over without a warning
    auto got = primary.next();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->empty());
    EXPECT_EQ((*got)[0], kVelto);
    EXPECT_EQ(std::vector<std::string>(got->begin() + 1, got->end()), c.received);
  }
}

TEST(Handoff, RefusedCommandLineStillExitsZeroWithTheWarning) {
  StandInPrimary primary;
  primary.start(1);
  RunResult r = run_velto({"--bogus"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(R"("level":"WARN","fields":{"message":"shell_send_unavailable"},"target":"velto_desktop")"),
            std::string::npos)
      << r.out;
  // not valid UTF-8: the warning, and nothing reaches the primary
  r = run_velto({"\xff"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("shell_send_unavailable"), std::string::npos);
  ASSERT_TRUE(primary.next());  // the refused --bogus line
  EXPECT_FALSE(primary.next(300));
}

TEST(Handoff, PrimaryThatNeverAnswersEndsTheStartWithTheWarning) {
  StandInPrimary primary;
  primary.start(kHangStatus);
  RunResult r = run_velto({"--minimized"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(R"("level":"WARN","fields":{"message":"shell_send_unavailable"},"target":"velto_desktop")"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(primary.next());  // it did reach the primary
}

TEST(Handoff, OurThreadAsPrimaryTakesLaterCommandLines) {
  auto state = std::make_shared<shell_send::ShellSendState>();
  auto [tx, rx] = make_oneshot<shell_send::HandoffAnswer>();
  std::thread t([tx = std::move(tx), state]() mutable {
    shell_send::handoff_thread(std::move(tx), {"velto", "--velto-startup-id=own"}, state);
  });
  auto answer = rx.wait_for(std::chrono::seconds(15));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok());
  EXPECT_TRUE(answer->value());
  {
    auto slot = state->startup_token.lock();
    ASSERT_TRUE((*slot)->has_value());
    EXPECT_EQ((**slot)->token, "own");
  }
  RunResult r = run_velto({}, {"XDG_ACTIVATION_TOKEN=second-start"});
  EXPECT_EQ(r.status, 0);
  {
    auto slot = state->startup_token.lock();
    ASSERT_TRUE((*slot)->has_value());
    EXPECT_EQ((**slot)->token, "second-start");
  }
  EXPECT_EQ(state->selection_error.load(), 0);
  r = run_velto({"--minimized", "extra"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(state->selection_error.load(), 1);  // refused and recorded
  state->selection_error = 0;
  // a relative selection is resolved against the sender's folder, not ours
  char tmpl[] = "/tmp/velto-send-XXXXXX";
  fs::path sender_dir = ::mkdtemp(tmpl);
  std::ofstream(sender_dir / "picked.txt") << "data";
  r = run_velto({"--shell-send", "picked.txt"}, {}, sender_dir.c_str());
  EXPECT_EQ(r.status, 0);
  {
    auto queue = state->requests.lock();
    ASSERT_EQ((*queue)->size(), 1u);
    EXPECT_EQ((*queue)->front().paths, std::vector<std::string>{(sender_dir / "picked.txt").string()});
  }
  r = run_velto({"--shell-send", "missing.txt"}, {}, sender_dir.c_str());
  EXPECT_EQ(r.status, 0);  // the file manager learns nothing; the kind waits for the page
  EXPECT_EQ(state->selection_error.load(), 4);
  state->selection_error = 0;
  fs::remove_all(sender_dir);
  EXPECT_EQ(shell_send::handoff_owner_pid(), static_cast<std::uint32_t>(::getpid()));
  // a refused idle-update exit answers 1 but is no selection error
  const std::string call =
      "gdbus call --session --dest com.velto.desktop.handoff --object-path /com/velto/desktop/handoff "
      "--method org.gtk.Application.CommandLine /com/velto/desktop/installer "
      "\"[b'velto-desktop', b'--request-idle-update-exit']\" '{}' 2>&1";
  FILE* p = ::popen(call.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::string reply(buf, std::fread(buf, 1, sizeof buf - 1, p));
  ::pclose(p);
  EXPECT_EQ(reply, "(1,)\n");
  state->close();
  t.join();
  EXPECT_EQ(state->selection_error.load(), 0);
}

// Writes an open lifecycle record for `pid` claiming `version`.
void write_lifecycle(std::uint32_t pid, const std::string& version) {
  fs::create_directories(session_log::lifecycle_dir());
  std::ofstream(session_log::lifecycle_dir() / "0d9c7b3e-5a61-4a8e-9f0e-2b7d51c1a001.json")
      << "[1,\"0d9c7b3e-5a61-4a8e-9f0e-2b7d51c1a001\"," << pid << ",\"" << version << "\",5,null,null,null]";
}

class IdleUpdateExitOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-startup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(IdleUpdateExitOnTheBus, RunningVersionDecides) {
  struct Case {
    const char* version;
    bool asked;
  };
  for (const Case& c : {Case{"0.1.73", false}, Case{"0.1.74", true}, Case{"0.1.165", false}}) {
    SCOPED_TRACE(c.version);
    StandInPrimary primary;
    primary.start();
    write_lifecycle(static_cast<std::uint32_t>(primary.pid), c.version);
    StartupHooks hooks = default_startup_hooks();
    hooks.check_installed_package = [] { return Status(); };  // as if run from the package
    Status outcome;
    hooks.request_idle_update_exit = [&] {
      outcome = shell_send::request_idle_update_exit();
      return outcome;
    };
    EXPECT_EQ(request_exit_of_older_instance({"velto"}, hooks), c.asked);
    if (c.asked) {
      auto got = primary.next();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (std::vector<std::string>{"velto-desktop", "--request-idle-update-exit"}));
      EXPECT_TRUE(outcome) << outcome.error();  // it left
      EXPECT_FALSE(primary.running());
    } else {
      EXPECT_TRUE(primary.running());
    }
  }
}

TEST_F(IdleUpdateExitOnTheBus, RequesterCases) {
  // nobody owns the name: nothing to wait for
  EXPECT_TRUE(shell_send::request_idle_update_exit());
  StandInPrimary primary;
  primary.start(1);
  write_lifecycle(static_cast<std::uint32_t>(primary.pid), "0.1.100");
  auto refused = shell_send::request_idle_update_exit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "update_busy");
  write_lifecycle(static_cast<std::uint32_t>(primary.pid), "0.1.60");
  EXPECT_EQ(shell_send::request_idle_update_exit().error(), "update_restart_legacy");
  EXPECT_EQ(updater::check_restart_supported(static_cast<std::uint32_t>(primary.pid)).error(),
            "update_restart_legacy");
  write_lifecycle(static_cast<std::uint32_t>(primary.pid), "0.1.74");
  EXPECT_TRUE(updater::check_restart_supported(static_cast<std::uint32_t>(primary.pid)));
}

TEST(Handoff, WithoutAnySessionBusTheStartIsThePrimary) {
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velto-bus", 1);
    auto state = std::make_shared<shell_send::ShellSendState>();
    auto [tx, rx] = make_oneshot<shell_send::HandoffAnswer>();
    std::thread t([tx = std::move(tx), state]() mutable {
      shell_send::handoff_thread(std::move(tx), {"velto"}, state);
    });
    auto answer = rx.wait_for(std::chrono::seconds(15));
    t.join();
    ::_exit(answer && answer->ok() && answer->value() ? 0 : 1);
  }
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST(InstalledPackage, OnlyThePackagedProgramOwnedByThePackage) {
  char tmpl[] = "/tmp/velto-pkg-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path program = dir / "velto-desktop";
  std::ofstream(program) << "x";
  fs::path other = dir / "copy";
  std::ofstream(other) << "x";
  auto query = [&](const std::string& output, int status) {
    fs::path q = dir / "dpkg-query";
    std::ofstream(q, std::ios::trunc) << "#!/bin/sh\nprintf '" << output << "'\nexit " << status << "\n";
    fs::permissions(q, fs::perms::owner_all);
    return q.string();
  };
  EXPECT_TRUE(updater::check_installed_package_at(program, program, query("velto: /usr/bin/velto-desktop\\n", 0)));
  EXPECT_TRUE(updater::check_installed_package_at(program, program, query("x\\nvelto: /usr/bin/velto-desktop", 0)));
  EXPECT_FALSE(updater::check_installed_package_at(other, program, query("velto: /usr/bin/velto-desktop\\n", 0)));
  EXPECT_FALSE(updater::check_installed_package_at(program, program, query("velto-extra: /usr/bin/x\\n", 0)));
  EXPECT_FALSE(updater::check_installed_package_at(program, program, query("velto: /usr/bin/velto-desktop\\n", 1)));
  EXPECT_FALSE(updater::check_installed_package_at(program, program, (dir / "missing").string()));
  {
    // A query whose end cannot be waited for (children reaped by the system when
    // SIGCHLD is ignored) is a failed query, however it ended.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
    const bool passed = static_cast<bool>(
        updater::check_installed_package_at(program, program, query("velto: /usr/bin/velto-desktop\\n", 0)));
    ::sigaction(SIGCHLD, &before, nullptr);
    EXPECT_FALSE(passed);
  }
  EXPECT_EQ(updater::check_installed_package().error(), "update_installed_required");  // a build tree is no package
#ifdef VELTO_TEST_SEAMS
  {
    // The packaged program and the package query are the updater's table's.
    std::ofstream(dir / "paths") << "packaged_program=" << fs::canonical("/proc/self/exe").string()
                                 << "\ndpkg_query=" << query("velto: /usr/bin/velto-desktop\\n", 0) << "\n";
    velto::testing::ScopedEnv seam("VELTO_TEST_PATHS", (dir / "paths").string());
    updater::reload_system_paths();
    EXPECT_TRUE(updater::check_installed_package());
    query("velto-extra: /usr/bin/velto-desktop\\n", 0);
    EXPECT_EQ(updater::check_installed_package().error(), "update_installed_required");
  }
  updater::reload_system_paths();
#endif
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velto::app
