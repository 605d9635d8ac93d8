// Cost of routing one command call: the exact match of its name in the catalogue and
// the decoding of its arguments from the payload the shell hands over.
//
//   figure router_dispatch <ns> ns   name lookup plus decoding the four arguments of
//                                     set_session_topology

#include <benchmark/benchmark.h>

#include <cstdio>

#include "command_args.h"
#include "command_catalogue.h"

namespace {

double g_ns = 0;

void BM_RouteAndDecode(benchmark::State& state) {
  const velto::commands::Payload payload = nlohmann::json::parse(
      R"({"sessionId":"11111111-0000-4000-8000-000000000001","hostDeviceId":"aaaaaaaa-0000-4000-8000-000000000001",)"
      R"("controllerDeviceId":"bbbbbbbb-0000-4000-8000-000000000002","leaseMs":5000})");
  const std::string name = "set_session_topology";
  for (auto _ : state) {
    const auto* info = velto::commands::find_command(name);
    benchmark::DoNotOptimize(info);
    velto::commands::Args args(info->name, payload);
    auto session = args.text("sessionId");
    auto host = args.text("hostDeviceId");
    auto controller = args.text("controllerDeviceId");
    auto lease = args.unsigned_int<std::uint64_t>("leaseMs");
    benchmark::DoNotOptimize(session);
    benchmark::DoNotOptimize(host);
    benchmark::DoNotOptimize(controller);
    benchmark::DoNotOptimize(lease);
  }
}
BENCHMARK(BM_RouteAndDecode);

void BM_LookupOnly(benchmark::State& state) {
  const std::string names[] = {"lan_stop", "set_session_topology", "installation_diagnostics_enabled", "not_a_command"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(velto::commands::find_command(names[i++ & 3]));
}
BENCHMARK(BM_LookupOnly);

class Capture : public benchmark::ConsoleReporter {
 public:
  // Plain text: the summary reads these lines, and colour codes would hide them.
  Capture() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name() == "BM_RouteAndDecode") g_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Capture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("figure router_dispatch %.1f ns\n", g_ns);
  return 0;
}
