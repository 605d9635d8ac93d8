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

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

// A self-signed certificate for IP 127.0.0.1, written as PEM (certificate, key).
void make_certificate(const fs::path& cert_path, const fs::path& key_path, long not_before, long not_after) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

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

// The stand-in server, started from the calling thread (so in its namespace).
class StandInServer {
 public:
  StandInServer(const fs::path& folder, std::vector<std::string> args) {
    ready_ = folder / "ready";
    fs::remove(ready_);
    std::vector<std::string> all = {"python3", std::string(VELTO_SOURCE_DIR) +
                                                   "/apps/desktop/native/tests/support/probe_https_server.py",
                                    "--port", "443", "--ready", ready_.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 1000 && pid_ > 0 && !fs::exists(ready_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~StandInServer() {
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
  make_certificate(dir / "good.pem", dir / "good.key", -3600, 86400);
  make_certificate(dir / "expired.pem", dir / "expired.key", -10 * 86400, -86400);
  make_certificate(dir / "foreign.pem", dir / "foreign.key", -3600, 86400);
  // curl trusts the good and the expired certificate, never the foreign one.
  write_file(dir / "bundle.pem", read_file(dir / "good.pem") + read_file(dir / "expired.pem"));
  // Nothing of the machine's proxies stands between curl and the namespace's server.
  testing::ScopedEnv no_proxy[6] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt},
                                    {"HTTPS_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt},
                                    {"all_proxy", std::nullopt},   {"no_proxy", std::nullopt}};
  ::setenv("CURL_CA_BUNDLE", (dir / "bundle.pem").c_str(), 1);
  ::unsetenv("VELTO_TEST_PATHS");
#ifdef VELTO_TEST_SEAMS
  updater::reload_system_paths();
#endif
  ASSERT_EQ(updater::system_paths().curl, "/usr/bin/curl");

  struct Case {
    const char* what;
    std::vector<std::string> server;  // empty: nothing listens
    std::string host;
    ProbeAnswer answer;
  } cases[] = {
      {"200", {"--status", "200", "--cert", "good.pem", "--key", "good.key"}, "127.0.0.1", {"reachable", 200}},
      {"204", {"--status", "204", "--cert", "good.pem", "--key", "good.key"}, "127.0.0.1", {"http", 204}},
      {"503", {"--status", "503", "--cert", "good.pem", "--key", "good.key"}, "127.0.0.1", {"http", 503}},
      {"closed port", {}, "127.0.0.1", status_only("connect")},
      {"foreign certificate", {"--status", "200", "--cert", "foreign.pem", "--key", "foreign.key"}, "127.0.0.1",
       status_only("tls")},
      {"expired certificate", {"--status", "200", "--cert", "expired.pem", "--key", "expired.key"}, "127.0.0.1",
       status_only("tls")},
      {"silent server", {"--silent"}, "127.0.0.1", status_only("timeout")},
      {"unresolvable name", {}, "health-probe.invalid", status_only("dns")},
  };
  // The namespace belongs to this thread alone; curl and the servers it starts join it.
  std::thread inside([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(loopback_up());
    for (auto& c : cases) {
      std::vector<std::string> args = c.server;
      for (auto& a : args) {
        if (a.ends_with(".pem") || a.ends_with(".key")) a = (dir / a).string();
      }
      std::optional<StandInServer> server;
      if (!args.empty()) {
        server.emplace(dir.path(), args);
        ASSERT_TRUE(server->ready()) << c.what;
      }
      EXPECT_EQ(probe_server_reachability(c.host), c.answer) << c.what;
    }
  });
  inside.join();
  ::unsetenv("CURL_CA_BUNDLE");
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
