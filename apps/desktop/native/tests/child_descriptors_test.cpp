// test-program: own
// Every program the application starts (ip, xdg-open, curl, dpkg-query, the CUPS
// tools, the updater's programs) gets its standard streams and nothing else: a
// stand-in on PATH lists the descriptors it was started with while this process holds
// a loopback endpoint and descriptors opened without close-on-exec.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_transfer/received_folder.h"
#include "file_transfer/state.h"
#include "platform_commands.h"
#include "session_log/crash_reports.h"
#include "updater/child_process.h"
#include "updater/preconditions.h"
#include "velto/common/runtime.h"
#include "velto/loopback-http/server.h"
#include "velto/platform/lan_addresses.h"
#include "velto/platform/printing.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The descriptors a stand-in reported, once its report exists (a detached child writes
// it in its own time).
std::optional<std::vector<int>> report_of(const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(file);
  std::vector<int> fds;
  for (int fd; in >> fd;) fds.push_back(fd);
  return fds;
}

TEST(ChildDescriptors, EveryChildHasOnlyTheStandardStreams) {
  testing::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path report = dir / "report";
  fs::create_directories(bin);
  fs::create_directories(report);
  for (const char* name : {"ip", "xdg-open", "curl", "dpkg-query", "lpstat", "probe"}) {
    fs::copy_file(VELTO_TEST_FD_LIST, bin / name);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  testing::ScopedEnv path("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  testing::ScopedEnv folder("VELTO_FD_REPORT", report.string());

  // What a child must not get: a loopback endpoint's sockets, and descriptors that
  // someone opened without close-on-exec.
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto endpoint = loopback_http::Endpoint::bind(runtime.get_executor(), {});
  ASSERT_TRUE(endpoint);
  const int loose_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int loose_file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(loose_socket, 3);
  ASSERT_GE(loose_file, 3);

  (void)platform::lan_ipv4_addresses();
  ASSERT_TRUE(commands::start_detached("xdg-open", "https://example.invalid/"));
  session_log::set_crash_upload_program((bin / "curl").string());
  (void)session_log::upload_crash_report(nlohmann::json{{"id", "x"}});
  session_log::set_crash_upload_program("/usr/bin/curl");
  (void)updater::check_installed_package_at("/proc/self/exe", "/proc/self/exe", (bin / "dpkg-query").string());
  (void)platform::printing::run_cups_tool({"lpstat", {"-a"}}, true);
  updater::ChildSpec probe;
  probe.program = (bin / "probe").string();
  const pid_t pid = updater::start_child(probe);
  ASSERT_GT(pid, 0);
  updater::wait_child(pid);

  for (const char* name : {"ip", "xdg-open", "curl", "dpkg-query", "lpstat", "probe"}) {
    auto fds = report_of(report / name);
    ASSERT_TRUE(fds) << name << " never ran";
    EXPECT_FALSE(fds->empty()) << name;
    for (int fd : *fds) EXPECT_LE(fd, 2) << name << " holds descriptor " << fd;
  }
  ::close(loose_socket);
  ::close(loose_file);
  (*endpoint)->stop();
}

// The same for open_received_folder's xdg-open, which the file manager gets.
TEST(ChildDescriptors, TheFolderOfAReceivedFileOpensWithoutOurDescriptors) {
  testing::TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path report = dir / "report";
  fs::create_directories(bin);
  fs::create_directories(report);
  fs::copy_file(VELTO_TEST_FD_LIST, bin / "xdg-open");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  testing::ScopedEnv folder("VELTO_FD_REPORT", report.string());
  const int loose = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(loose, 3);

  file_transfer::FileTransferState state;
  const fs::path received = fs::canonical(dir.path()) / "received.txt";
  std::ofstream(received) << "x";
  (**state.received_paths.lock()).insert(received);
  auto opened = file_transfer::open_received_folder(state, received.string());
  ASSERT_TRUE(opened) << opened.error();
  auto fds = report_of(report / "xdg-open");
  ASSERT_TRUE(fds);
  for (int fd : *fds) EXPECT_LE(fd, 2) << "xdg-open holds descriptor " << fd;
  ::close(loose);
}

}  // namespace
}  // namespace velto
