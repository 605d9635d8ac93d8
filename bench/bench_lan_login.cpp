// The LAN password login: KE1 to both session keys in process (real Argon2id) next to
// the Argon2id stretch alone in the same run, and the whole login over a veth pair
// between two namespaces. Needs root for the namespaces.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local_lan/password_login.h"
#include "median_collector.h"
#include "velto/crypto/lan_password.h"
#include "velto/test-support/lan_netns.h"
#include "velto/transport/lan_transport.h"

namespace {

using namespace velto::crypto;
using namespace velto::transport;
using velto::testing::LanNetns;
using Side = LanNetns::Side;

constexpr std::string_view kPassword = "Kq7vX2pL";
constexpr std::string_view kShareId = "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";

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

const LanSharePassword& record() {
  static const LanSharePassword r = *lan_crypto::register_share_password(kPassword, kShareId);
  return r;
}

void BM_OpaqueLogin(benchmark::State& state) {
  const auto& share = record();
  const auto context = *lan_crypto::opaque_context(kShareId);
  for (auto _ : state) {
    auto client = lan_crypto::client_login_start(kPassword, context);
    auto server = lan_crypto::server_login_start(share, client->first);
    auto finished = lan_crypto::client_login_finish(client->second, kPassword, server->first);
    if (!finished) {
      state.SkipWithError("login failed");
      break;
    }
    auto host = lan_crypto::server_login_finish(server->second, finished->ke3);
    if (!host) {
      state.SkipWithError("login failed");
      break;
    }
    benchmark::DoNotOptimize(host);
  }
}

void BM_Argon2id(benchmark::State& state) {
  std::array<std::uint8_t, 64> input{};
  input.fill(0x5a);
  std::array<std::uint8_t, 64> out{};
  for (auto _ : state) {
    if (!lan_crypto::argon2id_stretch(input, out)) {
      state.SkipWithError("argon2id failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_LanPasswordLoginVeth(benchmark::State& state) {
  auto shared = std::make_shared<const LanSharePassword>(record());
  unsigned short port = 0;
  LanSocket listener(velto::testing::listen_in(*g_ns, Side::Host, g_ns->address(Side::Host), port));
  std::thread server([&] {
    for (;;) {
      LanSocket s(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!s.valid()) return;
      (void)velto::local_lan::authenticate_lan_peer(std::move(s), shared);
    }
  });
  LanNetns::Entered inside(*g_ns, Side::Controller);
  velto::local_lan::LanConnectRequest request;
  ::inet_pton(AF_INET, g_ns->address(Side::Host).c_str(), request.address.data());
  request.port = port;
  request.password = velto::SecretBytes(reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size());
  for (auto _ : state) {
    auto channel = velto::local_lan::connect_lan_host(request);
    if (!channel) {
      state.SkipWithError("login failed");
      break;
    }
  }
  ::shutdown(listener.get(), SHUT_RDWR);
  server.join();
}

#define VELTO_BENCH_MS(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()
VELTO_BENCH_MS(BM_Argon2id);
VELTO_BENCH_MS(BM_OpaqueLogin);
VELTO_BENCH_MS(BM_LanPasswordLoginVeth);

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
  const double login = collector.time("BM_OpaqueLogin");
  const double argon2id = collector.time("BM_Argon2id");
  std::printf("figure opaque_login_ms %.3f ms\n", login);
  std::printf("figure argon2id_ms %.3f ms\n", argon2id);
  if (argon2id > 0) std::printf("ratio opaque_login_vs_argon2id %.3f\n", login / argon2id);
  std::printf("figure lan_password_login_ms %.3f ms\n", collector.time("BM_LanPasswordLoginVeth"));
  return 0;
}
