// Preparing a receive plan in a crowded folder: 16 entries whose names and 998
// numbered alternatives each exist, so each suggestion walks 999 names on disk.
// Receiving a 250 MiB file as 2000 base64 chunks of 128 KiB (begin, the chunks, the
// finish with its flush, read-back and commit), side by side with cp of the same file
// into the same folder followed by sha256sum of the copy, and with cp followed by
// `openssl dgst -sha256` of the copy (a faster hash than coreutils' here).
// Sending the same file: staged from a send request, read whole as base64 chunks of
// 128 KiB and its digest finished, side by side with sha256sum of the file.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_transfer/checksum.h"
#include "file_transfer/receive.h"
#include "file_transfer/staged_read.h"
#include "file_transfer/staging.h"
#include "shell_send/selection.h"
#include "shell_send/shell_send_state.h"
#include "file_transfer/receive_plan.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"
#include "velto/common/encoding.h"
#include "velto/crypto/sha256.h"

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

constexpr std::size_t kChunk = 131072;
constexpr std::size_t kChunks = 2000;
constexpr std::size_t kDistinct = 16;  // chunk texts cycled through, to keep memory small
constexpr char kTransfer[] = "886313e1-3b8a-5372-9b90-0c9aee199e5d";

std::vector<double> g_receive_ms, g_copy_ms, g_copy_openssl_ms;

struct Incoming {
  fs::path root, folder, source;
  std::shared_ptr<FileTransferState> state;
  std::vector<std::string> texts;
  std::string digest;

  Incoming() {
    char tmpl[] = "/tmp/velto-bench-receive-XXXXXX";
    root = ::mkdtemp(tmpl);
    folder = root / "Downloads";
    fs::create_directories(folder);
    source = root / "source.bin";
    std::vector<std::vector<std::uint8_t>> chunks(kDistinct, std::vector<std::uint8_t>(kChunk));
    std::uint32_t x = 12345;
    for (auto& c : chunks) {
      for (auto& b : c) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
      }
      texts.push_back(velto::base64_encode(c));
    }
    velto::crypto::Sha256 h;
    std::ofstream out(source, std::ios::binary);
    for (std::size_t i = 0; i < kChunks; ++i) {
      const auto& c = chunks[i % kDistinct];
      out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
      h.update(c);
    }
    digest = h.hex_digest();
    FileTransferOptions options;
    options.lan_check = [](const std::string&, std::string_view, velto::host_input::LanUse,
                           Instant d) -> velto::Result<Instant> { return d; };
    state = std::make_shared<FileTransferState>(std::move(options));
  }
  ~Incoming() { fs::remove_all(root); }

  bool prepare() {
    std::error_code ec;
    fs::remove(folder / "big.bin", ec);
    fs::remove(folder / "copy.bin", ec);
    FileSessionRequest r{kSession, "host", true, true, 35000, 262144000};
    auto deadline = check_file_session_request(*state, r);
    if (!deadline || !apply_file_session_request(*state, r, *deadline)) return false;
    (void)release_file_transfer(*state, kSession, kReservation);
    if (!claim_file_transfer(*state, kSession, kReservation)) return false;
    auto plan = state->receive_plan.lock();
    if (!plan) return false;
    **plan = ReceivePlan{kSession, kTransfer, fs::canonical(folder),
                         {ReceivePlanEntry{"big.bin", "big.bin", std::nullopt, kChunk * kChunks, true}}};
    return true;
  }

  bool receive() {
    BeginReceiveRequest begin{kTransfer, "big.bin", kChunk * kChunks, std::nullopt, std::nullopt, std::nullopt,
                              kSession};
    if (!begin_file_receive(*state, begin)) return false;
    for (std::size_t i = 0; i < kChunks; ++i) {
      if (!append_file_receive(*state, kTransfer, i * kChunk, texts[i % kDistinct])) return false;
    }
    auto saved = finish_file_receive(*state, kTransfer, digest);
    return saved && (*saved)["state"] == "saved";
  }

  bool send() {
    velto::shell_send::ShellSendState shell;
    if (!velto::shell_send::queue_shell_file_request(shell, {source.string()})) return false;
    std::string request;
    {
      auto q = shell.requests.lock();
      if (!q || (*q)->empty()) return false;
      request = (*q)->front().request_id;
    }
    auto staged = stage_shell_file(*state, shell, kSession, request, kReservation, state->staging_generation.load());
    if (!staged || !*staged) return false;
    const std::string transfer = (**staged)["transferId"];
    std::uint64_t offset = 0;
    std::size_t text_bytes = 0;
    while (offset < kChunk * kChunks) {
      auto chunk = read_staged_file_chunk(*state, transfer, offset, kChunk);
      if (!chunk) return false;
      text_bytes += chunk->size();
      offset += kChunk;
    }
    auto digest_text = finish_file_send_hash(*state, transfer);
    const bool ok = digest_text && *digest_text == digest && text_bytes > 0;
    (void)clear_staged_file(*state, transfer);
    (void)clear_clipboard_file_queue(*state, kSession);
    return ok;
  }

  bool sha256sum_source() {
    const std::string sum = "sha256sum '" + source.string() + "' > /dev/null";
    return std::system(sum.c_str()) == 0;
  }

  bool copy_and_hash() {
    const std::string cp = "cp '" + source.string() + "' '" + (folder / "copy.bin").string() + "'";
    const std::string sum = "sha256sum '" + (folder / "copy.bin").string() + "' > /dev/null";
    return std::system(cp.c_str()) == 0 && std::system(sum.c_str()) == 0;
  }

  bool copy_and_openssl_hash() {
    const std::string cp = "cp '" + source.string() + "' '" + (folder / "copy.bin").string() + "'";
    const std::string sum = "openssl dgst -sha256 '" + (folder / "copy.bin").string() + "' > /dev/null";
    return std::system(cp.c_str()) == 0 && std::system(sum.c_str()) == 0;
  }
};

