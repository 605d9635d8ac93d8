// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The controller's password connect over a veth pair between two namespaces: from
// lan_connect until the connection's link exists (channel set-up with its Argon2id
// stretch, the driver's hello and the host's pending answer), next to Argon2id alone in
// the same run. Each side has its own runtime, whose threads live in its namespace.
// The host's attempt window is moved on after every connect so the share listener's
// limit of five a minute does not throttle the loop. Needs root for the namespaces.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "local_lan/lan_commands.h"
#include "median_collector.h"
#include "session_topology.h"
#include "velto/crypto/lan_password.h"
#include "velto/test-support/lan_netns.h"

namespace {

using namespace velto;
using namespace velto::local_lan;
using velto::testing::LanNetns;
using Side = LanNetns::Side;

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

class QuietShell final : public LanShell {
 public:
  QuietShell() { states_.topology = std::make_shared<session_topology::SessionTopology>(); }
  void emit_to_main(std::string_view, const nlohmann::json&) const override {}
  SessionStates session_states() const override { return states_; }

 private:
  SessionStates states_;
};

LanNetns* g_ns = nullptr;

struct End {
  std::unique_ptr<Runtime> runtime;
  LocalLanState state;
  std::shared_ptr<std::atomic<std::int64_t>> offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
  LanContext context() {
    LanContext c;
    c.runtime = runtime.get();
    c.shell = std::make_shared<QuietShell>();
    c.primary = state.primary();
    c.desktop_check = [] { return Status{}; };
    c.addresses = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
    c.random = system_random();
    c.clock = [o = offset_s] { return lan_session::Clock::now() + std::chrono::seconds(o->load()); };
    return c;
  }
  std::size_t peers() {
    auto guard = state.primary()->lock();
    return guard ? (**guard).peers.size() : 0;
  }
};

void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_Argon2id(benchmark::State& state) {
  std::array<std::uint8_t, 64> input{};
  input.fill(0x5a);
  std::array<std::uint8_t, 64> out{};
  for (auto _ : state) {
    if (!crypto::lan_crypto::argon2id_stretch(input, out)) {
      state.SkipWithError("argon2id failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_LanConnectPassword(benchmark::State& state) {
  End host;
  End controller;
  g_ns->run_in(Side::Host, [&] { host.runtime = std::make_unique<Runtime>(RuntimeOptions{2, 8}); });
  g_ns->run_in(Side::Controller, [&] { controller.runtime = std::make_unique<Runtime>(RuntimeOptions{2, 8}); });
  const std::string host_ip = g_ns->address(Side::Host);
  auto shared = host.runtime->block_on(
      start_share(host.context(), "main", {host_ip, 0, "Host", std::string(64, 'a'), LocalPermissions{}}));
  if (!shared) {
    state.SkipWithError(shared.error().c_str());
    return;
  }
  const std::uint16_t port = (*shared)["share"]["port"];
  const std::string password = (*shared)["share"]["password"];

  for (auto _ : state) {
    ConnectRequest r;
    r.ip = host_ip;
    r.port = port;
    r.password = SecretBytes(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    r.device_name = "Controller";
    r.device_id = std::string(64, 'c');
    auto connected = controller.runtime->block_on(connect_to_host(controller.context(), "main", std::move(r)));
    state.PauseTiming();
    if (!connected) {
      state.SkipWithError(connected.error().c_str());
      break;
    }
    const std::string connection_id = (*connected)["peers"][0]["connectionId"];
    (void)controller.runtime->block_on(stop(controller.context(), "main", {connection_id, {}, {}, {}}));
    wait_until([&] { return host.peers() == 0 && controller.peers() == 0; });
    host.offset_s->fetch_add(61);
    state.ResumeTiming();
  }
  LocalLanState::shutdown(host.state.primary());
  LocalLanState::shutdown(controller.state.primary());
  controller.runtime->shutdown();
  host.runtime->shutdown();
}

#define VELTO_BENCH_MS(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()
VELTO_BENCH_MS(BM_Argon2id);
VELTO_BENCH_MS(BM_LanConnectPassword);

}  // namespace

int main(int argc, char** argv) {
  auto ns = LanNetns::create();
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().c_str());
    return 1;
  }
  g_ns = ns->get();
  Collector collector;
  if (!velto::bench::run_with_warm_heap(argc, argv, collector)) return 1;
  std::printf("\n");
  const double connect = collector.time("BM_LanConnectPassword");
  const double argon2id = collector.time("BM_Argon2id");
  std::printf("figure lan_connect_password_ms %.3f ms\n", connect);
  std::printf("figure argon2id_ms %.3f ms\n", argon2id);
  if (argon2id > 0) std::printf("ratio lan_connect_password_vs_argon2id %.3f\n", connect / argon2id);
  return 0;
}
