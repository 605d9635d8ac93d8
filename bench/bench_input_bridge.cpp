// "/input" under load: requests per second through the loopback endpoint, and the time
// from the start of a POST to the desktop delivering its pointer move to a witness X
// client, at the front end's 40 moves a second and at full speed. A private Xvfb, the
// real X11 back end on the executor thread and raw TCP clients (one request per
// connection, as the endpoint serves them). The desktop-lock question each event's
// readiness check may need is timed on its own: a fresh answer is asked for after each
// pause longer than the answer is kept.
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_input/session_commands.h"
#include "host_input_bridge/input_bridge.h"
#include "startup.h"
#include "velto/common/runtime.h"
#include "velto/input/x11_injection.h"
#include "velto/platform/desktop_lock.h"
#include "velto/test-support/raw_http.h"
#include "velto/test-support/x11_witness.h"
#include "velto/test-support/xvfb_server.h"

namespace {

using namespace velto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSession = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";
constexpr int kWidth = 1280, kHeight = 720;

struct Rig {
  std::uint16_t port = 0;
  std::string token;

  bool move(int px, int py) const {
    char body[160];
    std::snprintf(body, sizeof body, R"({"action":"inject","event":{"type":"mouse_move","x":%.9f,"y":%.9f}})",
                  px / double(kWidth - 1), py / double(kHeight - 1));
    std::string b(body);
    std::string request = "POST /input HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nOrigin: velto://localhost\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
                          "\r\n\r\n" + b;
    auto r = testing::raw_exchange(port, request);
    return r && r->status == 200;
  }
};

Rig* g_rig = nullptr;
testing::X11Witness* g_witness = nullptr;

// Distinct points that stay clear of the witness's marker row.
std::pair<int, int> point(int i) { return {10 + i % 1200, 100 + (i / 1200) % 500}; }

void bm_input_bridge_request(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    auto [x, y] = point(i++);
    if (!g_rig->move(x, y)) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)g_witness->take(0, 100ms);
}
BENCHMARK(bm_input_bridge_request)->Unit(benchmark::kMicrosecond);

struct Latencies {
  double p50 = 0, p99 = 0, rate = 0;
  bool ok = false;
};

// `gap` between the starts of two requests; zero: each starts when the last is answered.
Latencies measure(int count, Clock::duration gap) {
  (void)g_witness->take(0, 100ms);
  std::map<std::pair<int, int>, Clock::time_point> sent;
  auto begin = Clock::now();
  auto next = begin;
  for (int i = 0; i < count; ++i) {
    if (gap > Clock::duration::zero()) {
      std::this_thread::sleep_until(next);
      next += gap;
    }
    auto p = point(i);
    sent[p] = Clock::now();
    if (!g_rig->move(p.first, p.second)) return {};
  }
  auto elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  bool arrived = false;
  auto events = g_witness->until_mark(arrived, 30s);
  std::vector<double> ms;
  for (const auto& e : events) {
    if (e.kind != testing::WitnessEvent::Kind::motion) continue;
    auto it = sent.find({e.root_x, e.root_y});
    if (it == sent.end()) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(e.seen - it->second).count());
    sent.erase(it);
  }
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.99), count / elapsed, sent.empty()};
}

// The desktop-lock question itself, away from the HTTP path: each call comes after a
// pause past the 250 ms an answer is kept, so each one asks the desktop.
Latencies lock_refresh(int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(300ms);
    auto start = Clock::now();
    auto answer = platform::desktop_lock_state();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!answer) return {};
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), ms.back(), 0, true};
}

}  // namespace

int main(int argc, char** argv) {
  app::settle_text_locale_environment();
  testing::XvfbServer server({"-s", "1440", "-screen", "0", "1280x720x24"});
  if (!server.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  testing::ScopedEnv display("DISPLAY", server.display());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing::ScopedEnv session_type("XDG_SESSION_TYPE", "x11");
  auto witness = testing::X11Witness::open();
  if (!witness) return 1;
  g_witness = witness.get();

  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  host_input::HostInputState input;
  host_input_bridge::HostInputBridgeState bridges;
  // Renewed well past the run: a lease ends the bridge.
  auto now = input.clock().now();
  if (!host_input::start_or_renew_input_session(input, kSession, "host", true, true, now + 30min, now)) return 1;
  auto bridge = host_input_bridge::open_input_bridge("main", input, bridges, kSession, std::nullopt, rt.get_executor(),
                                                     "velto://localhost");
  if (!bridge) return 1;
  Rig rig{static_cast<std::uint16_t>(std::stoi(bridge->url.substr(bridge->url.rfind(':') + 1))), bridge->token};
  g_rig = &rig;
  if (!rig.move(600, 300)) return 1;  // the adapter starts on the first request

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  auto paced = measure(400, 25ms);
  auto full = measure(2000, Clock::duration::zero());
  auto refresh = lock_refresh(12);
  host_input::shutdown_host_input(input);
  if (!paced.ok || !full.ok) {
    std::fprintf(stderr, "some moves never reached the witness\n");
    return 1;
  }
  std::printf("figure input_bridge_latency_p50 %.3f ms\n", paced.p50);
  std::printf("figure input_bridge_latency_p99 %.3f ms\n", paced.p99);
  std::printf("figure input_bridge_latency_full_speed_p50 %.3f ms\n", full.p50);
  std::printf("figure input_bridge_latency_full_speed_p99 %.3f ms\n", full.p99);
  std::printf("figure input_bridge_rate %.0f req/s\n", full.rate);
  if (refresh.ok) {
    std::printf("figure desktop_lock_refresh_p50 %.3f ms\n", refresh.p50);
    std::printf("figure desktop_lock_refresh_max %.3f ms\n", refresh.p99);
  }
  return 0;
}
