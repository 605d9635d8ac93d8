// Seal and open throughput of peer records (chunked, replay-checked, reassembled) next
// to bare ChaCha20-Poly1305 IETF on the same message bytes, in the same run.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "median_collector.h"
#include "velto/crypto/noise.h"
#include "velto/crypto/peer_channel.h"
#include "velto/test-support/peer_channel_pair.h"

namespace {

using namespace velto::crypto;

velto::testing::ReadyChannels ready_pair() { return velto::testing::ready_channels(); }

std::vector<std::uint8_t> message_of(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  randombytes_buf(m.data(), m.size());
  return m;
}

void BM_PeerSeal(benchmark::State& state) {
  auto pair = ready_pair();
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto records = peer_channel::seal_chunked(pair.controller, PeerRecordKind::Files, message);
    if (!records) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PeerOpen(benchmark::State& state) {
  auto pair = ready_pair();
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  // Every counter opens once, so the records are sealed ahead in batches, off the clock.
  std::vector<std::vector<WireRecord>> batch;
  std::size_t next = 0;
  auto refill = [&] {
    batch.clear();
    for (int i = 0; i < 16; ++i) batch.push_back(*peer_channel::seal_chunked(pair.controller, PeerRecordKind::Files, message));
    next = 0;
  };
  refill();
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    std::optional<velto::SecretBytes> out;
    for (const auto& record : batch[next]) {
      auto r = peer_channel::open_record(pair.host, PeerRecordKind::Files, record);
      if (!r) {
        state.SkipWithError("open failed");
        break;
      }
      if (r->has_value()) out = std::move(**r);
    }
    if (!out || out->size() != message.size()) state.SkipWithError("message not reassembled");
    benchmark::DoNotOptimize(out);
    ++next;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

struct Bare {
  std::uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
  Bare() { crypto_aead_chacha20poly1305_ietf_keygen(key); }
  void bump() {
    for (int i = 4; i < 12 && ++nonce[i] == 0; ++i) {
    }
  }
};

void BM_BareSeal(benchmark::State& state) {
  Bare bare;
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(message.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
  for (auto _ : state) {
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, message.data(), message.size(), nullptr, 0,
                                              nullptr, bare.nonce, bare.key);
    bare.bump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareOpen(benchmark::State& state) {
  Bare bare;
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> sealed(message.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, message.data(), message.size(), nullptr, 0,
                                            nullptr, bare.nonce, bare.key);
  std::vector<std::uint8_t> out(message.size());
  for (auto _ : state) {
    unsigned long long n = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                  bare.nonce, bare.key) != 0) {
      state.SkipWithError("bare open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t k64k = 64 * 1024;
constexpr std::int64_t k2m = 2 * 1024 * 1024;

// Each pair is measured back to back, with repetitions, and compared by the medians.
#define VELTO_BENCH(fn) BENCHMARK(fn)->Arg(k64k)->Arg(k2m)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)
VELTO_BENCH(BM_BareSeal);
VELTO_BENCH(BM_PeerSeal);
VELTO_BENCH(BM_BareOpen);
VELTO_BENCH(BM_PeerOpen);

}  // namespace

int main(int argc, char** argv) {
  velto::bench::MedianCollector collector;
  if (!velto::bench::run_benchmarks(argc, argv, collector)) return 1;
  auto get = [&](const char* fn, std::int64_t size) { return collector.mbps(fn, size); };
  std::printf("\n");
  const std::pair<const char*, std::int64_t> sizes[] = {{"64k", k64k}, {"2m", k2m}};
  for (const auto& [label, size] : sizes) {
    const double peer_seal = get("BM_PeerSeal", size), bare_seal = get("BM_BareSeal", size);
    const double peer_open = get("BM_PeerOpen", size), bare_open = get("BM_BareOpen", size);
    std::printf("figure peer_seal_%s %.1f MB/s\n", label, peer_seal);
    std::printf("figure aead_seal_%s %.1f MB/s\n", label, bare_seal);
    std::printf("figure peer_open_%s %.1f MB/s\n", label, peer_open);
    std::printf("figure aead_open_%s %.1f MB/s\n", label, bare_open);
    if (bare_seal > 0) std::printf("ratio peer_seal_vs_aead_%s %.3f\n", label, peer_seal / bare_seal);
    if (bare_open > 0) std::printf("ratio peer_open_vs_aead_%s %.3f\n", label, peer_open / bare_open);
  }
  return 0;
}
