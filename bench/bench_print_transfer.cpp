// A 50 MiB print job moved chunk by chunk from a controller session to a host session
// of one state: read_print_chunk on the controller's outgoing job, write_print_chunk
// into the host's incoming job. Next to it, in the same run, the same bytes base64
// encoded and decoded in 49152-byte steps; and the same job with each call's arguments
// looked up and decoded from its JSON payload as the router does.
//
//   ratio print_job_transfer_vs_base64 <ours/reference>   time ratio, above 1 is slower
//   figure print_job_mb_s <MB/s> MB/s                     through the command arguments
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_args.h"
#include "command_catalogue.h"
#include "median_collector.h"
#include "printers/print_jobs.h"
#include "printers/state.h"
#include "velto/common/encoding.h"

namespace {

using namespace velto;
using namespace velto::printers;

constexpr std::int64_t kDocument = 50 * 1024 * 1024;
const std::string kController = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kHost = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kJob = "16fd2706-8baf-433b-82eb-8c7fada847da";

const std::vector<std::uint8_t>& document() {
  static const std::vector<std::uint8_t> doc = [] {
    std::vector<std::uint8_t> d(kDocument);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    d[0] = '%', d[1] = 'P', d[2] = 'D', d[3] = 'F', d[4] = '-';
    return d;
  }();
  return doc;
}

struct Sessions {
  std::shared_ptr<PrinterState> state;
  std::string printer;
  std::string sha;

  Sessions() {
    PrinterOptions options;
    options.list_queues = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"Sink"}; };
    state = std::make_shared<PrinterState>(std::move(options));
    auto printers = update_local_printers(*state, {"Sink"});
    printer = printers->front().id;
    (void)set_printer_session(*state, SessionRequest{kController, "controller", true, 35000, {}});
    (void)set_printer_session(*state, SessionRequest{kHost, "host", true, 35000, {printer}});
    sha = sha256_hex(document());
  }
  ~Sessions() { stop_printer_sharing(*state); }

  // A fresh outgoing job with the document and a fresh offer on the host.
  void prepare() {
    (void)set_printer_session(*state, SessionRequest{kController, "controller", true, 35000, {}});
    (void)set_printer_session(*state, SessionRequest{kHost, "host", true, 35000, {printer}});
    {
      auto sessions = state->sessions.lock();
      auto& s = (*sessions)->at(kController);
      s.incoming_jobs.clear();
      PrintJob job;
      job.job_id = kJob;
      job.printer_id = printer;
      job.document = document();
      job.sha256 = sha;
      job.size = job.document.size();
      job.deadline = state->clock().now() + std::chrono::seconds(120);
      s.outgoing_jobs[kJob] = std::move(job);
      (*sessions)->at(kHost).incoming_jobs.clear();
    }
    (void)receive_print_offer(*state, {kHost, kJob, printer, static_cast<std::uint64_t>(kDocument), sha});
  }
};

void BM_PrintTransfer(benchmark::State& st) {
  Sessions s;
  for (auto _ : st) {
    st.PauseTiming();
    s.prepare();
    st.ResumeTiming();
    for (std::uint64_t offset = 0; offset < static_cast<std::uint64_t>(kDocument); offset += kMaxChunkBytes) {
      auto chunk = read_print_chunk(*s.state, kController, kJob, offset);
      if (!chunk || !write_print_chunk(*s.state, kHost, kJob, offset, *chunk)) {
        st.SkipWithError("transfer refused");
        return;
      }
    }
  }
  st.SetBytesProcessed(st.iterations() * kDocument);
}

// The reference: the same bytes encoded and decoded in the same steps into one buffer.
void BM_Base64Steps(benchmark::State& st) {
  const auto& doc = document();
  std::vector<std::uint8_t> out;
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<std::uint8_t>().swap(out);
    st.ResumeTiming();
    out.reserve(doc.size());
    for (std::size_t at = 0; at < doc.size(); at += kMaxChunkBytes) {
      const std::size_t n = std::min(kMaxChunkBytes, doc.size() - at);
      auto text = base64_encode(std::span<const std::uint8_t>(doc.data() + at, n));
      auto bytes = base64_decode(text);
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(st.iterations() * kDocument);
}

// Each call as the router sees it: found in the catalogue, its arguments decoded from
// the JSON payload, the answer made into JSON.
void BM_PrintTransferRouted(benchmark::State& st) {
  Sessions s;
  const auto* read_info = commands::find_command("read_print_chunk");
  const auto* write_info = commands::find_command("write_print_chunk");
  for (auto _ : st) {
    st.PauseTiming();
    s.prepare();
    st.ResumeTiming();
    for (std::uint64_t offset = 0; offset < static_cast<std::uint64_t>(kDocument); offset += kMaxChunkBytes) {
      const commands::Payload read_payload = nlohmann::json{{"sessionId", kController}, {"jobId", kJob}, {"offset", offset}};
      commands::Args read_args(read_info->name, read_payload);
      auto chunk = read_print_chunk(*s.state, *read_args.text("sessionId"), *read_args.text("jobId"),
                                    *read_args.unsigned_int<std::uint64_t>("offset"));
      if (!chunk) {
        st.SkipWithError("read refused");
        return;
      }
      const commands::Payload write_payload = nlohmann::json{
          {"sessionId", kHost}, {"jobId", kJob}, {"offset", offset}, {"data", nlohmann::json(std::move(*chunk))}};
      commands::Args write_args(write_info->name, write_payload);
      auto data = write_args.text("data");
      if (!write_print_chunk(*s.state, *write_args.text("sessionId"), *write_args.text("jobId"),
                             *write_args.unsigned_int<std::uint64_t>("offset"), *data)) {
        st.SkipWithError("write refused");
        return;
      }
      benchmark::DoNotOptimize(nlohmann::json(nullptr).dump());
    }
  }
  st.SetBytesProcessed(st.iterations() * kDocument);
}

BENCHMARK(BM_PrintTransfer)->Arg(kDocument)->MinTime(0.200)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Steps)->Arg(kDocument)->MinTime(0.200)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintTransferRouted)->Arg(kDocument)->MinTime(0.200)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  velto::bench::MedianCollector collector;
  if (!velto::bench::run_with_warm_heap(argc, argv, collector)) return 1;
  const double ours = collector.mbps("BM_PrintTransfer", kDocument, "0.200", 5, true);
  const double reference = collector.mbps("BM_Base64Steps", kDocument, "0.200", 5, true);
  const double routed = collector.mbps("BM_PrintTransferRouted", kDocument, "0.200", 5, true);
  std::printf("\n");
  // Times: ours over the reference, so above 1 means the transfer is slower.
  if (ours > 0) std::printf("ratio print_job_transfer_vs_base64 %.3f\n", reference / ours);
  std::printf("figure print_job_mb_s %.1f MB/s\n", routed);
  return 0;
}
