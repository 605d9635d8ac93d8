// test-env: display bus
// The download of an accepted update offer with the system's curl against a local HTTPS
// server, its checks against the descriptor, and `install_release_update` through the
// router behind a real shell, up to the hand-off to a stand-in finisher (this very test
// program, started as the packaged program).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "commands.h"
#include "session_log/log_files.h"
#include "support/session_log_support.h"
#include "support/update_server.h"
#include "updater/download.h"
#include "updater/install_commands.h"
#include "updater/update_state.h"

#include "velto/common/runtime.h"
#include "velto/common/uuid.h"
#include "velto/test-support/temp_dir.h"
#include "velto/webview-shell/testing.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

namespace {

// The stand-in finisher: when this program is started as the finisher of a hand-off,
// it writes down what it was given (standard streams, every open descriptor, its
// arguments, its session) and ends before any test runs. Runs before the C++ static
// objects of the program, so that nothing of the test program is open yet.
__attribute__((constructor(101))) void record_as_finisher() {
  const char* record = std::getenv("VELTO_TEST_FINISHER_RECORD");
  if (record == nullptr) return;
  char cmdline[4096];
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, cmdline, sizeof cmdline - 1);
  ::close(fd);
  if (n <= 0) return;
  cmdline[n] = '\0';
  const char* arg1 = cmdline + std::strlen(cmdline) + 1;
  if (arg1 >= cmdline + n || std::strcmp(arg1, "--finish-approved-update") != 0) return;
  const char* arg2 = arg1 + std::strlen(arg1) + 1;

  std::string out;
  for (const char* link : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
    char target[256] = {};
    ssize_t len = ::readlink(link, target, sizeof target - 1);
    out += len > 0 ? std::string(target, static_cast<std::size_t>(len)) : std::string("?");
    out += '\n';
  }
  DIR* dir = ::opendir("/proc/self/fd");
  std::string fds;
  if (dir != nullptr) {
    while (struct dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
      fds += std::string(fds.empty() ? "" : " ") + e->d_name;
    }
    ::closedir(dir);
  }
  out += fds + "\n" + (arg2 < cmdline + n ? arg2 : "") + "\n" + (::getsid(0) == ::getpid() ? "own session" : "shared") +
         "\n";
  const std::string tmp = std::string(record) + ".tmp";
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, out.data(), out.size());
    ::close(fd);
    ::rename(tmp.c_str(), record);
  }
  ::_exit(0);
}

}  // namespace

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::sha256_hex;

constexpr const char* kVersion = "1.2.3";
constexpr const char* kName = "Velto_1.2.3_amd64.deb";
constexpr const char* kUrlPath = "/downloads/1.2.3/Velto_1.2.3_amd64.deb";

std::string self_exe() {
  std::error_code ec;
  return fs::canonical("/proc/self/exe", ec).string();
}

std::string bytes_of(std::size_t n, char c = 'p') { return std::string(n, c); }

// Waits until `file` exists, woken by its folder's events (a file renamed or created
// there); false when it has not appeared within `limit`.
bool wait_for_file(const fs::path& file, std::chrono::seconds limit) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const bool watched = ::inotify_add_watch(fd, file.parent_path().c_str(), IN_MOVED_TO | IN_CREATE) >= 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool found = fs::exists(file);
  while (watched && !found) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
    found = fs::exists(file);
  }
  ::close(fd);
  return found;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Entries of the download area; none after any failure.
std::vector<std::string> area_entries() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(download_area(), ec)) names.push_back(e.path().filename().string());
  return names;
}

// A data home, the HTTPS server, curl behind a wrapper that writes down its
// arguments, a package query that claims this program, and this program as the
// packaged one.
struct DownloadWorld {
  velto::testing::TempDir dir;
  session_log::testing::TempDataHome home;
  testing::UpdateServer server{dir / "server"};
  fs::path curl_args = dir / "curl.args";

