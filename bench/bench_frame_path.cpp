// The whole path of a 1920x1080 keyframe at quality 80 for a desktop picture drawn on
// a private Xvfb: the capture thread's real X11 capture of the screen (lock check,
// display look-ups, shared-memory image, conversion, pointer) and next_screen_frame's
// body (lease check, display look-up, JPEG within the relay limit, base64), one frame
// at a time, next to a bare XShmGetImage of the same screen plus a libjpeg-turbo
// encode of it with the same settings, in the same run.
#include <benchmark/benchmark.h>

#include <jpeglib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/screen_capture.h"
#include "capture/capture_commands.h"
#include "collect_times.h"
#include "host_input/state.h"
#include "velto/platform/displays.h"
#include "velto/screen-capture/x11_capturer.h"
#include "velto/test-support/xvfb_server.h"

namespace {

using namespace velto;
using capture::CapturedFrame;
using Clock = std::chrono::steady_clock;

const std::string kSession = "0c4e2f7a-9b1d-4a3c-8e5f-6d7b8a9c0e1f";
constexpr uint32_t kW = 1920, kH = 1080;
constexpr int kQuality = 80;
// Capture runs at 30 frames a second: every timed frame gets a frame interval of pause
// before it, so the capturer never sleeps inside the timed part.
constexpr auto kFrameGap = std::chrono::milliseconds(34);

// Flat panels, window frames and rows of small glyph-like marks, as a desktop shows,
// drawn on the root window in the server's 8-8-8 layout.
void draw_desktop(xcb_connection_t* c, const xcb_screen_t* screen) {
  auto colour = [](uint32_t x, uint32_t y) -> uint32_t {
    struct Win {
      uint32_t x, y, w, h;
    } wins[] = {{0, kH - 40, kW, 40}, {700, 300, 1000, 620}, {120, 90, 900, 640}};
    for (const auto& w : wins) {
      if (x < w.x || x >= w.x + w.w || y < w.y || y >= w.y + w.h) continue;
      if (y < w.y + 28) return 0x3c3c46;
      const bool glyph = (y - w.y) % 18 < 11 && (x * 7 + y * 3) % 11 < 5 && (x / 90) % 3 != 2;
      return glyph ? 0x141414 : 0xf5f5f5;
    }
    return 0x280000 | ((70 + y / 24) << 8) | 110;
  };
  const uint32_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  constexpr uint32_t kStrip = 16;
  std::vector<uint32_t> strip(std::size_t{kW} * kStrip);
  for (uint32_t y0 = 0; y0 < kH; y0 += kStrip) {
    for (uint32_t y = 0; y < kStrip; ++y) {
      for (uint32_t x = 0; x < kW; ++x) strip[std::size_t{y} * kW + x] = colour(x, y0 + y);
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kW, kStrip, 0, static_cast<int16_t>(y0), 0,
                  screen->root_depth, static_cast<uint32_t>(strip.size() * 4),
                  reinterpret_cast<const uint8_t*>(strip.data()));
  }
  xcb_free_gc(c, gc);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// The real X11 capturer, one frame per ticket: the capture thread waits for the bench
// to ask for each frame and has nothing new in between.
class SteppedCapturer final : public screen_capture::ScreenCapturer {
 public:
  screen_capture::CaptureResult<std::vector<screen_capture::CaptureDisplayInfo>> displays() override {
    return inner_.displays();
  }
  screen_capture::CaptureResult<void> start(const std::string& id) override { return inner_.start(id); }
  screen_capture::CaptureResult<void> stop() override { return inner_.stop(); }
  void set_fps(uint32_t fps) override { inner_.set_fps(fps); }
  void set_show_cursor(bool show) override { inner_.set_show_cursor(show); }
  void recycle(std::vector<uint8_t> pixels) override { inner_.recycle(std::move(pixels)); }
  screen_capture::CaptureResult<std::optional<CapturedFrame>> capture_frame() override {
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return tickets_ > 0; })) {
        return std::optional<CapturedFrame>();
      }
      --tickets_;
    }
    return inner_.capture_frame();
  }
  void ask() {
    {
      std::lock_guard lock(mutex_);
      ++tickets_;
    }
    cv_.notify_one();
  }

 private:
  screen_capture::X11Capturer inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int tickets_ = 0;
};

struct FramePath {
  std::shared_ptr<host_input::HostInputState> input = std::make_shared<host_input::HostInputState>();
  capture::CaptureServices services;
  SteppedCapturer* capturer = nullptr;
  std::shared_ptr<capture::CaptureShared> shared;
  bool ok = false;

