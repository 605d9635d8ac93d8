// test-env: display bus
// The release check through the router behind a real shell, against a TUF repository
// served over HTTPS on 127.0.0.1 with its own CA; the update host, the CA file and the
// trusted root come from the path table's test seam.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "commands.h"
#include "updater/download.h"
#include "support/session_log_support.h"
#include "updater/release_check_command.h"
#include "updater/release_document.h"
#include "updater/release_version.h"
#include "updater/system_paths.h"
#include "updater/update_state.h"

#include "velto/common/runtime.h"
#include "velto/common/uuid.h"
#include "velto/test-support/temp_dir.h"
#include "velto/tuf/client.h"
#include "velto/test-support/xvfb_server.h"
#include "velto/webview-shell/testing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using session_log::testing::TempDataHome;

// libcurl is set up before the test's threads exist, as the program does at its start.
const bool g_curl_ready = [] {
  tuf::global_init();
  return true;
}();

const std::string kSupport = std::string(VELTO_SOURCE_DIR) + "/libs/tuf/tests/support/";

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {digits[md[i] >> 4], digits[md[i] & 15]};
  return out;
}

// A version newer than the running one.
std::string newer_version() {
  auto running = parse_release_version(VELTO_VERSION);
  return std::to_string(running->major + 1) + ".0.0";
}

// The path table reaches the test repository only in a build with the test seams.
#ifdef VELTO_TEST_SEAMS
#define REQUIRE_SEAMS() (void)0
#else
#define REQUIRE_SEAMS() GTEST_SKIP() << "needs a build with VELTO_TEST_SEAMS"
#endif

// The update host: a TUF repository with a release, served over HTTPS; the path table
// points at it until the fixture ends.
class UpdateHost {
 public:
  UpdateHost() {
    fs::create_directories(repo_);
    EXPECT_EQ(tool({"init"}), 0);
    publish_release(newer_version());
    start_server();
    velto::testing::write_file(dir_ / "paths",
                               "update_host=127.0.0.1:" + std::to_string(port_) + "\nca_file=" +
                                   (dir_ / "certs" / "ca.pem").string() + "\nroot_document=" +
                                   (repo_ / "metadata" / "1.root.json").string() + "\n");
    paths_env_.emplace("VELTO_TEST_PATHS", (dir_ / "paths").string());
#ifdef VELTO_TEST_SEAMS
    reload_system_paths();
#endif
  }
  ~UpdateHost() {
    stop_server();
    paths_env_.reset();
#ifdef VELTO_TEST_SEAMS
    reload_system_paths();
#endif
  }

  // Lists release.json of `version` and its three files, and publishes.
  void publish_release(const std::string& version) {
    const auto names = release_file_names(version);
    Json files = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string bytes = names[i] + std::string(100 * (i + 1), static_cast<char>('a' + i));
      velto::testing::write_file(dir_ / names[i], bytes);
      EXPECT_EQ(tool({"add-target", "--name", version + "/" + names[i], "--file", (dir_ / names[i]).string()}), 0);
      files.push_back({{"name", names[i]}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    }
    const Json release = {{"schemaVersion", 1},         {"platform", "linux-x86_64"},
                          {"version", version},          {"sourceCommit", std::string(40, 'a')},
                          {"name", names[0]},            {"size", files[0]["size"]},
                          {"sha256", files[0]["sha256"]}, {"files", files}};
    velto::testing::write_file(dir_ / "release.json", release.dump());
    EXPECT_EQ(tool({"add-target", "--name", "release.json", "--file", (dir_ / "release.json").string(), "--publish"}),
              0);
    package_size_ = files[0]["size"].get<std::uint64_t>();
  }

  // Holds every answer for the timestamp metadata until release() is called.
  void hold() {
    const Json faults = {{"/downloads/tuf/linux/metadata/timestamp.json", {{"hold", (dir_ / "go").string()}}}};
    velto::testing::write_file(dir_ / "faults", faults.dump());
  }
  void release() { velto::testing::write_file(dir_ / "go", ""); }
  bool requested(std::string_view path) const {
    std::ifstream in(dir_ / "requests");
    std::string line;
    while (std::getline(in, line)) {
      if (line == path) return true;
    }
    return false;
  }

  // Changes one byte of the served release.json, keeping its length.
  void tamper_release_document() {
    for (const auto& entry : fs::directory_iterator(repo_ / "targets")) {
      if (!entry.path().filename().string().ends_with(".release.json")) continue;
      std::string bytes = velto::testing::read_file(entry.path());
      bytes[bytes.find("linux-x86_64")] = 'L';
      velto::testing::write_file(entry.path(), bytes);
    }
  }

  void stop_server() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ::waitpid(server_, &status, 0);
      server_ = -1;
    }
  }

  std::uint64_t package_size() const { return package_size_; }
  // Serves the package of the last published release where the download looks for it.
  void serve_package(const std::string& version) {
    const std::string name = release_file_names(version)[0];
    fs::create_directories(dir_ / "www" / "downloads" / version);
    fs::copy_file(dir_ / name, dir_ / "www" / "downloads" / version / name, fs::copy_options::overwrite_existing);
  }

 private:
  // tuf_repo.py <command> --dir <repository> <args...>
  int tool(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"/usr/bin/python3", kSupport + "tuf_repo.py", command.at(0), "--dir",
                                     repo_.string()};
    args.insert(args.end(), command.begin() + 1, command.end());
    return run(args);
  }

  void start_server() {
    server_ = spawn({"/usr/bin/python3", kSupport + "https_server.py", "--root", (dir_ / "www").string(), "--cert-dir",
                     (dir_ / "certs").string(), "--port-file", (dir_ / "port").string(), "--faults",
                     (dir_ / "faults").string(), "--log", (dir_ / "requests").string()});
    ASSERT_GT(server_, 0);
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(dir_ / "port"));
    port_ = std::stoi(velto::testing::read_file(dir_ / "port"));
  }

  velto::testing::TempDir dir_;
  fs::path repo_ = dir_ / "www/downloads/tuf/linux";
  pid_t server_ = -1;
  int port_ = 0;
  std::uint64_t package_size_ = 0;
  std::optional<velto::testing::ScopedEnv> paths_env_;
};