  DownloadWorld() {
    // The server's CA reaches curl only as the build's CA file: nothing in this
    // process's environment names it.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "WAYLAND_DISPLAY",
                          "XDG_SESSION_TYPE", "VELTO_TEST_FINISHER_RECORD", "CURL_CA_BUNDLE", "SSL_CERT_FILE",
                          "SSL_CERT_DIR"}) {
      ::unsetenv(v);
    }
    testing::write_script(dir / "curl", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + curl_args.string() +
                                            "'\necho '--end--' >> '" + curl_args.string() +
                                            "'\nexec /usr/bin/curl \"$@\"\n");
    testing::write_script(dir / "dpkg-query", "echo 'velto: /usr/bin/velto-desktop'\n");
    testing::use_system_paths(dir / "paths", {{"curl", (dir / "curl").string()},
                                              {"dpkg_query", (dir / "dpkg-query").string()},
                                              {"packaged_program", self_exe()},
                                              {"update_host", server.host()},
                                              {"ca_file", server.ca_file().string()}});
  }

  // Publishes `body` as the package and answers an offer whose descriptor says `size`
  // and `sha256` (by default those of the body).
  UpdateOffer publish(const std::string& body, std::optional<std::uint64_t> size = {},
                      std::optional<std::string> sha256 = {}) {
    const fs::path file = server.root() / "downloads" / kVersion / kName;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    UpdateOffer offer;
    offer.id = Uuid::random_v4().to_string();
    offer.release = Descriptor{1, "linux-x86_64", kVersion, std::string(40, 'a'), kName, size.value_or(body.size()),
                               sha256.value_or(sha256_hex(body))};
    offer.expiry = std::chrono::steady_clock::now() + std::chrono::seconds(900);
    return offer;
  }

  // The arguments of curl's last run.
  std::vector<std::string> last_curl_args() const {
    auto all = lines_of(curl_args);
    std::vector<std::string> run;
    for (const auto& line : all) {
      if (line == "--end--") {
        if (&line != &all.back()) run.clear();
        continue;
      }
      run.push_back(line);
    }
    return run;
  }
};

std::vector<std::string> expected_curl_args(const std::string& host, const char* time, const std::string& size) {
  return {"--fail", "--silent", "--show-error", "--proto", "=https", "--tlsv1.2", "--connect-timeout", "5",
          "--max-time", time, "--max-filesize", size, "https://" + host + kUrlPath};
}

shell::Context fixture_context() { return shell::testing::fixture_context("com.velto.updatedownloadtest"); }

TEST(UpdateDownload, WhatTheServerSendsDecidesTheOutcome) {
  DownloadWorld world;
  ASSERT_TRUE(world.server.running());
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint64_t> size;  // of the descriptor; the body's when empty
    bool wrong_hash;
    const char* fault;  // JSON of the URL's fault, or nullptr
    const char* code;
    const char* max_time;
  };
  const std::vector<Case> cases = {
      {"16384 bytes, wrong hash", bytes_of(16384), {}, true, nullptr, "update_invalid", "15"},
      {"16385 bytes, short body", bytes_of(16000), 16385, false, nullptr, "update_invalid", "180"},
      {"longer body with its length", bytes_of(20000), 16385, false, nullptr, "update_download_failed", "180"},
      {"endless chunked body", bytes_of(10), 16385, false, R"({"endless": true})", "update_invalid", "180"},
      {"small endless chunked body", bytes_of(10), 100, false, R"({"endless": true})", "update_invalid", "15"},
      {"not found", bytes_of(100), {}, false, R"({"status": 404})", "update_download_failed", "15"},
      {"server error", bytes_of(100), {}, false, R"({"status": 500})", "update_download_failed", "15"},
  };

  shell::Builder b;
  b.context(fixture_context());
  b.manage(std::make_shared<UpdateState>());
  int code = shell::testing::run_app(b, [&](shell::AppHandle app, shell::testing::Driver&) {
    for (const Case& c : cases) {
      world.server.set_faults(c.fault ? Json{{kUrlPath, Json::parse(c.fault)}}.dump() : "{}");
      UpdateOffer offer = world.publish(c.body, c.size);
      if (c.wrong_hash) offer.release.sha256 = sha256_hex(c.body + "x");
      auto outcome = download_update_package(offer, app);
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), c.code) << c.name;
      EXPECT_EQ(world.last_curl_args(),
                expected_curl_args(world.server.host(), c.max_time, std::to_string(offer.release.size)))
          << c.name;
      EXPECT_TRUE(area_entries().empty()) << c.name;
    }
  });
  EXPECT_EQ(code, 7);
}

