// Preparing a receive plan in a crowded folder: 16 entries whose names and 998
// numbered alternatives each exist, so each suggestion walks 999 names on disk.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_transfer/receive_plan.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"

namespace {

namespace fs = std::filesystem;
using namespace velto::file_transfer;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kReservation = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string kBatch = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::vector<double> g_times_ms;

struct Crowd {
  fs::path root;
  std::shared_ptr<FileTransferState> state;
  PrepareRequest request;

  Crowd() {
    char tmpl[] = "/tmp/velto-bench-plan-XXXXXX";
    root = ::mkdtemp(tmpl);
    const fs::path downloads = root / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(root / "config");
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    FileTransferOptions options;
    options.lan_check = [](const std::string&, std::string_view, velto::host_input::LanUse,
                           Instant d) -> velto::Result<Instant> { return d; };
    state = std::make_shared<FileTransferState>(std::move(options));
    request = {kSession, kReservation, kBatch, {}};
    for (int i = 0; i < 16; ++i) {
      const std::string stem = "crowded-" + std::to_string(i);
      std::ofstream(downloads / (stem + ".bin")) << "x";
      for (int n = 1; n <= 998; ++n) std::ofstream(downloads / (stem + " (" + std::to_string(n) + ").bin")) << "x";
      request.files.push_back({stem + ".bin", "", 1, std::nullopt});
    }
  }
  ~Crowd() { fs::remove_all(root); }

  bool open_session() {
    FileSessionRequest r{kSession, "host", true, true, 35000, 262144000};
    auto deadline = check_file_session_request(*state, r);
    if (!deadline || !apply_file_session_request(*state, r, *deadline)) return false;
    (void)release_file_transfer(*state, kSession, kReservation);
    return static_cast<bool>(claim_file_transfer(*state, kSession, kReservation));
  }
};

void BM_PrepareCrowdedPlan(benchmark::State& bench) {
  Crowd crowd;
  for (auto _ : bench) {
    bench.PauseTiming();
    if (!crowd.open_session()) bench.SkipWithError("no session");
    bench.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto view = prepare_file_receive_plan(*crowd.state, crowd.request);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!view || (*view)["files"][15]["suggestedName"] != "crowded-15 (999).bin") {
      bench.SkipWithError("unexpected plan");
      break;
    }
    g_times_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
}
BENCHMARK(BM_PrepareCrowdedPlan)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_times_ms.empty()) {
    std::sort(g_times_ms.begin(), g_times_ms.end());
    std::printf("\nfigure receive_plan_crowded_ms %.2f ms\n", g_times_ms[g_times_ms.size() / 2]);
  }
  return 0;
}
