// What the intake of the front end's diagnostic records costs over handing the same
// records to the log writer directly.
//
//   ratio diag_intake_vs_sink <ours/reference>   one 32-record write_session_diagnostics
//                                                 body (argument decoding, every check,
//                                                 the size measure and the hand-off)
//                                                 over 32 direct send_to_diagnostic_writer
//                                                 calls of the same records, both with
//                                                 the log writer running, in one run

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command_args.h"
#include "session_log/diagnostic_batch.h"
#include "session_log/diagnostics_sink.h"
#include "session_log/log_commands.h"
#include "velto/common/json.h"

namespace sl = velto::session_log;

namespace {

const char* const kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A batch the way the front end sends it: 32 observations of its own, about 150 bytes each.
nlohmann::json payload() {
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < 32; ++i) {
    records.push_back({{"origin", i % 2 ? "controller_js" : "host_js"},
                       {"atMs", 1000.25 + i},
                       {"stage", "send"},
                       {"sequence", i + 1},
                       {"eventKind", "mouse_move"},
                       {"elapsedMs", 0.5},
                       {"queueDepth", 2},
                       {"code", "ok"}});
  }
  // Through text, as the shell hands the page's arguments over.
  nlohmann::json call = {{"sessionId", kSession}, {"records", records}};
  return *velto::json::parse_strict(call.dump());
}

const velto::commands::Payload& call_payload() {
  static const velto::commands::Payload p{std::in_place_index<0>, payload()};
  return p;
}

void BM_IntakeBatch(benchmark::State& state) {
  const auto& p = call_payload();
  for (auto _ : state) {
    velto::commands::Args args("write_session_diagnostics", p);
    auto id = args.text("sessionId");
    auto value = args.value_ref("records");
    auto records = sl::read_diagnostic_batch(**value);
    if (!records) {
      state.SkipWithError(records.error().c_str());
      return;
    }
    auto outcome = sl::write_session_diagnostics("main", *id, std::move(records).value(), sl::diagnostics_sink());
    if (!outcome) state.SkipWithError("batch refused");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_IntakeBatch)->Repetitions(5)->MinTime(0.3);

void BM_DirectSends(benchmark::State& state) {
  auto records = sl::read_diagnostic_batch(std::get<nlohmann::json>(call_payload())["records"]).value();
  const std::string id = kSession;
  for (auto _ : state) {
    for (const auto& r : records) sl::send_to_diagnostic_writer(id, r);
  }
}
BENCHMARK(BM_DirectSends)->Repetitions(5)->MinTime(0.3);

class Collector : public benchmark::ConsoleReporter {
 public:
  // Plain text: the summary reads these lines, and colour codes would hide them.
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name != "median") continue;
      if (run.run_name.function_name == "BM_IntakeBatch") ours = run.GetAdjustedRealTime();
      if (run.run_name.function_name == "BM_DirectSends") reference = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ours = 0;
  double reference = 0;
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/velto-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", tmpl, 1);
  sl::start_session_diagnostics();

  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  if (collector.ours > 0 && collector.reference > 0) {
    std::printf("ratio diag_intake_vs_sink %.3f\n", collector.ours / collector.reference);
  }
  benchmark::Shutdown();
  // The writer works through what is still queued before the folder goes.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