Incoming& incoming() {
  static Incoming in;
  return in;
}

template <class F>
void timed(benchmark::State& bench, std::vector<double>& times, F work) {
  Incoming& in = incoming();
  for (auto _ : bench) {
    bench.PauseTiming();
    if (!in.prepare()) {
      bench.SkipWithError("no session");
      break;
    }
    bench.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = work(in);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!ok) {
      bench.SkipWithError("failed");
      break;
    }
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
}

void BM_ReceiveFile(benchmark::State& bench) { timed(bench, g_receive_ms, [](Incoming& in) { return in.receive(); }); }
void BM_CopyAndSha256sum(benchmark::State& bench) {
  timed(bench, g_copy_ms, [](Incoming& in) { return in.copy_and_hash(); });
}
void BM_CopyAndOpensslSha256(benchmark::State& bench) {
  timed(bench, g_copy_openssl_ms, [](Incoming& in) { return in.copy_and_openssl_hash(); });
}
BENCHMARK(BM_ReceiveFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyAndSha256sum)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyAndOpensslSha256)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<double> g_send_ms, g_sum_ms;
void BM_SendFile(benchmark::State& bench) { timed(bench, g_send_ms, [](Incoming& in) { return in.send(); }); }
void BM_Sha256sum(benchmark::State& bench) {
  timed(bench, g_sum_ms, [](Incoming& in) { return in.sha256sum_source(); });
}
BENCHMARK(BM_SendFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_times_ms.empty()) {
    std::sort(g_times_ms.begin(), g_times_ms.end());
    std::printf("\nfigure receive_plan_crowded_ms %.2f ms\n", g_times_ms[g_times_ms.size() / 2]);
  }
  if (!g_receive_ms.empty() && !g_copy_ms.empty()) {
    const double ours = median(g_receive_ms), reference = median(g_copy_ms);
    std::printf("figure file_receive_262144000_ms %.1f ms\n", ours);
    std::printf("figure cp_sha256sum_262144000_ms %.1f ms\n", reference);
    std::printf("ratio file_receive_vs_cp_sha256 %.3f\n", ours / reference);
    if (!g_copy_openssl_ms.empty()) {
      const double fast = median(g_copy_openssl_ms);
      std::printf("figure cp_openssl_sha256_262144000_ms %.1f ms\n", fast);
      std::printf("ratio file_receive_vs_cp_openssl_sha256 %.3f\n", ours / fast);
    }
  }
  if (!g_send_ms.empty() && !g_sum_ms.empty()) {
    const double ours = median(g_send_ms), reference = median(g_sum_ms);
    std::printf("figure file_send_262144000_ms %.1f ms\n", ours);
    std::printf("figure sha256sum_262144000_ms %.1f ms\n", reference);
    std::printf("ratio file_send_vs_sha256sum %.3f\n", ours / reference);
  }
  return 0;
}
