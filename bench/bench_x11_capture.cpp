// One X11 capture_frame and its parts (display listing, lock check, image transfer)
// next to a bare GetImage and a bare XShmGetImage of the same rectangle (alone, and
// followed by the conversion to BGRA), on private
// Xvfb servers of 1920x1080 and 3840x2160 started here.
#include <benchmark/benchmark.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "collect_times.h"
#include "velto/platform/desktop_lock.h"
#include "velto/platform/displays.h"
#include "velto/screen-capture/x11_capturer.h"
#include "velto/screen-capture/x11_pixels.h"
#include "velto/test-support/xvfb_server.h"

namespace {

using namespace velto;

// Capture runs at 30 frames a second; every timed call gets a frame interval of pause
// before it, so the capturer never sleeps inside the timed part and the lock answer is
// reused as often as it would be in a real capture.
constexpr auto kFrameGap = std::chrono::milliseconds(34);
constexpr int kIterations = 30;

void paced(benchmark::State& state, auto&& body) {
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(kFrameGap);
    state.ResumeTiming();
    body();
  }
}

// The first frame of a capture pays once what a running capture never waits for again:
// the desktop's first lock question (with its bus connection), the segment's
// attachment. At 30 frames a second the lock answer is then refreshed ahead of its
// expiry, off the capture's path, so the timed frames are taken after one untimed
// frame, which is reported on its own line.
double g_first_frame_ms = 0;

void first_frame(benchmark::State& state, screen_capture::X11Capturer& capturer) {
  const auto started = std::chrono::steady_clock::now();
  auto frame = capturer.capture_frame();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  g_first_frame_ms = std::max(g_first_frame_ms, took.count());
  if (!frame || !frame->has_value()) state.SkipWithError("capture failed");
  std::this_thread::sleep_for(kFrameGap);
}

void bm_capture_frame(benchmark::State& state) {
  screen_capture::X11Capturer capturer;
  capturer.set_fps(30);
  if (!capturer.start("primary")) return state.SkipWithError("start failed");
  first_frame(state, capturer);
  paced(state, [&] {
    auto frame = capturer.capture_frame();
    if (!frame || !frame->has_value()) state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(frame);
  });
}

// As the capture thread drives it: each frame's pixels go back to the capturer once the
// next frame has replaced it, so no frame faults in fresh memory.
void bm_capture_frame_recycled(benchmark::State& state) {
  screen_capture::X11Capturer capturer;
  capturer.set_fps(30);
  if (!capturer.start("primary")) return state.SkipWithError("start failed");
  first_frame(state, capturer);
  std::optional<screen_capture::CapturedFrame> previous;
  paced(state, [&] {
    auto frame = capturer.capture_frame();
    if (!frame || !frame->has_value()) return state.SkipWithError("capture failed");
    if (previous) capturer.recycle(std::move(previous->data));
    previous = std::move(**frame);
  });
}

void bm_listing(benchmark::State& state) {
  auto primary = platform::find_display("primary");
  if (!primary) return state.SkipWithError("no display");
  paced(state, [&] { benchmark::DoNotOptimize(platform::find_display(primary->id)); });
}

void bm_lock_check(benchmark::State& state) {
  paced(state, [&] {
    auto lock = platform::desktop_lock_state();
    if (!lock) state.SkipWithError(lock.error().c_str());
    benchmark::DoNotOptimize(lock);
  });
}

void bm_image_transfer(benchmark::State& state) {
  auto display = platform::find_display("primary");
  auto conn = platform::open_x11_connection();
  if (!display || !conn) return state.SkipWithError("no display");
  screen_capture::RootImageReader reader;
  paced(state, [&] {
    auto pixels = reader.read(*conn, *display);
    if (!pixels) return state.SkipWithError("image failed");
    screen_capture::draw_pointer(*conn, *display, *pixels);
    benchmark::DoNotOptimize(pixels);
  });
}

void bm_bare_getimage(benchmark::State& state) {
  auto display = platform::find_display("primary");
  if (!display) return state.SkipWithError("no display");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  paced(state, [&] {
    auto* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(display->x),
                         static_cast<int16_t>(display->y), static_cast<uint16_t>(display->width),
                         static_cast<uint16_t>(display->height), ~0u),
        nullptr);
    if (!reply) state.SkipWithError("GetImage failed");
    benchmark::DoNotOptimize(reply);
    free(reply);
  });
  xcb_disconnect(c);
}

enum class AfterShm { nothing, convert_kept, convert_fresh };

