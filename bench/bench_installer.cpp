// The privileged installer's copy and check of a 256 MiB package (copy in 64 KiB
// blocks, fsync, SHA-256 of the copy, then apt-get, here a stand-in that exits at once)
// against the same work done by the system's tools on the same file in the same run:
// cp, sync of the copy, sha256sum of the copy. The package is made in a temporary
// folder at start and removed at the end. Needs a build with VELTO_TEST_SEAMS, which
// points apt-get at the stand-in.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "updater/installer.h"
#include "updater/system_paths.h"
#include "velto/common/encoding.h"
#include "velto/platform/fd.h"

// The tools started by run get this process's environment through it, so they are found on the
// same PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPackageBytes = 256ull * 1024 * 1024;

// One sample per pass, in seconds. The benchmark fills both lists and main compares their medians
// once the run is over.
std::vector<double> g_ours, g_tools;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its own copy, so the caller's samples keep their order. With the seven passes registered
// below, index 7 / 2 = 3 is the true middle; an even count gives the upper of the two middle
// values. No samples give 0, which main reads as no result.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a tool to its end and returns its exit code, or -1 when it could not be started or was
// ended by a signal, so a caller only has to compare with 0.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 goes to /dev/null in the child, which keeps the line sha256sum prints out of the
  // benchmark's report; stderr stays visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is tried again.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The files both sides work on, and the descriptor the installer checks its copy against. It is
// built before the timed loop, so making 256 MiB is not part of any sample.
struct World {
  fs::path root, package, copy_dir, tools_copy;
  velto::updater::Descriptor release;

  World() {
    char tmpl[] = "/tmp/velto-bench-installer-XXXXXX";
    root = ::mkdtemp(tmpl);
    package = root / "Velto_99.0.0_amd64.deb";
    copy_dir = root / "cache";
    tools_copy = root / "tools-copy.deb";
    fs::create_directory(copy_dir);
    // Bytes that no file system folds away, hashed as they are written.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<std::uint64_t> block(65536 / 8);
    // The xorshift steps below need a start other than zero, since zero would only yield zeros. A
    // fixed start gives the same package on each run.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    velto::platform::UniqueFd out(::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // 256 MiB is exactly 4096 blocks of 65536 bytes, so the loop ends on the package size with no
    // short last block.
    for (std::uint64_t done = 0; done < kPackageBytes; done += 65536) {
      for (auto& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
      velto::platform::write_all(out.get(), std::span(bytes, 65536));
      EVP_DigestUpdate(ctx, bytes, 65536);
    }
    out.reset();
    unsigned char digest[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    release.schema_version = 1;
    release.platform = "linux-x86_64";
    release.version = "99.0.0";
    release.name = package.filename().string();
    release.size = kPackageBytes;
    release.sha256 = velto::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));

    std::ofstream(root / "apt-get") << "#!/bin/sh\nexit 0\n";
    // The execute bits let the script be started like the real apt-get.
    fs::permissions(root / "apt-get", fs::perms::owner_all);
    std::ofstream(root / "paths") << "apt_get=" << (root / "apt-get").string() << "\n";
    ::setenv("VELTO_TEST_PATHS", (root / "paths").c_str(), 1);
#ifdef VELTO_TEST_SEAMS
    velto::updater::reload_system_paths();
#endif
  }
  ~World() {
    // The error_code overload is used because an exception leaving a destructor would end the
    // process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_InstallerCopyVerifyVsTools(benchmark::State& bench) {
#ifndef VELTO_TEST_SEAMS
  bench.SkipWithError("needs a build with VELTO_TEST_SEAMS (apt-get must be the stand-in)");
  return;
#endif
  World w;
  // Checked before any package is handed over: if the redirection did not take effect, the real
  // apt-get would be run on a file of random bytes.
  if (velto::updater::system_paths().apt_get != (w.root / "apt-get").string()) {
    bench.SkipWithError("apt-get is not the stand-in");
    return;
  }
  const fs::path copy = w.copy_dir / w.release.name;
  for (auto _ : bench) {
    // Opened anew for each pass and before the clock starts, so reading begins at offset 0 and the
    // open is not counted.
    velto::platform::UniqueFd in(::open(w.package.c_str(), O_RDONLY | O_CLOEXEC));
    auto start = Clock::now();
    auto outcome = velto::updater::copy_and_install_package(copy, in.get(), w.release);
    g_ours.push_back(seconds_since(start));
    // Both copies are removed outside the timed parts, so each pass creates its file afresh
    // instead of overwriting one.
    fs::remove(copy);
    if (!outcome) {
      bench.SkipWithError(("copy_and_install_package: " + outcome.error()).c_str());
      break;
    }

    start = Clock::now();
    // The chain stops at the first failure. sync comes before sha256sum to match the installer's
    // order, and the sample includes starting three processes.
    const bool tools = run({"cp", w.package.string(), w.tools_copy.string()}) == 0 &&
                       run({"sync", w.tools_copy.string()}) == 0 &&
                       run({"sha256sum", w.tools_copy.string()}) == 0;
    g_tools.push_back(seconds_since(start));
    fs::remove(w.tools_copy);
    if (!tools) {
      bench.SkipWithError("cp, sync or sha256sum failed");
      break;
    }
  }
}
// A fixed count keeps the library from choosing its own number of passes, each of which writes the
// package twice.
BENCHMARK(BM_InstallerCopyVerifyVsTools)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A skipped benchmark leaves the lists empty and prints no figures. A ratio below 1 means the
  // installer was faster; a median of 0.5 s would give 268.4 / 0.5 = 537 MB/s.
  if (!g_ours.empty() && median(g_tools) > 0) {
    std::printf("\nratio installer_copy_verify_vs_cp_sha256 %.2f\n", median(g_ours) / median(g_tools));
    // Megabytes of 10^6 bytes.
    std::printf("figure installer_copy_verify_mb_s %.0f MB/s\n",
                static_cast<double>(kPackageBytes) / 1e6 / median(g_ours));
  }
  return 0;
}
