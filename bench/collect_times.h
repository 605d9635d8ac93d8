#pragma once
// A console reporter that also keeps each benchmark's adjusted real and processor time
// (in the benchmark's unit) by function name, for the summary lines printed after the run.
// Plain console output, so the summary lines start at the beginning of a line.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace velto::bench {

class CollectTimes : public benchmark::ConsoleReporter {
 public:
  CollectTimes() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      times[r.run_name.function_name] = r.GetAdjustedRealTime();
      cpu_times[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 for a benchmark that did not run or failed.
  double at(const std::string& name) const { return find(times, name); }
  double cpu_at(const std::string& name) const { return find(cpu_times, name); }
  std::map<std::string, double> times;
  std::map<std::string, double> cpu_times;  // processor time of the benchmark's own thread

 private:
  static double find(const std::map<std::string, double>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second;
  }
};

}  // namespace velto::bench
