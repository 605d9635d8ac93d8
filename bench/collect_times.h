#pragma once
// A console reporter that also keeps each benchmark's adjusted real time (in the
// benchmark's unit) by function name, for the summary lines printed after the run.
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
      if (!r.error_occurred) times[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 for a benchmark that did not run or failed.
  double at(const std::string& name) const {
    auto it = times.find(name);
    return it == times.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times;
};

}  // namespace velto::bench
