// Cost of the diagnostics sink for its callers, and what a burst loses.
//
//   figure diag_sink_per_record <ns> ns    one record handed to the sink while four
//                                           producer threads do the same, with the ring
//                                           and the log writer running
//   figure diag_burst_loss <count> records  records of a one-second burst of 5000
//                                           records/s from four producers that never
//                                           reached "diagnostics.jsonl", while a drainer
//                                           takes every session's records every 50 ms

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "session_log/diagnostics_sink.h"

namespace sl = velto::session_log;

namespace {

const char* const kSessions[4] = {"0f8fad5b-d9cb-469f-a165-70867728950e",
                                  "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                  "{16fd2706-8baf-433b-82eb-8c7fada847da}",
                                  "886313e13b8a53729b900c9aee199e5d"};

sl::DiagnosticRecord sample(std::uint64_t seq) {
  auto r = sl::new_diagnostic_record(sl::DiagnosticStage::applied);
  r.sequence = seq + 1;
  r.event_kind = sl::InputEventKind::mouse_move;
  r.input_operation = sl::InputOperation::inject;
  r.worker_generation = kSessions[0];
  r.elapsed_ms = 0.75;
  r.queue_depth = 3;
  r.code = sl::DiagnosticCode::ok;
  return r;
}

std::size_t count_lines(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const char* name : {"diagnostics.jsonl", "diagnostics.previous.jsonl"}) {
    std::ifstream in(dir / name);
    for (std::string line; std::getline(in, line);) ++n;
  }
  return n;
}

std::atomic<double> g_per_record_ns{0};

void BM_SinkRecord(benchmark::State& state) {
  static std::atomic<std::uint64_t> seq{0};
  const char* session = kSessions[state.thread_index() % 4];
  for (auto _ : state) {
    sl::record_session_diagnostic(session, sample(seq.fetch_add(1, std::memory_order_relaxed)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SinkRecord)->Threads(4)->UseRealTime()->MinTime(1.0);

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the summary reads these lines, and colour codes would hide them.
  FigureReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_name.function_name == "BM_SinkRecord" && run.iterations > 0) {
        // Real time per iteration of one producer, with the other three running.
        g_per_record_ns = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// 5000 records in one second from four producers at an even pace, while a drainer
// takes every session's records every 50 ms as the front end does.
std::uint64_t burst_loss(const std::filesystem::path& logs) {
  const std::size_t before = count_lines(logs);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 1250;
  std::atomic<bool> stop{false};

  std::thread drainer([&] {
    while (!stop.load()) {
      for (const char* s : kSessions) (void)sl::take_session_diagnostics(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::thread> producers;
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(800) * i +
                                      std::chrono::microseconds(200) * p);
        sl::record_session_diagnostic(kSessions[p], sample(i));
      }
    });
  }
  for (auto& t : producers) t.join();
  // Wait for the writer to finish what it accepted: until the count stops moving.
  std::size_t last = 0;
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t now = count_lines(logs);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  stop = true;
  drainer.join();
  const std::uint64_t sent = kProducers * kPerProducer;
  const std::uint64_t logged = last >= before ? last - before : 0;
  // The burst starts on an empty log, so no rotation can hide lines from this count.
  return sent > logged ? sent - logged : 0;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/velto-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", tmpl, 1);
  const std::filesystem::path logs = std::filesystem::path(tmpl) / "velto" / "logs";
  sl::force_diagnostic_epoch();
  sl::create_diagnostic_buffer();
  sl::start_diagnostic_log();

  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Let the writer drain the benchmark's backlog, then burst on an empty log.
  for (std::size_t last = SIZE_MAX, now = 0; last != now;) {
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    now = count_lines(logs);
  }
  std::filesystem::remove(logs / "diagnostics.jsonl");
  std::filesystem::remove(logs / "diagnostics.previous.jsonl");
  const std::uint64_t loss = burst_loss(logs);

  std::printf("figure diag_sink_per_record %.1f ns\n", g_per_record_ns.load());
  std::printf("figure diag_burst_loss %llu records\n", static_cast<unsigned long long>(loss));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  benchmark::Shutdown();
  return 0;
}