  FramePath() {
    auto display = platform::find_display("primary");
    if (!display || display->width != kW || display->height != kH) return;
    {
      auto leases = input->capture_leases->lock();
      (**leases)[kSession] = host_input::CaptureLease{
          std::make_shared<host_input::LeaseCell>(host_input::steady_clock(), Clock::now() + std::chrono::hours(1)),
          host_input::make_flag()};
    }
    services = capture::desktop_capture_services(std::make_shared<capture::CaptureMap>(), input);
    auto stepped = std::make_unique<SteppedCapturer>();
    capturer = stepped.get();
    auto env = capture::default_capture_thread_env();
    env.is_wayland = [] { return true; };  // an empty result just asks again
    auto record = capture::spawn_capture_thread(std::move(stepped), 0, kQuality, 30, true, display->id,
                                                display.value(), kSession, env);
    if (!record) return;
    shared = (*record)->shared;
    auto map = services.captures->lock();
    (**map)[kSession] = std::move(record).value();
    ok = true;
  }
  ~FramePath() {
    capture::stop_all_screen_captures(*services.captures);
    host_input::shutdown_host_input(*input);
  }

  // One new frame captured and stored by the capture thread.
  bool capture_one() {
    capture::SharedFrame before;
    if (auto slot = shared->latest_frame.lock()) before = **slot;
    capturer->ask();
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < limit) {
      {
        auto slot = shared->latest_frame.lock();
        if (slot && **slot && **slot != before) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
  }
};

std::size_t g_frame_bytes = 0, g_bare_bytes = 0;

// The session's first frame pays once what a running capture never waits for again
// (the desktop's first lock question with its bus connection, the capturer's set-up):
// at 30 frames a second the lock answer is refreshed ahead of its expiry, off the
// capture's path. It is taken untimed and reported on its own line.
double g_first_frame_ms = 0;

void bm_frame_path(benchmark::State& state) {
  FramePath path;
  if (!path.ok) return state.SkipWithError("capture set-up failed");
  {
    const auto started = Clock::now();
    if (!path.capture_one()) return state.SkipWithError("no frame captured");
    auto frame = capture::next_screen_frame(path.services, true, kSession);
    if (!frame || !*frame) return state.SkipWithError(frame ? "no frame" : frame.error().c_str());
    g_first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(kFrameGap);
    state.ResumeTiming();
    if (!path.capture_one()) return state.SkipWithError("no frame captured");
    auto frame = capture::next_screen_frame(path.services, true, kSession);
    if (!frame || !*frame) return state.SkipWithError(frame ? "no frame" : frame.error().c_str());
    g_frame_bytes = (*frame)->jpeg_base64.size() / 4 * 3;
    benchmark::DoNotOptimize(frame);
  }
}

std::size_t encode(const uint8_t* pixels, std::size_t stride) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&c);
  c.dct_method = JDCT_ISLOW;
  jpeg_set_quality(&c, kQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPROW> rows(kH);
  for (uint32_t y = 0; y < kH; ++y) rows[y] = const_cast<JSAMPROW>(pixels + std::size_t{y} * stride);
  while (c.next_scanline < kH) jpeg_write_scanlines(&c, rows.data() + c.next_scanline, kH - c.next_scanline);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

// XShmGetImage of the screen into one segment, then the encode straight from it.
void bm_bare(benchmark::State& state) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::size_t size = std::size_t{kW} * kH * 4;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  auto* pixels = static_cast<uint8_t*>(shmat(id, nullptr, 0));
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0));
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    std::free(error);
    state.SkipWithError("MIT-SHM attach failed");
  } else {
    for (auto _ : state) {
      state.PauseTiming();
      std::this_thread::sleep_for(kFrameGap);
      state.ResumeTiming();
      auto* reply = xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, screen->root, 0, 0, kW, kH, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr);
      if (!reply) return state.SkipWithError("ShmGetImage failed");
      std::free(reply);
      g_bare_bytes = encode(pixels, std::size_t{kW} * 4);
      benchmark::ClobberMemory();
    }
  }
  shmdt(pixels);
  xcb_disconnect(c);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // -s 1440: the screen saver must not blank the screen during a long run.
  testing::XvfbServer server({"-s", "1440", "-screen", "0", "1920x1080x24"});
  if (!server.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "x11", 1);
  {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    draw_desktop(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data);
    xcb_disconnect(c);
  }
  benchmark::RegisterBenchmark("frame_path/1080p_q80", bm_frame_path)
      ->UseRealTime()
      ->Iterations(90)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("bare_shm_jpeg/1080p_q80", bm_bare)
      ->UseRealTime()
      ->Iterations(90)
      ->Unit(benchmark::kMillisecond);
  velto::bench::CollectTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.at("frame_path/1080p_q80"), bare = reporter.at("bare_shm_jpeg/1080p_q80");
  if (ours > 0 && bare > 0) {
    std::printf("figure frame_path_fps_1080p_q80 %.1f fps\n", 1000.0 / ours);
    std::printf("figure frame_path_latency_1080p_q80 %.2f ms\n", ours);
    std::printf("figure bare_shm_jpeg_1080p_q80 %.2f ms\n", bare);
    std::printf("figure frame_path_first_frame_1080p_q80 %.2f ms\n", g_first_frame_ms);
    std::printf("figure frame_path_bytes_1080p_q80 %zu bytes\n", g_frame_bytes);
    std::printf("figure bare_shm_jpeg_bytes_1080p_q80 %zu bytes\n", g_bare_bytes);
    std::printf("ratio frame_path_vs_bare_1080p_q80 %.3f\n", ours / bare);
  }
  benchmark::Shutdown();
  return 0;
}