TEST(UpdateDownload, AFifoPutAtThePackagesNameIsNeverOpened) {
  DownloadWorld world;
  ASSERT_TRUE(world.server.running());
  const fs::path release = world.dir / "release";
  world.server.set_faults(Json{{kUrlPath, {{"hold", release.string()}}}}.dump());
  UpdateOffer offer = world.publish(bytes_of(3000));
  offer.release.sha256 = sha256_hex("other bytes");

  shell::Builder b;
  b.context(fixture_context());
  b.manage(std::make_shared<UpdateState>());
  int code = shell::testing::run_app(b, [&](shell::AppHandle app, shell::testing::Driver&) {
    auto job = std::async(std::launch::async, [&] { return download_update_package(offer, app); });
    for (int i = 0; i < 1000 && world.server.requests_for(kUrlPath) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto entries = area_entries();
    ASSERT_EQ(entries.size(), 1u);
    const fs::path file = download_area() / entries[0] / kName;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    fs::rename(file, world.dir / "moved-away");
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    velto::testing::write_file(release, "");
    if (job.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Unblock a reader stuck in the FIFO before failing.
      int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      FAIL() << "the check opened the FIFO";
    }
    auto outcome = job.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "update_invalid");
    // The bytes went into the file that was created, wherever it now is.
    EXPECT_EQ(velto::testing::read_file(world.dir / "moved-away"), bytes_of(3000));
    EXPECT_TRUE(area_entries().empty());
  });
  EXPECT_EQ(code, 7);
}

TEST(UpdateDownload, TheCopyNeverPassesTheSizeByMoreThanOneByte) {
  DownloadWorld world;
  ASSERT_TRUE(world.server.running());
  world.server.set_faults(Json{{kUrlPath, {{"endless", true}}}}.dump());
  for (std::uint64_t size : {1ull, 16384ull, 1000000ull}) {
    velto::testing::TempDir out;
    int fd = ::open((out / "package").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto fetched = fetch_package("https://" + world.server.host() + kUrlPath, size, fd);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "update_invalid");
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size + 1) << size;
    ::close(fd);
  }
}

TEST(UpdateDownload, TheReadBackCountsAndHashes) {
  velto::testing::TempDir out;
  struct Case {
    const char* name;
    std::string on_disk;
    std::uint64_t size;
    std::string sha256;
    bool ok;
  };
  const std::string body = bytes_of(200000, 'q');
  const std::vector<Case> cases = {
      {"exact", body, body.size(), sha256_hex(body), true},
      {"one byte more", body + "q", body.size(), sha256_hex(body), false},
      {"one byte less", body.substr(1), body.size(), sha256_hex(body), false},
      {"same length, other bytes", bytes_of(200000, 'r'), body.size(), sha256_hex(body), false},
      {"upper-case digest", body, body.size(), [&] {
         std::string h = sha256_hex(body);
         for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return h;
       }(), false},
  };
  for (const Case& c : cases) {
    const fs::path file = out / "p";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.on_disk;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Descriptor d;
    d.size = c.size;
    d.sha256 = c.sha256;
    auto verified = verify_package(fd, d);
    ::close(fd);
    EXPECT_EQ(static_cast<bool>(verified), c.ok) << c.name;
    if (!verified) {
      EXPECT_EQ(verified.error(), "update_invalid") << c.name;
    }
  }
}

// The router's command behind a real shell, with the updater's state and an injected
// clock.
struct InstallApp {
  DownloadWorld world;
  Runtime rt;
  commands::Router router{rt};
  std::atomic<bool> host_only{false};
  std::shared_ptr<UpdateState> update = std::make_shared<UpdateState>();
  std::atomic<long long> clock_offset_s{0};
  shell::Builder b;

  InstallApp() {
    update->steady_now = [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(clock_offset_s.load()); };
    register_install_commands(router, [this] { return host_only.load(); });
    b.context(fixture_context());
    b.manage(update);
    b.invoke_handler([this](shell::Invocation& inv) { return router.dispatch(inv); });
  }

