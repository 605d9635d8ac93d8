// test-env: display bus
// The reachability probe: the host-name rule, curl's exit statuses and output through a
// stand-in curl, the watchdog, real curl against a TLS server in a private network
// namespace, and the command through the router behind a real shell.

#include "network_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


#include "commands.h"
#include "updater/system_paths.h"
#include "velto/common/runtime.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"
#include "velto/webview-shell/testing.h"

extern char** environ;

namespace velto::commands {

void PrintTo(const ProbeAnswer& a, std::ostream* os) {
  *os << a.status << "/" << (a.http_status ? std::to_string(*a.http_status) : "null");
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

#ifdef VELTO_TEST_SEAMS
#define REQUIRE_SEAMS()
#else
#define REQUIRE_SEAMS() GTEST_SKIP() << "needs a build with VELTO_TEST_SEAMS"
#endif

// Points the updater's path table at `lines` ("key=value" each).
void use_paths(const TempDir& dir, const std::string& lines) {
#ifdef VELTO_TEST_SEAMS
  write_file(dir / "paths", lines);
  ::setenv("VELTO_TEST_PATHS", (dir / "paths").c_str(), 1);
  updater::reload_system_paths();
#else
  (void)dir;
  (void)lines;
#endif
}

// A stand-in for curl: records its arguments (NUL-separated) and its process id, then
// runs `behaviour` as shell commands.
class FakeCurl {
 public:
  explicit FakeCurl(const std::string& behaviour, const std::string& more_paths = "") {
    write_file(dir_ / "curl", "#!/bin/bash\nd=" + dir_.path().string() +
                                  "\nprintf '%s\\0' \"$@\" > \"$d/argv\"\necho $$ > \"$d/pid\"\n" + behaviour + "\n");
    fs::permissions(dir_ / "curl", fs::perms::owner_all);
    use_paths(dir_, "curl=" + (dir_ / "curl").string() + "\n" + more_paths);
  }
  ~FakeCurl() { ::unsetenv("VELTO_TEST_PATHS"); }

  bool ran() const { return fs::exists(dir_ / "argv"); }
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::string all = read_file(dir_ / "argv");
    std::string::size_type start = 0;
    for (auto nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', start)) {
      out.push_back(all.substr(start, nul - start));
      start = nul + 1;
    }
    return out;
  }
  pid_t pid() const { return static_cast<pid_t>(std::stol(read_file(dir_ / "pid"))); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

ProbeAnswer status_only(std::string status) { return ProbeAnswer{std::move(status), std::nullopt}; }

TEST(NetworkProbe, RunsCurlWithItsFixedArgumentsAndReadsTheStatusExactly) {
  REQUIRE_SEAMS();
  struct Case {
    std::string behaviour;
    ProbeAnswer answer;
  } cases[] = {
      {"printf 200", {"reachable", 200}},
      {"printf 204", {"http", 204}},
      {"printf +204", {"http", 204}},
      {"printf 503", {"http", 503}},
      {"printf 100", {"http", 100}},
      {"printf 599", {"http", 599}},
      {"printf 0200", {"reachable", 200}},
      {"printf abc", status_only("unknown")},
      {"printf 600", status_only("unknown")},
      {"printf 099", status_only("unknown")},
      {"printf 65736", status_only("unknown")},
      {"printf ''", status_only("unknown")},
      {"printf +", status_only("unknown")},
      {"printf -- -200", status_only("unknown")},
      {"printf ' 200'", status_only("unknown")},
      {"printf '200\\n'", status_only("unknown")},
      {"printf '\\xff200'", status_only("unknown")},
      // Output does not count unless curl succeeded.
      {"printf 200; exit 6", status_only("dns")},
      {"exit 5", status_only("dns")},
      {"exit 7", status_only("connect")},
      {"exit 56", status_only("connect")},
      {"exit 60", status_only("tls")},
      {"exit 35", status_only("tls")},
      {"exit 28", status_only("timeout")},
      {"printf 200; exit 63", status_only("unknown")},
      {"exit 22", status_only("unknown")},
      {"kill -TERM $$", status_only("unknown")},
      {"printf 200; kill -KILL $$", status_only("unknown")},
  };
  for (const auto& c : cases) {
    FakeCurl curl(c.behaviour);
    EXPECT_EQ(probe_server_reachability("s1.velto.app"), c.answer) << c.behaviour;
  }

  FakeCurl curl("printf 200");
  ASSERT_EQ(probe_server_reachability("s1.velto.app").status, "reachable");
  const std::vector<std::string> expected = {
      "--disable",         "--silent", "--proto",        "=https",    "--tlsv1.2",   "--connect-timeout",
      "3",                 "--max-time", "5",            "--max-filesize", "2048",  "--output",
      "/dev/null",         "--write-out", "%{http_code}", "https://s1.velto.app/health"};
  EXPECT_EQ(curl.argv(), expected);
}

TEST(NetworkProbe, EveryExitStatusOfTheTableHasItsClass) {
  const std::set<int> dns = {5, 6}, connect = {7, 52, 55, 56}, timeout = {28},
                      tls = {35, 51, 58, 59, 60, 64, 66, 77, 80, 82, 83, 90, 91};
  for (int code = 1; code < 256; ++code) {
    const char* expected = dns.count(code)       ? "dns"
                           : connect.count(code) ? "connect"
                           : tls.count(code)     ? "tls"
                           : timeout.count(code) ? "timeout"
                                                 : "unknown";
    EXPECT_EQ(classify_curl_exit(code), expected) << code;
  }
}

TEST(NetworkProbe, HostNamesThatFailTheRuleNeverReachCurl) {
  REQUIRE_SEAMS();
  const std::string l63(63, 'a'), l64(64, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
  const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  struct Case {
    std::string host;
    bool passes;
  } cases[] = {
      {"s1.velto.app", true},
      {"127.0.0.1", true},
      {"a-b.c9", true},
      {"A.B", true},
      {n253, true},
      {n253 + "c", false},
      {l63 + ".app", true},
      {l64 + ".app", false},
      {"localhost", false},
      {"", false},
      {"-a.app", false},
      {"a-.app", false},
      {"a.-app", false},
      {"a_b.app", false},
      {"a..app", false},
      {".a.app", false},
      {"a.app.", false},
      {"127.0.0.1:443", false},
      {"a.app/x", false},
      {"a b.app", false},
      {"\xc3\xa9.app", false},
      {"user@a.app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_probe_host_name(c.host), c.passes) << c.host;
    FakeCurl curl("printf 200");
    const ProbeAnswer answer = probe_server_reachability(c.host);
    EXPECT_EQ(curl.ran(), c.passes) << c.host;
    EXPECT_EQ(answer.status, c.passes ? "reachable" : "unknown") << c.host;
  }
}

TEST(NetworkProbe, AHungCurlIsKilledAndReaped) {
  REQUIRE_SEAMS();
  FakeCurl curl("exec sleep 30");
  EXPECT_EQ(probe_server_reachability("s1.velto.app"), status_only("timeout"));
  // A child left unreaped would still answer as a zombie.
  EXPECT_EQ(::kill(curl.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(NetworkProbe, ADescendantHoldingTheOutputDoesNotHoldTheAnswer) {
  REQUIRE_SEAMS();
  FakeCurl curl("printf 200; sleep 30 & echo $! > \"$d/child\"; exit 0");
  EXPECT_EQ(probe_server_reachability("s1.velto.app"), (ProbeAnswer{"reachable", 200}));
  ::kill(static_cast<pid_t>(std::stol(read_file(curl.dir() / "child"))), SIGKILL);
}

TEST(NetworkProbe, OutputWithoutEndNeitherHoldsTheWatchNorCounts) {
  REQUIRE_SEAMS();
  {
    FakeCurl curl("exec yes 200");
    EXPECT_EQ(probe_server_reachability("s1.velto.app"), status_only("timeout"));
  }
  // More than any status before curl ends, then a descendant writing for ever.
  FakeCurl curl("printf 200; head -c 5000 /dev/zero; yes & echo $! > \"$d/child\"; exit 0");
  EXPECT_EQ(probe_server_reachability("s1.velto.app"), status_only("unknown"));
  ::kill(static_cast<pid_t>(std::stol(read_file(curl.dir() / "child"))), SIGKILL);
}

TEST(NetworkProbe, ACurlThatCannotStartIsUnknown) {
  REQUIRE_SEAMS();
  TempDir dir;
  use_paths(dir, "curl=" + (dir / "absent").string() + "\n");
  EXPECT_EQ(probe_server_reachability("s1.velto.app"), status_only("unknown"));
  write_file(dir / "absent", "not a program");
  EXPECT_EQ(probe_server_reachability("s1.velto.app"), status_only("unknown"));
  ::unsetenv("VELTO_TEST_PATHS");
}

// Real curl ------------------------------------------------------------------------

// Brings `lo` of the calling thread's network namespace up.
bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return ok;
}

// The TUF library's test HTTPS server on 127.0.0.1:443 with "/health" to serve, started
// from the calling thread (so in its namespace). `cert` is "good", "foreign" or
// "expired"; `fault` the answer of "/health" in the server's fault language.
class HealthServer {
 public:
  HealthServer(const fs::path& folder, const std::string& cert, const std::string& fault) {
    const fs::path site = folder / "site";
    fs::create_directories(site);
    write_file(site / "health", "ok\n");
    write_file(folder / "faults", fault.empty() ? "{}" : "{\"/health\": " + fault + "}");
    ready_ = folder / "port";
    fs::remove(ready_);
    std::vector<std::string> all = {"/usr/bin/python3",
                                    std::string(VELTO_SOURCE_DIR) + "/libs/tuf/tests/support/https_server.py",
                                    "--root", site.string(), "--cert-dir", (folder / "certs").string(),
                                    "--port", "443", "--port-file", ready_.string(),
                                    "--faults", (folder / "faults").string(), "--cert", cert};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 2000 && pid_ > 0 && !fs::exists(ready_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~HealthServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return pid_ > 0 && fs::exists(ready_); }

 private:
  fs::path ready_;
  pid_t pid_ = -1;
};

TEST(NetworkProbe, RealCurlAgainstAServerInAPrivateNetwork) {
  ASSERT_EQ(::geteuid(), 0u) << "serves on port 443 of a private network namespace: run as root";
  TempDir dir;
  // Nothing of the machine's proxies stands between curl and the namespace's server.
  testing::ScopedEnv no_proxy[6] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                    {"HTTPS_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt},
                                    {"all_proxy", std::nullopt},   {"no_proxy", std::nullopt}};
  // curl trusts the server's test CA, which also signed the expired certificate; the
  // foreign one comes from a CA nobody trusts.
  testing::ScopedEnv ca("CURL_CA_BUNDLE", (dir / "certs" / "ca.pem").string());
  ::unsetenv("VELTO_TEST_PATHS");
#ifdef VELTO_TEST_SEAMS
  updater::reload_system_paths();
#endif
  ASSERT_EQ(updater::system_paths().curl, "/usr/bin/curl");

  struct Case {
    const char* what;
    bool serve;
    std::string cert, fault, host;
    ProbeAnswer answer;
  } cases[] = {
      {"200", true, "good", "", "127.0.0.1", {"reachable", 200}},
      {"204", true, "good", R"({"status": 204})", "127.0.0.1", {"http", 204}},
      {"503", true, "good", R"({"status": 503})", "127.0.0.1", {"http", 503}},
      {"foreign certificate", true, "foreign", "", "127.0.0.1", status_only("tls")},
      {"expired certificate", true, "expired", "", "127.0.0.1", status_only("tls")},
      {"silent server", true, "good", R"({"hold": ")" + (dir / "never").string() + R"("})", "127.0.0.1",
       status_only("timeout")},
      {"closed port", false, "", "", "127.0.0.1", status_only("connect")},
      {"unresolvable name", false, "", "", "health-probe.invalid", status_only("dns")},
  };
  // The namespace belongs to this thread alone; curl and the servers it starts join it.
  std::thread inside([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(loopback_up());
    for (auto& c : cases) {
      std::optional<HealthServer> server;
      if (c.serve) {
        server.emplace(dir.path(), c.cert, c.fault);
        ASSERT_TRUE(server->ready()) << c.what;
      }
      EXPECT_EQ(probe_server_reachability(c.host), c.answer) << c.what;
    }
  });
  inside.join();
}

// Through the router ----------------------------------------------------------------

struct RouterHarness {
  Runtime rt;
  Router router{rt};
  std::mutex mutex;
  std::function<ProbeAnswer(const std::string&)> body;
  std::vector<std::string> hosts;

  RouterHarness() {
    register_network_probe_commands(router, [this](const std::string& host) {
      std::function<ProbeAnswer(const std::string&)> run;
      {
        std::lock_guard lock(mutex);
        hosts.push_back(host);
        run = body;
      }
      return run(host);
    });
  }
  void set_body(std::function<ProbeAnswer(const std::string&)> b) {
    std::lock_guard lock(mutex);
    body = std::move(b);
  }
  std::vector<std::string> take_hosts() {
    std::lock_guard lock(mutex);
    return std::exchange(hosts, {});
  }

  int run(const std::function<void(Driver&)>& scenario) {
    shell::Builder b;
    b.context(shell::testing::fixture_context("com.velto.networkprobetest"));
    b.invoke_handler([this](shell::Invocation& inv) { return router.dispatch(inv); });
    return shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
      ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
      ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
      scenario(d);
    });
  }
};

Json probe(Driver& d, const std::string& label, const std::string& args) {
  return d.invoke(label, "__VELTO__.invoke('probe_server_network', " + args + ")");
}

bool is_argument_error(const Json& answer) {
  return answer.contains("err") && answer["err"].is_string() &&
         answer["err"].get<std::string>().rfind("invalid args `serverIndex`", 0) == 0;
}

TEST(NetworkProbeCommand, ChecksItsCallerAndIndexThenProbesTheTablesHost) {
  REQUIRE_SEAMS();
  RouterHarness h;
  FakeCurl curl("printf 204", "server_0=zero.velto.test\nserver_1=one.velto.test\nserver_2=two.velto.test\n");
  h.set_body(probe_server_reachability);
  const int code = h.run([&](Driver& d) {
    EXPECT_EQ(probe(d, "startup", "{serverIndex: 0}"), (Json{{"err", "network_main_window_required"}}));
    EXPECT_EQ(probe(d, "main", "{serverIndex: 3}"), (Json{{"err", "invalid_server"}}));
    EXPECT_EQ(probe(d, "main", "{serverIndex: 255}"), (Json{{"err", "invalid_server"}}));
    for (const char* bad : {"{serverIndex: -1}", "{serverIndex: 1.5}", "{serverIndex: 256}", "{serverIndex: '1'}",
                            "{}"}) {
      EXPECT_TRUE(is_argument_error(probe(d, "main", bad))) << bad;
    }
    EXPECT_TRUE(h.take_hosts().empty());
    const Json http{{"ok", {{"status", "http"}, {"httpStatus", 204}}}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(probe(d, "main", "{serverIndex: " + std::to_string(i) + "}"), http);
    EXPECT_EQ(h.take_hosts(), (std::vector<std::string>{"zero.velto.test", "one.velto.test", "two.velto.test"}));
    EXPECT_EQ(curl.argv().back(), "https://two.velto.test/health");

    h.set_body([](const std::string&) { return status_only("dns"); });
    EXPECT_EQ(probe(d, "main", "{serverIndex: 1}"), (Json{{"ok", {{"status", "dns"}, {"httpStatus", nullptr}}}}));
  });
  EXPECT_EQ(code, 7);
}

TEST(NetworkProbeCommand, OneProbeAtATimeAndAFailedJobFreesTheNext) {
  RouterHarness h;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool entered = false, released = false;
  h.set_body([&](const std::string&) {
    std::unique_lock lock(gate_mutex);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return released; });
    return ProbeAnswer{"reachable", 200};
  });
  const Json reachable{{"ok", {{"status", "reachable"}, {"httpStatus", 200}}}};
  const int code = h.run([&](Driver& d) {
    ASSERT_EQ(d.js("main", "window.first = __VELTO__.invoke('probe_server_network', {serverIndex: 0})"
                           ".then(ok => ({ok}), err => ({err})); return true;"),
              true);
    {
      std::unique_lock lock(gate_mutex);
      ASSERT_TRUE(gate_cv.wait_for(lock, 30s, [&] { return entered; }));
    }
    EXPECT_EQ(probe(d, "main", "{serverIndex: 1}"), (Json{{"err", "network_probe_pending"}}));
    {
      std::lock_guard lock(gate_mutex);
      released = true;
    }
    gate_cv.notify_all();
    EXPECT_EQ(d.js("main", "return await window.first;"), reachable);
    EXPECT_EQ(probe(d, "main", "{serverIndex: 2}"), reachable);

    h.set_body([](const std::string&) -> ProbeAnswer { throw std::runtime_error("probe job broke"); });
    EXPECT_EQ(probe(d, "main", "{serverIndex: 0}"), (Json{{"err", "network_probe_failed"}}));
    h.set_body([](const std::string&) { return ProbeAnswer{"reachable", 200}; });
    EXPECT_EQ(probe(d, "main", "{serverIndex: 0}"), reachable);
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::commands
