// The composite capture of two 1920x1080 RandR monitors side by side, next to two single
// X11 captures of the same monitors taken one after the other, and the composite's own
// parts (the display check of every round, the painting of the image), on a private
// 3840x1080 Xvfb started here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "collect_times.h"
#include "velto/platform/displays.h"
#include "velto/screen-capture/composite_capturer.h"
#include "velto/screen-capture/x11_capturer.h"
#include "velto/test-support/xvfb_server.h"

namespace {

using namespace velto;
using screen_capture::CapturedFrame;

// The composite's own pacing is switched off through its test hook; its X11 members
// still pace at 30 frames a second, so every timed call gets a frame interval of pause
// before it and no capturer sleeps inside the timed part.
constexpr auto kFrameGap = std::chrono::milliseconds(34);
constexpr int kIterations = 60;

void paced(benchmark::State& state, auto&& body) {
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(kFrameGap);
    state.ResumeTiming();
    body();
  }
}

struct Monitors {
  platform::DisplayInfo left, right, all;
};
std::optional<Monitors> monitors;

// Frames handed back to their capturer once the next one replaced them, as the capture
// thread does.
struct Recycler {
  screen_capture::ScreenCapturer& capturer;
  std::optional<CapturedFrame> previous;
  bool take(benchmark::State& state) {
    auto frame = capturer.capture_frame();
    if (!frame || !frame->has_value()) {
      state.SkipWithError(frame ? "no frame" : frame.error().text().c_str());
      return false;
    }
    if (previous) capturer.recycle(std::move(previous->data));
    previous = std::move(**frame);
    return true;
  }
};

void bm_composite_frame(benchmark::State& state) {
  screen_capture::CompositeCapturer composite;
  composite.set_fps(30);
  composite.set_pacing_fps_for_testing(0);
  if (!composite.start(monitors->all.id)) return state.SkipWithError("start failed");
  Recycler r{composite, {}};
  // Both members deliver in every round, so every round gives an image.
  paced(state, [&] { r.take(state); });
}

void bm_two_singles(benchmark::State& state) {
  screen_capture::X11Capturer left, right;
  for (auto* c : {&left, &right}) c->set_fps(30);
  if (!left.start(monitors->left.id) || !right.start(monitors->right.id)) return state.SkipWithError("start failed");
  Recycler a{left, {}}, b{right, {}};
  paced(state, [&] {
    if (a.take(state)) b.take(state);
  });
}

void bm_display_check(benchmark::State& state) {
  paced(state, [&] {
    auto list = platform::list_displays();
    if (!list) return state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(platform::all_displays_entry(*list));
  });
}

void bm_compose(benchmark::State& state) {
  std::vector<screen_capture::CompositeMember> members(2);
  members[0].display = monitors->left;
  members[1].display = monitors->right;
  for (auto& m : members) {
    CapturedFrame f;
    f.display_id = m.display.id;
    f.width = m.display.width;
    f.height = m.display.height;
    f.data.assign(size_t{f.width} * f.height * 4, 0x40);
    m.frame = std::move(f);
  }
  std::vector<uint8_t> canvas;
  paced(state, [&] {
    auto image = screen_capture::compose_frames(monitors->all, members, std::move(canvas));
    if (!image || !image->has_value()) return state.SkipWithError("compose failed");
    canvas = std::move((*image)->data);
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // -s 1440: the screen saver must not blank the screen during a long run.
  testing::XvfbServer server({"-s", "1440", "-screen", "0", "3840x1080x24"});
  if (!server.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  // The left monitor takes over the screen's own output, so exactly two are listed.
  if (testing::run_shell("xrandr --setmonitor L 1920/508x1080/286+0+0 screen >/dev/null && "
                         "xrandr --setmonitor R 1920/508x1080/286+1920+0 none >/dev/null") != 0) {
    std::fprintf(stderr, "xrandr --setmonitor failed\n");
    return 1;
  }
  auto list = platform::list_displays();
  if (!list || list->size() != 3) {
    std::fprintf(stderr, "expected two monitors and the all-displays entry\n");
    return 1;
  }
  monitors = Monitors{(*list)[0], (*list)[1], (*list)[2]};

  const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
      {"composite_frame/2x1080p", bm_composite_frame},
      {"two_singles/2x1080p", bm_two_singles},
      {"display_check/2x1080p", bm_display_check},
      {"compose/2x1080p", bm_compose}};
  for (const auto& [name, fn] : benches) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  velto::bench::CollectTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double composite = reporter.at("composite_frame/2x1080p");
  const double singles = reporter.at("two_singles/2x1080p");
  if (composite > 0 && singles > 0) std::printf("ratio composite_vs_two_singles %.3f\n", composite / singles);
  if (composite > 0) std::printf("figure composite_fps_2x1080p %.1f fps\n", 1000.0 / composite);
  const std::pair<const char*, const char*> parts[] = {{"composite_frame", "composite_frame"},
                                                       {"two_singles", "composite_reference_two_singles"},
                                                       {"display_check", "composite_display_check"},
                                                       {"compose", "composite_compose"}};
  for (const auto& [bench, figure] : parts) {
    const double ms = reporter.at(std::string(bench) + "/2x1080p");
    if (ms > 0) std::printf("figure %s_2x1080p %.3f ms\n", figure, ms);
  }
  benchmark::Shutdown();
  return 0;
}
