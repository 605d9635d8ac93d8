// The LAN data gate against the strict JSON parse of the same text: a received data
// message is parsed once and then checked, so the check must cost a small part of the
// parse even for the largest payloads (a 1.8 MB frame, a 1.6 MB clipboard image),
// whose contents it measures without decoding.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "local_lan/connection.h"
#include "local_lan/envelope.h"
#include "median_collector.h"
#include "velto/common/json.h"

namespace {

using namespace velto;
using namespace velto::local_lan;

const std::string kSession = "3c2b1a09-8f7e-4d6c-b5a4-938271605f4e";
const std::string kStream = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";

std::string base64_like(std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (std::size_t i = 0; i < n; ++i) s[i] = kAlphabet[(i * 7 + i / 64) % 64];
  return s;
}

// 0: a "frame" of 1.8 MB, 1: a "clipboard_image" of 1.6 MB.
std::string envelope_text(int which) {
  nlohmann::json payload;
  if (which == 0) {
    payload = {{"type", "frame"},        {"jpegBase64", base64_like(1800000)},
               {"width", 1920},          {"height", 1080},
               {"displayId", "screen-0"}, {"streamGeneration", kStream},
               {"format", "jpeg"},       {"screenWidth", 1920},
               {"screenHeight", 1080},   {"x", 0},
               {"y", 0},                 {"patchWidth", 1920},
               {"patchHeight", 1080},    {"keyframe", true}};
  } else {
    payload = {{"type", "clipboard_image"}, {"format", "png"}, {"data", base64_like(1600000)}};
  }
  return nlohmann::json{{"sessionId", kSession}, {"sequence", 1}, {"payload", payload}}.dump();
}

// A controller's record with an active session: the frame and the image arrive from
// the host.
struct ControllerRecord {
  LanConnection record;
  Instant now = lan_session::Clock::now();
  ControllerRecord() {
    lan_session::LanSessionRecord s;
    s.session_id = kSession;
    s.connection_id = kStream;
    s.deadline = now + std::chrono::hours(1);
    s.hard_limit = now + std::chrono::hours(2);
    s.permissions = {true, true, true, true};
    s.role = LanRole::Controller;
    s.state = LanSessionState::Active;
    record.host_state.session = s;
    record.link.emplace();
  }
};

void BM_StrictParse(benchmark::State& state) {
  const std::string text = envelope_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = json::parse_strict(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CheckEnvelope(benchmark::State& state) {
  const std::string text = envelope_text(static_cast<int>(state.range(0)));
  const auto value = json::parse_strict(text);
  ControllerRecord r;
  for (auto _ : state) {
    r.record.link->last_received_sequence = 0;
    auto verdict = check_envelope(r.record, *value, Direction::incoming, r.now);
    if (!verdict || !*verdict) state.SkipWithError("envelope refused");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#define VELTO_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)
VELTO_BENCH(BM_StrictParse);
VELTO_BENCH(BM_CheckEnvelope);

}  // namespace

int main(int argc, char** argv) {
  velto::bench::MedianCollector collector;
  if (!velto::bench::run_benchmarks(argc, argv, collector)) return 1;
  std::printf("\n");
  const std::pair<const char*, std::int64_t> kinds[] = {{"frame", 0}, {"clipboard_image", 1}};
  for (const auto& [label, arg] : kinds) {
    const double parse = collector.mbps("BM_StrictParse", arg);
    const double check = collector.mbps("BM_CheckEnvelope", arg);
    std::printf("figure lan_envelope_check_%s %.1f MB/s\n", label, check);
    std::printf("figure lan_envelope_strict_parse_%s %.1f MB/s\n", label, parse);
    if (parse > 0) {
      std::printf("ratio lan_envelope_check_vs_parse_%s %.3f\n", label, check / parse);
    }
  }
  return 0;
}
