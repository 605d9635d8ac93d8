// Input injection as the desktop sees it, on a private Xvfb started here: 2000 pointer
// moves and 2000 key presses sent through inject_input into a live host input session.
// One pass times each event from the call until the witness X client receives it; a
// second pass sends them back to back (each call still awaited) and, like the xdotool
// pass beside it, counts the time until the witness has seen the last one. A key is
// two calls (press and release): the call rate counts both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_input/operation_commands.h"
#include "host_input/session_commands.h"
#include "startup.h"
#include "velto/common/runtime.h"
#include "velto/input/x11_injection.h"
#include "velto/test-support/x11_witness.h"
#include "velto/test-support/xvfb_server.h"

extern char** environ;

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;
using testing::WitnessEvent;
using Kind = WitnessEvent::Kind;

constexpr int kMoves = 2000;
constexpr int kKeys = 2000;
constexpr auto kArrivalLimit = std::chrono::seconds(10);
constexpr const char* kSession = "5b7f9c2e-1d3a-4e6b-8c9d-0a1b2c3d4e5f";

struct Run {
  double seconds = 0;
  int events = 0;
  int calls = 0;  // inject_input calls
  std::vector<double> latencies_ms;
  bool ok = false;
};

Run latency_run, ours_run, xdotool_run;
testing::X11Witness* witness = nullptr;

// Consecutive moves differ, so every one is a motion; y stays clear of the witness's
// marker row.
float move_x(int i) { return static_cast<float>(i % 1000) / 1000.0f; }

// Waits for the next event of `kind` and returns when it arrived.
std::optional<Clock::time_point> arrival_of(Kind kind) {
  for (;;) {
    auto events = witness->take(1, kArrivalLimit);
    if (events.empty()) return std::nullopt;
    for (const auto& e : events) {
      if (e.kind == kind) return e.seen;
    }
  }
}

// Counts events of `kind` until `n` have arrived; false when they stop coming.
bool await_events(Kind kind, int n) {
  int seen = 0;
  while (seen < n) {
    auto events = witness->take(1, kArrivalLimit);
    if (events.empty()) return false;
    seen += static_cast<int>(
        std::count_if(events.begin(), events.end(), [kind](const WitnessEvent& e) { return e.kind == kind; }));
  }
  return true;
}

void bm_inject_input(benchmark::State& state, bool per_event) {
  Runtime runtime;
  host_input::HostInputOptions options;
  options.sink = [](const std::string&, session_log::DiagnosticRecord) {};  // keep the user's logs clean
  host_input::HostInputState host(std::move(options));
  auto renew = [&] {
    return runtime.block_on(
        host_input::apply_input_session(runtime, "main", host, kSession, "host", true, true, 35000));
  };
  auto inject = [&](input::InputEventDto event) {
    return static_cast<bool>(runtime.block_on(host_input::inject_input(
        "main", host, kSession, std::move(event), std::nullopt, std::nullopt, std::nullopt)));
  };
  for (auto _ : state) {
    if (!renew()) return state.SkipWithError("session start failed");
    (void)witness->take(0, std::chrono::milliseconds(0));
    Run run;
    const auto start = Clock::now();
    for (int i = 0; i < kMoves; ++i) {
      const auto sent = Clock::now();
      if (!inject(input::dto::MouseMove{move_x(i), 0.5f})) return state.SkipWithError("move failed");
      if (!per_event) continue;
      auto seen = arrival_of(Kind::motion);
      if (!seen) return state.SkipWithError("move never arrived");
      run.latencies_ms.push_back(std::chrono::duration<double, std::milli>(*seen - sent).count());
    }
    if (!per_event && !await_events(Kind::motion, kMoves)) return state.SkipWithError("moves never arrived");
    if (!renew()) return state.SkipWithError("renewal failed");
    for (int i = 0; i < kKeys; ++i) {
      const auto sent = Clock::now();
      if (!inject(input::dto::KeyDown{65})) return state.SkipWithError("key press failed");
      if (per_event) {
        auto seen = arrival_of(Kind::key_press);
        if (!seen) return state.SkipWithError("key never arrived");
        run.latencies_ms.push_back(std::chrono::duration<double, std::milli>(*seen - sent).count());
      }
      if (!inject(input::dto::KeyUp{65})) return state.SkipWithError("key release failed");
      if (per_event && !arrival_of(Kind::key_release)) return state.SkipWithError("key release never arrived");
    }
    if (!per_event && !await_events(Kind::key_release, kKeys)) return state.SkipWithError("keys never arrived");
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.events = kMoves + kKeys;
    run.calls = kMoves + 2 * kKeys;
    run.ok = true;
    (per_event ? latency_run : ours_run) = std::move(run);
  }
}

