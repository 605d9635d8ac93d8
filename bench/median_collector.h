#pragma once
// A console reporter that keeps the median throughput (MB/s) of every benchmark run
// with repetitions, for the summary lines a benchmark prints after its runs.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velto::bench {

class MedianCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) mbps_[run.run_name.str()] = it->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median of `function` at argument `size`, registered with MinTime(min_time)
  // and `repeats` repetitions; 0 when it did not run.
  double mbps(const std::string& function, std::int64_t size, const char* min_time = "0.200", int repeats = 5,
              bool real_time = false) const {
    auto it = mbps_.find(function + "/" + std::to_string(size) + "/min_time:" + min_time +
                         "/repeats:" + std::to_string(repeats) + (real_time ? "/real_time" : ""));
    return it == mbps_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> mbps_;
};

// Runs every registered benchmark into `collector`; false when libsodium cannot start.
// The allocator keeps the settings the application runs with: a figure measured under
// other settings would not be the application's.
inline bool run_benchmarks(int argc, char** argv, MedianCollector& collector) {
  if (sodium_init() < 0) return false;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  return true;
}

// The earlier name of run_benchmarks, kept for benchmarks that still call it; it no
// longer changes the allocator's settings.
inline bool run_with_warm_heap(int argc, char** argv, MedianCollector& collector) {
  return run_benchmarks(argc, argv, collector);
}

}  // namespace velto::bench
