#pragma once
// A console reporter that keeps the median throughput (MB/s) of every benchmark run
// with repetitions, for the summary lines a benchmark prints after its runs.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velto::bench {

class MedianCollector : public benchmark::ConsoleReporter {
 public:
  // Plain text: the summary reads these lines, and colour codes would hide them.
  MedianCollector() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      if (run.aggregate_name == "median") {
        mbps_[run.run_name.str()] = it->second.value / 1e6;
      } else if (run.aggregate_name.empty() && !run.error_occurred) {
        samples_[run.run_name.str()].push_back(it->second.value / 1e6);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median of `function` at argument `size`, registered with MinTime(min_time)
  // and `repeats` repetitions (or registered `repeats` times by register_repeated);
  // 0 when it did not run.
  double mbps(const std::string& function, std::int64_t size, const char* min_time = "0.200", int repeats = 5,
              bool real_time = false) const {
    const std::string head = function + "/" + std::to_string(size) + "/min_time:" + min_time;
    const std::string tail = real_time ? "/real_time" : "";
    auto it = mbps_.find(head + "/repeats:" + std::to_string(repeats) + tail);
    if (it != mbps_.end()) return it->second;
    auto samples = samples_.find(head + tail);
    if (samples == samples_.end() || samples->second.empty()) return 0.0;
    std::vector<double> sorted = samples->second;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }

 private:
  std::map<std::string, double> mbps_;
  std::map<std::string, std::vector<double>> samples_;
};

// Registers `function` `repeats` times as single runs instead of one run with
// repetitions: the benchmark library's statistics over repetitions crash when one of
// them was skipped with an error, while a skipped single run only prints its error
// line. MedianCollector::mbps takes the median of the runs that did not fail.
template <class Configure>
void register_repeated(const char* name, void (*function)(benchmark::State&), int repeats, Configure configure) {
  for (int i = 0; i < repeats; ++i) configure(benchmark::RegisterBenchmark(name, function));
}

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