const auto kCheckedAt = std::chrono::steady_clock::time_point(std::chrono::hours(1000));

// The check command on the router behind a real shell, with its state at hand.
struct UpdateApp {
  // The repository is on 127.0.0.1: no proxy of the machine stands between.
  velto::testing::ScopedEnv no_proxy[5] = {{"http_proxy", std::nullopt},
                                           {"https_proxy", std::nullopt},
                                           {"HTTPS_PROXY", std::nullopt},
                                           {"ALL_PROXY", std::nullopt},
                                           {"all_proxy", std::nullopt}};
  UpdateHost host;
  TempDataHome home;
  Runtime rt;
  commands::Router router{rt};
  std::atomic<bool> host_only{false};
  std::shared_ptr<UpdateState> update = std::make_shared<UpdateState>();
  shell::Builder b;

  UpdateApp() {
    update->steady_now = [] { return kCheckedAt; };
    register_release_check_command(router, [this] { return host_only.load(); });
    b.context(shell::testing::fixture_context("com.velto.releasechecktest"));
    b.manage(update);
    b.invoke_handler([this](shell::Invocation& inv) { return router.dispatch(inv); });
  }

  std::optional<UpdateOffer> offer() {
    auto slot = update->offer.lock();
    return slot ? **slot : std::nullopt;
  }
  fs::path store() const { return home.data() / "tuf" / "linux"; }
};

struct Page {
  shell::testing::Driver& d;
  Json check(const std::string& label = "main") {
    return d.invoke(label, "__VELTO__.invoke('check_release_update', {})");
  }
  // The answer's members in the order the page receives them.
  std::string check_text() {
    return d.js("main", "return JSON.stringify(await __VELTO__.invoke('check_release_update', {}));").get<std::string>();
  }
};

Json err(std::string_view code) { return Json{{"err", std::string(code)}}; }

template <class Scenario>
void run_update_app(UpdateApp& app, Scenario scenario) {
  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, shell::testing::Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};
    scenario(p, d);
  });
  EXPECT_EQ(code, 7);
}

TEST(ReleaseCheckCommand, ANewerReleaseLeavesAnOfferAndTheSameReleaseNone) {
  REQUIRE_SEAMS();
  UpdateApp app;
  run_update_app(app, [&](Page& p, shell::testing::Driver&) {
    const std::string text = p.check_text();
    const Json answer = Json::parse(text);
    ASSERT_TRUE(answer.is_object()) << text;
    const std::string id = answer.value("id", "");
    EXPECT_EQ(text, R"({"id":")" + id + R"(","version":")" + newer_version() + R"(","currentVersion":")" +
                        VELTO_VERSION + R"(","size":)" + std::to_string(app.host.package_size()) + "}");
    auto uuid = Uuid::parse(id);
    ASSERT_TRUE(uuid) << id;
    EXPECT_EQ(uuid->version(), 4);
    EXPECT_EQ(uuid->to_string(), id);

    auto offer = app.offer();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->id, id);
    EXPECT_EQ(offer->release.version, newer_version());
    EXPECT_EQ(offer->release.size, app.host.package_size());
    EXPECT_EQ(offer->expiry, kCheckedAt + 900s);
    EXPECT_EQ(velto::testing::mode_of(app.store()), 0700u);
    EXPECT_FALSE(app.update->checking.load());

    // Each check makes a new offer; a store loosened in between is restricted again.
    fs::permissions(app.store(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    Json again = p.check();
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_NE(again["ok"]["id"], id);
    EXPECT_EQ(app.offer()->id, again["ok"]["id"]);
    EXPECT_EQ(velto::testing::mode_of(app.store()), 0700u);

    // The repository now names the running version: no offer, and the old one is gone.
    app.host.publish_release(VELTO_VERSION);
    EXPECT_EQ(p.check(), (Json{{"ok", nullptr}}));
    EXPECT_FALSE(app.offer());
    EXPECT_FALSE(app.update->checking.load());
  });
}

