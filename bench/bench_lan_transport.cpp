// LAN records next to bare ChaCha20-Poly1305 on the same 2 MiB messages in process,
// records over a veth pair between two namespaces next to raw TCP on the same pair,
// and the request set-up next to a bare TCP connect. Needs root for the namespaces.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "median_collector.h"
#include "velto/crypto/lan_records.h"
#include "velto/test-support/lan_netns.h"
#include "velto/transport/lan_transport.h"

namespace {

using namespace velto::crypto;
using namespace velto::transport;
using velto::testing::LanNetns;
using Side = LanNetns::Side;
using namespace std::chrono_literals;

constexpr std::int64_t k2m = 2 * 1024 * 1024;

std::vector<std::uint8_t> message_of(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  randombytes_buf(m.data(), m.size());
  return m;
}

LanKeyMaterial material() {
  LanKeyMaterial m;
  m.secret = velto::SecretBytes(32);
  randombytes_buf(m.secret.data(), 32);
  m.context.assign(89, 0x42);
  return m;
}

// Both benchmarks' medians (MB/s and real time in the benchmark's unit).
class Collector : public velto::bench::MedianCollector {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name == "median") times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    MedianCollector::ReportRuns(runs);
  }
  double time(const std::string& function) const {
    auto it = times_.find(function);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

LanNetns* g_ns = nullptr;

// ---- in process ----

struct Bare {
  std::uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
  Bare() { crypto_aead_chacha20poly1305_ietf_keygen(key); }
  void bump() {
    for (int i = 11; i >= 4 && ++nonce[i] == 0; --i) {
    }
  }
};

void BM_BareSeal(benchmark::State& state) {
  Bare bare;
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh output per message, as a sealed record is handed on.
    std::vector<std::uint8_t> out(message.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, message.data(), message.size(), nullptr, 0, nullptr,
                                              bare.nonce, bare.key);
    bare.bump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_LanSeal(benchmark::State& state) {
  auto keys = lan_crypto::derive_session_keys(material(), false);
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto record = lan_crypto::seal_record(keys.send, message);
    if (!record) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareOpen(benchmark::State& state) {
  Bare bare;
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> sealed(message.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, message.data(), message.size(), nullptr, 0, nullptr,
                                            bare.nonce, bare.key);
  for (auto _ : state) {
    std::vector<std::uint8_t> out(message.size());
    unsigned long long n = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                  bare.nonce, bare.key) != 0) {
      state.SkipWithError("bare open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_LanOpen(benchmark::State& state) {
  const LanKeyMaterial shared = material();
  auto host = lan_crypto::derive_session_keys(shared, false);
  auto controller = lan_crypto::derive_session_keys(shared, true);
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  // Records open only in order, so they are sealed ahead in batches, off the clock.
  std::vector<std::vector<std::uint8_t>> batch;
  std::size_t next = 0;
  auto refill = [&] {
    batch.clear();
    for (int i = 0; i < 16; ++i) batch.push_back(*lan_crypto::seal_record(host.send, message));
    next = 0;
  };
  refill();
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    auto opened = lan_crypto::open_record(controller.receive, batch[next]);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
    ++next;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// ---- over the veth pair ----

struct VethConnection {
  LanSocket host;
  LanSocket controller;
};

VethConnection connect_veth() {
  unsigned short port = 0;
  LanSocket listener(velto::testing::listen_in(*g_ns, Side::Host, g_ns->address(Side::Host), port));
  VethConnection c;
  c.controller = LanSocket(velto::testing::connect_in(*g_ns, Side::Controller, g_ns->address(Side::Host), port));
  c.host = LanSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return c;
}

void BM_LanRecordsVeth(benchmark::State& state) {
  auto c = connect_veth();
  const LanKeyMaterial shared = material();
  LanChannel sender_channel;
  sender_channel.keys = lan_crypto::derive_session_keys(shared, false);
  sender_channel.socket = std::move(c.host);
  LanChannel receiver_channel;
  receiver_channel.keys = lan_crypto::derive_session_keys(shared, true);
  receiver_channel.socket = std::move(c.controller);
  auto sender = std::move(sender_channel).split();
  auto receiver = std::move(receiver_channel).split();
  if (!sender || !receiver) {
    state.SkipWithError("no channel");
    return;
  }
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  std::thread pump([&] {
    while (lan_transport::send_record(sender->first, message)) {
    }
  });
  for (auto _ : state) {
    // As the connection's reader takes them: opened in the half's own buffer.
    auto record = lan_transport::recv_record_view(receiver->second);
    if (!record) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
  lan_transport::shutdown(receiver->second.socket.get());
  pump.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawTcpVeth(benchmark::State& state) {
  auto c = connect_veth();
  const auto message = message_of(static_cast<std::size_t>(state.range(0)));
  const int out = c.host.get();
  const int in = c.controller.get();
  std::thread pump([&] {
    // The same framing as a record: a 4-byte length, then the bytes.
    const std::uint32_t n = static_cast<std::uint32_t>(message.size());
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    for (;;) {
      if (!lan_transport::write_all(out, header, lan_transport::after(3s))) break;
      if (!lan_transport::write_all(out, message, lan_transport::after(3s))) break;
    }
  });
  std::vector<std::uint8_t> header(4);
  for (auto _ : state) {
    if (!lan_transport::recv_exact(in, header, lan_transport::after(8s))) {
      state.SkipWithError("receive failed");
      break;
    }
    std::vector<std::uint8_t> buffer(message.size());
    if (!lan_transport::recv_exact(in, buffer, lan_transport::after(8s))) {
      state.SkipWithError("receive failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  lan_transport::shutdown(in);
  pump.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// socket() and connect() on the calling thread, which has joined the controller's side.
LanSocket connect_here(const std::string& address, unsigned short port) {
  LanSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) s.reset();
  return s;
}

// A host-side server on its own thread in the host's namespace: each accepted
// connection runs `serve` until the listener is shut down.
class Server {
 public:
  explicit Server(std::function<void(LanSocket)> serve) {
    listener_ = LanSocket(velto::testing::listen_in(*g_ns, Side::Host, g_ns->address(Side::Host), port_));
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        LanSocket s(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!s.valid()) return;
        serve(std::move(s));
      }
    });
  }
  ~Server() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  LanSocket listener_;
  unsigned short port_ = 0;
  std::thread thread_;
};

void BM_RequestHandshakeVeth(benchmark::State& state) {
  Server server([](LanSocket s) { (void)lan_transport::request_handshake(std::move(s), "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c"); });
  LanNetns::Entered inside(*g_ns, Side::Controller);
  const std::string host = g_ns->address(Side::Host);
  for (auto _ : state) {
    LanSocket s = connect_here(host, server.port());
    auto channel = lan_transport::request_handshake(std::move(s), std::nullopt);
    if (!channel) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}

void BM_TcpConnectVeth(benchmark::State& state) {
  // Each connection is accepted and closed by the server before the next is made (as
  // a set-up is), so the listener's backlog never fills.
  Server server([](LanSocket) {});
  LanNetns::Entered inside(*g_ns, Side::Controller);
  const std::string host = g_ns->address(Side::Host);
  for (auto _ : state) {
    LanSocket s = connect_here(host, server.port());
    char byte = 0;
    if (!s.valid() || ::recv(s.get(), &byte, 1, 0) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
  }
}

#define VELTO_BENCH_2M(fn) BENCHMARK(fn)->Arg(k2m)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)
VELTO_BENCH_2M(BM_BareSeal);
VELTO_BENCH_2M(BM_LanSeal);
VELTO_BENCH_2M(BM_BareOpen);
VELTO_BENCH_2M(BM_LanOpen);
BENCHMARK(BM_RawTcpVeth)->Arg(k2m)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_LanRecordsVeth)->Arg(k2m)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_TcpConnectVeth)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RequestHandshakeVeth)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto ns = LanNetns::create();
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().c_str());
    return 1;
  }
  g_ns = ns->get();
  Collector collector;
  if (!velto::bench::run_benchmarks(argc, argv, collector)) return 1;
  std::printf("\n");
  const double lan_seal = collector.mbps("BM_LanSeal", k2m), bare_seal = collector.mbps("BM_BareSeal", k2m);
  const double lan_open = collector.mbps("BM_LanOpen", k2m), bare_open = collector.mbps("BM_BareOpen", k2m);
  const double records = collector.mbps("BM_LanRecordsVeth", k2m, "0.500", 3, true);
  const double tcp = collector.mbps("BM_RawTcpVeth", k2m, "0.500", 3, true);
  std::printf("figure lan_record_seal_2m %.1f MB/s\n", lan_seal);
  std::printf("figure aead_seal_2m %.1f MB/s\n", bare_seal);
  std::printf("figure lan_record_open_2m %.1f MB/s\n", lan_open);
  std::printf("figure aead_open_2m %.1f MB/s\n", bare_open);
  std::printf("figure lan_records_veth_2m %.1f MB/s\n", records);
  std::printf("figure tcp_veth_2m %.1f MB/s\n", tcp);
  if (bare_seal > 0) std::printf("ratio lan_record_seal_vs_aead_2m %.3f\n", lan_seal / bare_seal);
  if (bare_open > 0) std::printf("ratio lan_record_open_vs_aead_2m %.3f\n", lan_open / bare_open);
  if (tcp > 0) std::printf("ratio lan_records_vs_tcp_veth_2m %.3f\n", records / tcp);
  std::printf("figure lan_request_handshake_ms %.3f ms\n", collector.time("BM_RequestHandshakeVeth"));
  std::printf("figure tcp_connect_veth_ms %.3f ms\n", collector.time("BM_TcpConnectVeth"));
  return 0;
}