// A text of the longest length typed through one inject_input call: it outlasts the
// 3 s answer limit, and the answer still comes when the last character is typed.
double text_ms = 0;
void bm_inject_text(benchmark::State& state) {
  Runtime runtime;
  host_input::HostInputOptions options;
  options.sink = [](const std::string&, session_log::DiagnosticRecord) {};
  host_input::HostInputState host(std::move(options));
  const std::string text(512, 'a');
  for (auto _ : state) {
    if (!runtime.block_on(host_input::apply_input_session(runtime, "main", host, kSession, "host", true, true, 35000))) {
      return state.SkipWithError("session start failed");
    }
    (void)witness->take(0, std::chrono::milliseconds(0));
    const auto start = Clock::now();
    auto typed = runtime.block_on(host_input::inject_input("main", host, kSession, input::dto::TextInput{text},
                                                           std::nullopt, std::nullopt, std::nullopt));
    if (!typed) return state.SkipWithError(("text failed: " + typed.error()).c_str());
    if (!await_events(Kind::key_release, 512)) return state.SkipWithError("text never arrived");
    text_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
}

bool run_xdotool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same events from one xdotool process per kind, counted once the witness has
// seen the last of them.
void bm_xdotool(benchmark::State& state) {
  std::vector<std::string> moves = {"xdotool"};
  for (int i = 0; i < kMoves; ++i) {
    moves.insert(moves.end(), {"mousemove", std::to_string(static_cast<int>(move_x(i) * 1919.0f + 0.5f)), "540"});
  }
  std::vector<std::string> keys = {"xdotool", "key", "--delay", "0"};
  for (int i = 0; i < kKeys; ++i) keys.push_back("a");
  for (auto _ : state) {
    (void)witness->take(0, std::chrono::milliseconds(0));
    const auto start = Clock::now();
    if (!run_xdotool(moves)) return state.SkipWithError("xdotool mousemove failed");
    if (!await_events(Kind::motion, kMoves)) return state.SkipWithError("xdotool moves never arrived");
    if (!run_xdotool(keys)) return state.SkipWithError("xdotool key failed");
    if (!await_events(Kind::key_release, kKeys)) return state.SkipWithError("xdotool keys never arrived");
    xdotool_run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    xdotool_run.events = kMoves + kKeys;
    xdotool_run.ok = true;
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  app::settle_text_locale_environment();
  testing::XvfbServer server({"-s", "1440", "-screen", "0", "1920x1080x24"});
  if (!server.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  setenv("XDG_SESSION_TYPE", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  auto watching = testing::X11Witness::open();
  if (!watching) {
    std::fprintf(stderr, "the witness could not open its window\n");
    return 1;
  }
  witness = watching.get();

  benchmark::RegisterBenchmark("inject_input_latency/2000_moves_2000_keys", bm_inject_input, true)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("inject_input_rate/2000_moves_2000_keys", bm_inject_input, false)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("xdotool/2000_moves_2000_keys", bm_xdotool)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("inject_input_text/512_characters", bm_inject_text)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();

  if (latency_run.ok) {
    std::printf("figure inject_latency_p50 %.3f ms\n", percentile(latency_run.latencies_ms, 0.50));
    std::printf("figure inject_latency_p99 %.3f ms\n", percentile(latency_run.latencies_ms, 0.99));
  }
  if (ours_run.ok) {
    const double rate = ours_run.events / ours_run.seconds;
    std::printf("figure inject_rate %.1f events/s\n", rate);
    std::printf("figure inject_calls_per_s %.1f calls/s\n", ours_run.calls / ours_run.seconds);
    if (xdotool_run.ok) {
      const double reference = xdotool_run.events / xdotool_run.seconds;
      std::printf("figure xdotool_rate %.1f events/s\n", reference);
      std::printf("ratio inject_rate_vs_xdotool %.3f\n", rate / reference);
    }
  }
  if (text_ms > 0) std::printf("figure inject_text_512_characters %.1f ms\n", text_ms);
  benchmark::Shutdown();
  return 0;
}