  void offer(const UpdateOffer& o) {
    auto slot = update->offer.lock();
    ASSERT_TRUE(slot);
    **slot = o;
  }
};

std::string install_call(const std::string& offer_id) {
  return "__VELTO__.invoke('install_release_update', " + Json{{"offerId", offer_id}}.dump() + ")";
}
Json err(const char* code) { return Json{{"err", code}}; }

// Starts the command without waiting for it, then waits until the server holds its
// download.
void start_held_install(shell::testing::Driver& d, DownloadWorld& world, const std::string& offer_id, int seen) {
  d.js("main", "window.slow = " + install_call(offer_id) + ".then(v => ({ok: v}), e => ({err: e})); return true;");
  for (int i = 0; i < 1000 && world.server.requests_for(kUrlPath) <= seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(InstallReleaseUpdate, RefusalsBeforeAndAfterTheDownload) {
  InstallApp app;
  ASSERT_TRUE(app.world.server.running());
  const fs::path release = app.world.dir / "release";
  app.world.server.set_faults(Json{{kUrlPath, {{"hold", release.string()}}}}.dump());
  UpdateOffer offer = app.world.publish(bytes_of(5000));
  app.offer(offer);

  int code = shell::testing::run_app(app.b, [&](shell::AppHandle handle, shell::testing::Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    EXPECT_EQ(d.invoke("startup", install_call(offer.id)), err("update_permission_denied"));
    app.host_only = true;
    EXPECT_EQ(d.invoke("main", install_call(offer.id)), err("update_permission_denied"));
    app.host_only = false;
    EXPECT_EQ(d.invoke("main", install_call(Uuid::random_v4().to_string())), err("update_expired"));
    EXPECT_EQ(d.invoke("main", install_call(offer.id.substr(0, 35) + "X")), err("update_expired"));
    app.update->installing = true;
    EXPECT_EQ(d.invoke("main", install_call(offer.id)), err("update_busy"));
    app.update->installing = false;
    app.clock_offset_s = 901;
    EXPECT_EQ(d.invoke("main", install_call(offer.id)), err("update_expired"));
    app.clock_offset_s = 0;
    EXPECT_EQ(app.world.server.requests_for(kUrlPath), 0);

    // A session window opened while the package downloads.
    start_held_install(d, app.world, offer.id, 0);
    ASSERT_EQ(app.world.server.requests_for(kUrlPath), 1);
    EXPECT_TRUE(app.update->installing.load());
    EXPECT_EQ(d.invoke("main", install_call(offer.id)), err("update_busy"));
    shell::WindowConfig remote;
    remote.label = "remote-" + Uuid::random_v4().to_string();
    remote.visible = false;
    auto window = handle.create_window(remote);
    ASSERT_TRUE(window) << window.error();
    velto::testing::write_file(release, "");
    EXPECT_EQ(d.js("main", "return await window.slow;"), err("update_busy"));
    EXPECT_FALSE(app.update->installing.load());
    EXPECT_TRUE(area_entries().empty());
    ASSERT_TRUE(window->destroy());
    // A session window blocks the command before anything is downloaded.
    auto again = handle.create_window(remote);
    ASSERT_TRUE(again);
    EXPECT_EQ(d.invoke("main", install_call(offer.id)), err("update_busy"));
    ASSERT_TRUE(again->destroy());
    fs::remove(release);

    // The offer expires while the package downloads.
    start_held_install(d, app.world, offer.id, 1);
    ASSERT_EQ(app.world.server.requests_for(kUrlPath), 2);
    app.clock_offset_s = 900;
    velto::testing::write_file(release, "");
    EXPECT_EQ(d.js("main", "return await window.slow;"), err("update_expired"));
    EXPECT_TRUE(area_entries().empty());
    app.clock_offset_s = 0;
    fs::remove(release);

    // LAN mode refuses to stop for the update once the package is there.
    std::atomic<int> stop_calls{0};
    app.update->idle.lan_stop_for_update = [&] {
      ++stop_calls;
      return Status(fail("update_busy"));
    };
    start_held_install(d, app.world, offer.id, 2);
    ASSERT_EQ(app.world.server.requests_for(kUrlPath), 3);
    velto::testing::write_file(release, "");
    EXPECT_EQ(d.js("main", "return await window.slow;"), err("update_busy"));
    EXPECT_EQ(stop_calls.load(), 1);
    EXPECT_TRUE(area_entries().empty());
    EXPECT_FALSE(app.update->installing.load());
    app.update->idle.lan_stop_for_update = {};

    // The offer stays in the slot.
    auto slot = app.update->offer.lock();
    ASSERT_TRUE(slot);
    EXPECT_TRUE((*slot)->has_value());
  });
  EXPECT_EQ(code, 7);
}

TEST(InstallReleaseUpdate, SuccessHandsTheApplicationsPidfdToTheFinisherAndExits) {
  InstallApp app;
  ASSERT_TRUE(app.world.server.running());
  // The run's lifecycle folder, as the start of a run leaves it.
  if (!session_log::run_id()) session_log::set_run_id(Uuid::random_v4().to_string());
  fs::create_directories(session_log::logs_dir() / "lifecycle");
  const fs::path record = app.world.dir / "finisher.record";
  ::setenv("VELTO_TEST_FINISHER_RECORD", record.c_str(), 1);
  const std::string body = bytes_of(70000, 'z');
  UpdateOffer offer = app.world.publish(body);
  app.offer(offer);

  std::atomic<int> lan_stops{0};
  app.update->idle.lan_stop_for_update = [&] {
    ++lan_stops;
    return Status();
  };

  // The command answers the page and then asks the application to exit (status 0);
  // the exit request is held until the page has its answer. Only a call that did not
  // succeed ends the run from here (status 7), so a failure ends the test instead of
  // leaving it waiting, and a success leaves the exit to the command alone.
  std::atomic<bool> answered{false};
  Json answer;
  std::thread worker;
  app.b.on_setup([&](shell::AppHandle handle) -> Status {
    worker = std::thread([&, handle] {
      shell::testing::Driver d(handle);
      if (d.wait_for("main", "window.fixture && window.fixture.ready")) answer = d.invoke("main", install_call(offer.id));
      const bool succeeded = answer == Json{{"ok", nullptr}};
      answered = true;
      g_main_context_wakeup(nullptr);
      if (!succeeded) handle.exit(7);
    });
    return {};
  });
  auto built = app.b.build();
  ASSERT_TRUE(built) << built.error();
  int code = built->run([&](const shell::AppHandle&, const shell::RunEvent& e) {
    if (e.kind != shell::RunEvent::exit_requested) return;
    // Events only: the page's answer reaches the worker through this loop, and the
    // worker wakes the loop once it has it.
    while (!answered.load()) g_main_context_iteration(nullptr, TRUE);
  });
  worker.join();
  ::unsetenv("VELTO_TEST_FINISHER_RECORD");

  EXPECT_EQ(answer, (Json{{"ok", nullptr}}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lan_stops.load(), 1);
  EXPECT_FALSE(app.update->installing.load());
  EXPECT_TRUE(fs::exists(session_log::logs_dir() / "lifecycle" / (*session_log::run_id() + ".update")));
  ASSERT_EQ(answer, (Json{{"ok", nullptr}})) << "no finisher was started";

  // The finisher's record, once it has run: its rename into place is the event.
  ASSERT_TRUE(wait_for_file(record, std::chrono::seconds(120))) << "the finisher left no record";
  const auto lines = lines_of(record);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "anon_inode:[pidfd]");
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2], "/dev/null");
  EXPECT_EQ(lines[3], "0 1 2");
  EXPECT_EQ(lines[5], "own session");
  // The package stays for the finisher, in its attempt folder.
  const fs::path package = lines[4];
  EXPECT_EQ(package.filename(), kName);
  EXPECT_EQ(package.parent_path().parent_path(), download_area());
  EXPECT_TRUE(Uuid::parse(package.parent_path().filename().string()));
  EXPECT_EQ(velto::testing::read_file(package), body);
  EXPECT_EQ(velto::testing::mode_of(package) & 0777, 0600u);
  EXPECT_EQ(velto::testing::mode_of(package.parent_path()) & 0777, 0700u);
}

}  // namespace
}  // namespace velto::updater
