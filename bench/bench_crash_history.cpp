// Two side-by-side measurements of the session log's bounded readers and writers:
// the crash report payload from four full 4 MiB logs against reading those files
// whole, and a 20 MiB PDF history export (decoding, checks, exclusive create, write,
// fsync) against a plain write and fsync of the same bytes.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/history_export.h"
#include "session_log/crash_reports.h"
#include "session_log/diagnostics_sink.h"
#include "session_log/log_files.h"
#include "session_log/session_event.h"
#include "velto/common/encoding.h"

namespace {

namespace fs = std::filesystem;
using namespace velto::session_log;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::vector<double> g_payload, g_read, g_export, g_write;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct TempRoot {
  fs::path path;
  TempRoot() {
    char tmpl[] = "/tmp/velto-bench-crash-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempRoot() { fs::remove_all(path); }
};

// Fills `path` with copies of `line` up to 4194304 bytes at most.
void fill_log(const fs::path& path, const std::string& line) {
  std::string text;
  while (text.size() + line.size() + 1 <= kCrashLogReadLimit) text += line + "\n";
  std::ofstream(path, std::ios::binary) << text;
}

void BM_CrashPayloadVsRead(benchmark::State& bench) {
  TempRoot root;
  SessionEvent e{"connection_started", "7c9e6679-7425-40de-944b-e07fc1f90ae7", "host", {}, {}, {}, {}, {}};
  const std::string event = session_event_log_line(e, 1500, std::string(kId));
  DiagnosticItem item;
  item.session_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  item.record.origin = DiagnosticOrigin::host_js;
  item.record.at_ms = 12.5;
  item.record.stage = DiagnosticStage::applied;
  const std::string diag = diagnostic_log_line(item, std::string(kId));
  for (const char* n : {"events.previous.jsonl", "events.jsonl"}) fill_log(root.path / n, event);
  for (const char* n : {"diagnostics.previous.jsonl", "diagnostics.jsonl"}) fill_log(root.path / n, diag);
  CrashLifecycle record;
  record.instance = kId;
  record.pid = 4242;
  record.version = "0.1.165";
  record.started_at = 1000;
  record.ended_at = 2000;
  record.kind = "panic";
  for (auto _ : bench) {
    auto start = Clock::now();
    auto payload = build_crash_report_payload(record, root.path);
    g_payload.push_back(ms_since(start));
    if (payload["sessions"].size() != 1 || payload["diagnostics"].size() != 24) {
      bench.SkipWithError("unexpected payload");
      break;
    }
    start = Clock::now();
    std::size_t total = 0;
    for (const char* n : {"events.previous.jsonl", "events.jsonl", "diagnostics.previous.jsonl", "diagnostics.jsonl"}) {
      auto bytes = read_file_limited(root.path / n, kCrashLogReadLimit);
      total += bytes ? bytes->size() : 0;
    }
    g_read.push_back(ms_since(start));
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_CrashPayloadVsRead)->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_HistoryPdfVsWrite(benchmark::State& bench) {
  TempRoot root;
  std::string doc = "%PDF-1.7\n";
  doc.resize(velto::history::kPdfLimit - 6, 'a');
  doc += "%%EOF\n";
  const std::string base64 = velto::base64_encode(doc);
  const fs::path out = root.path / "out";
  for (auto _ : bench) {
    auto start = Clock::now();
    auto saved = velto::history::save_history_pdf("main", out, "Velto-history.pdf", base64);
    g_export.push_back(ms_since(start));
    if (!saved || *saved != "Velto-history.pdf") {
      bench.SkipWithError("export failed");
      break;
    }
    fs::remove(out / *saved);
    start = Clock::now();
    int fd = ::open((root.path / "plain.pdf").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < doc.size()) {
      ssize_t n = ::write(fd, doc.data() + done, doc.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    g_write.push_back(ms_since(start));
    fs::remove(root.path / "plain.pdf");
  }
}
BENCHMARK(BM_HistoryPdfVsWrite)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_payload.empty() && median(g_read) > 0) {
    std::printf("\nratio crash_payload_vs_read %.2f\n", median(g_payload) / median(g_read));
    std::printf("figure crash_payload_ms %.2f ms\n", median(g_payload));
  }
  if (!g_export.empty() && median(g_write) > 0) {
    std::printf("ratio history_pdf_vs_write %.2f\n", median(g_export) / median(g_write));
    std::printf("figure history_pdf_export_ms %.2f ms\n", median(g_export));
  }
  return 0;
}
