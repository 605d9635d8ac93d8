// A TUF load from an empty store (root walk, timestamp, snapshot, targets, all checked)
// against a repository served over TLS on 127.0.0.1, next to bare libcurl fetching the
// same files in the same run, one connection a file as the client makes them.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "median_collector.h"
#include "support/tuf_world.h"
#include "velto/test-support/temp_dir.h"
#include "velto/tuf/client.h"

namespace {

namespace fs = std::filesystem;
using velto::tuf::testing::HttpsServer;

class Collector : public velto::bench::MedianCollector {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name == "median") times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    MedianCollector::ReportRuns(runs);
  }
  double time(const std::string& function) const {
    auto it = times_.find(function);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

struct World {
  velto::testing::TempDir dir;
  std::unique_ptr<HttpsServer> server;
  velto::tuf::Settings settings;
};
World* g_world = nullptr;

std::size_t discard(char*, std::size_t size, std::size_t n, void* user) {
  *static_cast<std::size_t*>(user) += size * n;
  return size * n;
}

void BM_TufRefresh(benchmark::State& state) {
  auto& w = *g_world;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(w.settings.store);
    fs::create_directories(w.settings.store);
    state.ResumeTiming();
    auto repo = velto::tuf::Repository::load(w.settings);
    if (!repo) {
      state.SkipWithError(repo.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(repo->find_target("release.json"));
  }
}

void BM_PlainFetch(benchmark::State& state) {
  auto& w = *g_world;
  const char* files[] = {"2.root.json", "timestamp.json", "2.snapshot.json", "2.targets.json"};
  for (auto _ : state) {
    std::size_t total = 0;
    for (const char* f : files) {
      CURL* c = curl_easy_init();
      const std::string url = w.settings.metadata_base_url + f;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_CAINFO, w.settings.ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
      if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("fetch failed");
      curl_easy_cleanup(c);
    }
    benchmark::DoNotOptimize(total);
  }
}

#define VELTO_BENCH_MS(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()
VELTO_BENCH_MS(BM_PlainFetch);
VELTO_BENCH_MS(BM_TufRefresh);

}  // namespace

int main(int argc, char** argv) {
  velto::tuf::global_init();
  World world;
  const auto repo = world.dir / "srv" / "repo";
  const auto tool = (velto::tuf::testing::support_dir() / "tuf_repo.py").string();
  const auto python = velto::tuf::testing::python();
  // A release's worth of targets: the descriptor and the three files.
  velto::testing::write_file(world.dir / "file", std::string(4096, 'x'));
  bool made = velto::tuf::testing::run_process({python, tool, "init", "--dir", repo.string()}).exit_code == 0;
  for (const char* name : {"release.json", "1.2.3/Velto_1.2.3_amd64.deb", "1.2.3/Velto_1.2.3_amd64_setup.run",
                           "1.2.3/Velto_1.2.3_amd64_setup.tar.gz"}) {
    made = made && velto::tuf::testing::run_process({python, tool, "add-target", "--dir", repo.string(), "--name",
                                                     name, "--file", (world.dir / "file").string()})
                           .exit_code == 0;
  }
  // Targets, snapshot and timestamp at version 2, the names the plain fetch reads.
  made = made && velto::tuf::testing::run_process({python, tool, "publish", "--dir", repo.string()}).exit_code == 0;
  if (!made) {
    std::fprintf(stderr, "bench_tuf_refresh: the repository tool failed\n");
    return 1;
  }
  world.server = std::make_unique<HttpsServer>(world.dir / "srv", world.dir.path());
  world.settings.metadata_base_url = world.server->url("/repo/metadata/");
  world.settings.targets_base_url = world.server->url("/repo/targets/");
  world.settings.ca_file = world.server->ca_file().string();
  world.settings.store = world.dir / "store";
  world.settings.trusted_root = velto::testing::read_file(repo / "metadata" / "1.root.json");
  g_world = &world;

  Collector collector;
  if (!velto::bench::run_benchmarks(argc, argv, collector)) return 1;
  std::printf("\n");
  const double ours = collector.time("BM_TufRefresh");
  const double plain = collector.time("BM_PlainFetch");
  std::printf("figure tuf_refresh_ms %.3f ms\n", ours);
  if (plain > 0) std::printf("ratio tuf_refresh_vs_plain_fetch %.3f\n", ours / plain);
  return 0;
}
