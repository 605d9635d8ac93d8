// Wayland capture_frame without pacing, through the real capture worker on the test
// PipeWire source, next to a bare request/answer of the same bytes over a Unix stream
// socket pair between two processes, at 1920x1080 and 3840x2160.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collect_times.h"
#include "support/worker_world.h"
#include "velto/platform/portal_request.h"
#include "velto/platform/portal_session.h"
#include "velto/screen-capture/wayland_capturer.h"
#include "velto/test-support/fake_portal.h"
#include "velto/test-support/temp_dir.h"

namespace {

using namespace velto;

constexpr int kIterations = 40;
uint32_t g_width = 0, g_height = 0;

void bm_capture_frame(benchmark::State& state) {
  screen_capture::WaylandCapturer capturer(true);
  if (!capturer.start("wayland:57")) return state.SkipWithError("start failed");
  // The stream's first frame, outside the timing.
  for (int i = 0; i < 200; ++i) {
    auto f = capturer.capture_frame();
    if (!f) return state.SkipWithError("capture failed");
    if (*f) {
      capturer.recycle(std::move((*f)->data));
      break;
    }
  }
  for (auto _ : state) {
    auto frame = capturer.capture_frame();
    if (!frame) return state.SkipWithError("capture failed");
    if (*frame) capturer.recycle(std::move((*frame)->data));
    benchmark::DoNotOptimize(frame);
  }
}

bool read_all(int fd, uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// One request byte out, 21 + width * height * 4 bytes back from another process.
void bm_bare_socketpair(benchmark::State& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return state.SkipWithError("socketpair");
  const std::size_t size = 21 + static_cast<std::size_t>(g_width) * g_height * 4;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    std::vector<uint8_t> answer(size, 0x5a);
    uint8_t b;
    while (read_all(pair[1], &b, 1) && b == 1) {
      if (!write_all(pair[1], answer.data(), answer.size())) break;
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<uint8_t> in(size);
  const uint8_t request = 1;
  for (auto _ : state) {
    if (!write_all(pair[0], &request, 1) || !read_all(pair[0], in.data(), in.size()))
      return state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(in.data());
  }
  const uint8_t stop = 0;
  (void)write_all(pair[0], &stop, 1);
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  platform::PortalTimings t;
  t.response_wait = std::chrono::seconds(5);
  t.session_wait = std::chrono::seconds(20);
  t.holder = std::chrono::milliseconds(50);
  platform::set_portal_timings(t);
  testing::TempDir data;
  testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  testing::WorkerWorld world;
  screen_capture::set_capture_worker_program_for_testing(world.program());
  struct Size {
    const char* label;
    uint32_t width, height;
  } sizes[] = {{"1080p", 1920, 1080}, {"2160p", 3840, 2160}};
  std::vector<std::string> summary;
  for (const auto& size : sizes) {
    g_width = size.width;
    g_height = size.height;
    testing::FakePortalConfig config;
    config.streams = {testing::FakeStream{57, std::pair{static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)},
                                          std::nullopt, std::pair{0, 0}, std::nullopt}};
    testing::FakePortal portal(config);
    world.apply_to_process("width=" + std::to_string(size.width) + ",height=" + std::to_string(size.height) +
                           ",stride=" + std::to_string(size.width * 4) + ",interval_ms=1");
    const std::string l = size.label;
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark(("wayland_capture_frame/" + l).c_str(), bm_capture_frame)
        ->Iterations(kIterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("bare_socketpair/" + l).c_str(), bm_bare_socketpair)
        ->Iterations(kIterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    velto::bench::CollectTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.at("wayland_capture_frame/" + l);
    const double bare = reporter.at("bare_socketpair/" + l);
    char line[160];
    if (ours > 0 && bare > 0) {
      std::snprintf(line, sizeof line, "ratio wayland_frame_vs_socketpair_%s %.3f", size.label, ours / bare);
      summary.push_back(line);
    }
    if (ours > 0 && l == "2160p") {
      std::snprintf(line, sizeof line, "figure wayland_frame_fps_2160p %.1f fps", 1000.0 / ours);
      summary.push_back(line);
    }
    // The session dies with its portal; the next size prepares its own.
    platform::forget_closed_portal_session();
  }
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  screen_capture::set_capture_worker_program_for_testing("");
  benchmark::Shutdown();
  return 0;
}
