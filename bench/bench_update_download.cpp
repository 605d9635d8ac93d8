// The update download of a 64 MiB package from a local HTTPS server (the python3 test
// server of the TUF tests, on 127.0.0.1 with its own CA): our steps, curl through a
// pipe with the copy capped at size + 1 and the SHA-256 read-back, against the same
// curl arguments writing straight to a file. Runs alternate, so both see the same
// machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "updater/download.h"
#include "velto/common/encoding.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kPackageBytes = 64ull << 20;
constexpr const char* kUrlPath = "/downloads/1.2.3/Velto_1.2.3_amd64.deb";

std::vector<double> g_ours, g_curl;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The package and the server, made for the run and removed afterwards.
struct World {
  fs::path dir;
  pid_t server = -1;
  unsigned port = 0;
  velto::updater::Descriptor release;

  World() {
    char tmpl[] = "/tmp/velto-bench-update-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const fs::path package = dir / "root" / "downloads" / "1.2.3" / "Velto_1.2.3_amd64.deb";
    fs::create_directories(package.parent_path());
    std::string bytes(kPackageBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(package, std::ios::binary) << bytes;
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    release.version = "1.2.3";
    release.name = "Velto_1.2.3_amd64.deb";
    release.size = kPackageBytes;
    release.sha256 = velto::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));

    const std::string script = VELTO_SOURCE_DIR "/libs/tuf/tests/support/https_server.py";
    const fs::path port_file = dir / "port";
    server = ::fork();
    if (server == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--root", (dir / "root").c_str(), "--cert-dir",
              (dir / "certs").c_str(), "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1500 && port == 0; ++i) {
      std::ifstream in(port_file);
      in >> port;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::setenv("CURL_CA_BUNDLE", (dir / "certs" / "ca.pem").c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  }
  ~World() {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + kUrlPath; }
};

// Our steps 6 and 7 into a new file.
bool ours(const World& w, const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = velto::updater::fetch_package(w.url(), w.release.size, fd) && velto::updater::verify_package(fd, w.release);
  ::close(fd);
  return ok;
}

// The same curl arguments with the file as curl's own standard output.
bool bare_curl(const World& w, const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto args = velto::updater::download_arguments(w.url(), w.release.size);
  std::vector<char*> argv{const_cast<char*>("/usr/bin/curl")};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/usr/bin/curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::file_size(file) == w.release.size;
}

void BM_UpdateDownloadVsCurl(benchmark::State& bench) {
  World world;
  if (world.port == 0) {
    bench.SkipWithError("the HTTPS server did not start");
    return;
  }
  const fs::path a = world.dir / "ours.deb", b = world.dir / "curl.deb";
  for (auto _ : bench) {
    auto start = Clock::now();
    const bool got = ours(world, a);
    g_ours.push_back(ms_since(start));
    start = Clock::now();
    const bool reference = bare_curl(world, b);
    g_curl.push_back(ms_since(start));
    fs::remove(a);
    fs::remove(b);
    if (!got || !reference) {
      bench.SkipWithError("a download failed");
      break;
    }
  }
}
BENCHMARK(BM_UpdateDownloadVsCurl)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_ours.empty() && median(g_curl) > 0) {
    std::printf("\nratio update_download_vs_curl %.2f\n", median(g_ours) / median(g_curl));
    std::printf("figure update_download_mb_s %.1f MB/s\n",
                static_cast<double>(kPackageBytes) / 1e6 / (median(g_ours) / 1000.0));
  }
  return 0;
}