TEST(ReleaseCheckCommand, OneCheckAtATimeOnlyFromMainOfAFullProcess) {
  REQUIRE_SEAMS();
  UpdateApp app;
  run_update_app(app, [&](Page& p, shell::testing::Driver& d) {
    app.host.hold();
    d.js("main", "window.first = __VELTO__.invoke('check_release_update', {}).then(ok => ({ok}), err => ({err}));"
                 " return true;");
    for (int i = 0; i < 1500 && !app.host.requested("/downloads/tuf/linux/metadata/timestamp.json"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(app.host.requested("/downloads/tuf/linux/metadata/timestamp.json"));
    EXPECT_TRUE(app.update->checking.load());
    EXPECT_EQ(p.check(), err("update_busy"));
    app.host.release();
    Json first = d.js("main", "return await window.first;");
    ASSERT_TRUE(first.contains("ok") && first["ok"].is_object()) << first.dump();
    EXPECT_EQ(first["ok"]["version"], newer_version());
    EXPECT_EQ(app.offer()->id, first["ok"]["id"]);
    EXPECT_FALSE(app.update->checking.load());

    // An installation in progress, another window, a host helper: refused, and the offer
    // stays as it was.
    app.update->installing = true;
    EXPECT_EQ(p.check(), err("update_busy"));
    app.update->installing = false;
    EXPECT_EQ(p.check("startup"), err("update_permission_denied"));
    app.host_only = true;
    EXPECT_EQ(p.check(), err("update_permission_denied"));
    app.host_only = false;
    EXPECT_EQ(app.offer()->id, first["ok"]["id"]);
    EXPECT_FALSE(app.update->checking.load());

    // A check that ends by a throw still lowers the flag; the next one runs.
    app.update->steady_now = []() -> std::chrono::steady_clock::time_point { throw std::runtime_error("clock"); };
    EXPECT_TRUE(p.check().contains("err"));
    EXPECT_FALSE(app.update->checking.load());
    EXPECT_FALSE(app.offer());
    app.update->steady_now = [] { return kCheckedAt; };
    ASSERT_TRUE(p.check()["ok"].is_object());

    // A poisoned offer slot.
    app.update->offer.poison_for_test();
    EXPECT_EQ(p.check(), err("update_unavailable"));
    EXPECT_FALSE(app.update->checking.load());
  });
}

TEST(ReleaseCheckCommand, AReleaseThatCannotBeBelievedIsInvalidAndLeavesNoOffer) {
  REQUIRE_SEAMS();
  UpdateApp app;
  run_update_app(app, [&](Page& p, shell::testing::Driver&) {
    auto offered_then = [&](const char* what, auto&& spoil, auto&& mend) {
      SCOPED_TRACE(what);
      Json ok = p.check();
      ASSERT_TRUE(ok.contains("ok") && ok["ok"].is_object()) << ok.dump();
      ASSERT_TRUE(app.offer());
      spoil();
      EXPECT_EQ(p.check(), err("update_invalid"));
      EXPECT_FALSE(app.offer());
      EXPECT_FALSE(app.update->checking.load());
      mend();
    };

    // The data directory reached through a symbolic link.
    const fs::path linked = app.home.root().parent_path() / (app.home.root().filename().string() + "-link");
    fs::create_directory_symlink(app.home.root(), linked);
    std::optional<velto::testing::ScopedEnv> through_link;
    offered_then("a linked store path", [&] { through_link.emplace("XDG_DATA_HOME", linked.string()); },
                 [&] { through_link.reset(); });
    fs::remove(linked);

    // A release document whose bytes differ from what the targets metadata signs.
    offered_then("a tampered release.json", [&] { app.host.tamper_release_document(); },
                 [&] { app.host.publish_release(newer_version()); });

    // No repository at all.
    offered_then("a stopped server", [&] { app.host.stop_server(); }, [] {});
  });
}

// A build whose update host has a private CA: the check and the download both trust it,
// while nothing in the environment names that CA.
TEST(ReleaseCheckCommand, APrivateCaServesTheCheckAndTheDownload) {
  REQUIRE_SEAMS();
  velto::testing::ScopedEnv no_ca[3] = {
      {"CURL_CA_BUNDLE", std::nullopt}, {"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
  UpdateApp app;
  app.host.serve_package(newer_version());
  run_update_app(app, [&](Page& p, shell::testing::Driver&) {
    Json checked = p.check();
    ASSERT_TRUE(checked.contains("ok") && checked["ok"].is_object()) << checked.dump();
    auto offer = app.offer();
    ASSERT_TRUE(offer);
    velto::testing::TempDir out;
    const fs::path file = out / offer->release.name;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto fetched = fetch_package(package_url(offer->release), offer->release.size, fd);
    EXPECT_TRUE(fetched) << fetched.error();
    auto verified = verify_package(fd, offer->release);
    EXPECT_TRUE(verified) << verified.error();
    ::close(fd);
  });
}

}  // namespace
}  // namespace velto::updater