// The same rectangle into one shared-memory segment; then nothing, or the capturer's
// one-pass conversion to BGRA into a buffer kept across frames or into a fresh
// zero-filled one. The converting forms have no display check, lock check or pointer:
// they are the least any capture that hands out a BGRA frame of its own pays.
void bare_shm(benchmark::State& state, AfterShm after) {
  auto display = platform::find_display("primary");
  auto conn = platform::open_x11_connection();
  if (!display || !conn) return state.SkipWithError("no display");
  xcb_connection_t* c = conn->get();
  const xcb_screen_t* screen = conn->screen();
  const auto format = screen_capture::pixel_format(*conn, screen->root_depth, screen->root_visual);
  const std::size_t size = std::size_t{display->width} * display->height * 4;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  void* pixels = shmat(id, nullptr, 0);
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0));
  shmctl(id, IPC_RMID, nullptr);
  // The kept buffer is faulted in before the timed frames, as a recycled frame is.
  std::vector<uint8_t> kept(after == AfterShm::convert_kept ? size : 0);
  if (error) {
    free(error);
    state.SkipWithError("MIT-SHM attach failed");
  } else if (!format) {
    state.SkipWithError("no root format");
  } else {
    paced(state, [&] {
      auto* reply = xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, screen->root, static_cast<int16_t>(display->x), static_cast<int16_t>(display->y),
                               static_cast<uint16_t>(display->width), static_cast<uint16_t>(display->height), ~0u,
                               XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
          nullptr);
      if (!reply) return state.SkipWithError("ShmGetImage failed");
      const std::span<const uint8_t> image(static_cast<const uint8_t*>(pixels), std::min<std::size_t>(reply->size, size));
      if (after != AfterShm::nothing) {
        auto frame = screen_capture::convert_to_bgra(*format, image, display->width, display->height,
                                                     after == AfterShm::convert_kept ? std::move(kept) : std::vector<uint8_t>{});
        if (!frame) state.SkipWithError("conversion failed");
        else if (after == AfterShm::convert_kept) kept = std::move(*frame);
        benchmark::DoNotOptimize(frame);
      }
      benchmark::DoNotOptimize(reply);
      free(reply);
    });
  }
  shmdt(pixels);
}

void bm_bare_shm(benchmark::State& state) { bare_shm(state, AfterShm::nothing); }
void bm_bare_shm_convert(benchmark::State& state) { bare_shm(state, AfterShm::convert_kept); }
void bm_bare_shm_convert_fresh(benchmark::State& state) { bare_shm(state, AfterShm::convert_fresh); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Size {
    const char* label;
    const char* screen;
  } sizes[] = {{"1080p", "1920x1080x24"}, {"2160p", "3840x2160x24"}};
  std::vector<std::string> summary;
  for (const auto& size : sizes) {
    // -s 1440: the screen saver must not blank the screen during a long run.
    testing::XvfbServer server({"-s", "1440", "-screen", "0", size.screen});
    if (server.display().empty()) {
      std::fprintf(stderr, "Xvfb %s did not start\n", size.screen);
      return 1;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    const std::string l = size.label;
    benchmark::ClearRegisteredBenchmarks();
    const std::pair<std::string, void (*)(benchmark::State&)> benches[] = {
        {"capture_frame/" + l, bm_capture_frame}, {"capture_recycled_frame/" + l, bm_capture_frame_recycled},
        {"display_listing/" + l, bm_listing},
        {"lock_check/" + l, bm_lock_check},       {"image_transfer/" + l, bm_image_transfer},
        {"bare_getimage/" + l, bm_bare_getimage}, {"bare_shm/" + l, bm_bare_shm},
        {"bare_shm_convert/" + l, bm_bare_shm_convert}, {"bare_shm_convert_fresh/" + l, bm_bare_shm_convert_fresh}};
    for (const auto& [name, fn] : benches) {
      benchmark::RegisterBenchmark(name.c_str(), fn)
          ->Iterations(kIterations)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    velto::bench::CollectTimes reporter;
    g_first_frame_ms = 0;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_first_frame_ms > 0) {
      char line[160];
      std::snprintf(line, sizeof line, "figure x11_first_frame_%s %.3f ms", size.label, g_first_frame_ms);
      summary.push_back(line);
    }
    auto at = [&](const std::string& name) { return reporter.at(name); };
    for (const char* reference : {"getimage", "shm"}) {
      const double bare = at(std::string("bare_") + reference + "/" + l);
      for (const char* kind : {"capture", "capture_recycled"}) {
        const double ours = at(std::string(kind) + "_frame/" + l);
        if (ours <= 0 || bare <= 0) continue;
        char line[160];
        std::snprintf(line, sizeof line, "ratio x11_%s_vs_%s_%s %.3f", kind, reference, size.label, ours / bare);
        summary.push_back(line);
      }
    }
    // How far above the bare transfer a conversion alone puts any capture: the floor of
    // the two capture ratios against it.
    const double shm = at("bare_shm/" + l);
    for (const char* kind : {"bare_shm_convert", "bare_shm_convert_fresh"}) {
      const double ms = at(std::string(kind) + "/" + l);
      if (ms <= 0 || shm <= 0) continue;
      char line[160];
      std::snprintf(line, sizeof line, "ratio x11_%s_vs_shm_%s %.3f", kind, size.label, ms / shm);
      summary.push_back(line);
    }
    for (const char* part : {"capture_frame", "capture_recycled_frame", "display_listing", "lock_check", "image_transfer",
                             "bare_getimage", "bare_shm", "bare_shm_convert", "bare_shm_convert_fresh"}) {
      const double ms = at(std::string(part) + "/" + l);
      if (ms <= 0) continue;
      char line[160];
      std::snprintf(line, sizeof line, "figure x11_%s_%s %.3f ms", part, size.label, ms);
      summary.push_back(line);
    }
  }
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
