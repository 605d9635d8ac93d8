// The frame command's path for a 1920x1080 keyframe (capture map, lease check, display
// lookup on a private Xvfb, frame copy, JPEG encoding within the relay limit, base64)
// next to a bare libjpeg-turbo encode of the same pixels at the same quality, for a
// desktop-like picture and a noisy one at quality 80 and 90. A noisy picture that a
// bare encode leaves above the relay limit costs the frame path a second encode at a
// lower quality.
#include <benchmark/benchmark.h>

#include <jpeglib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/screen_capture.h"
#include "collect_times.h"
#include "capture/capture_commands.h"
#include "host_input/state.h"
#include "velto/platform/displays.h"
#include "velto/test-support/xvfb_server.h"

namespace {

using namespace velto;
using capture::CapturedFrame;

// The same id keys the lease map, the capture map and every frame request, so a request finds both
// entries.
const std::string kSession = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";
constexpr uint32_t kW = 1920, kH = 1080;

// Writes blue, green, red and 255, the byte order that JCS_EXT_BGRX reads in bare_jpeg. Nothing is
// bounds-checked, so callers must keep x below kW and y below kH. Pixel (1, 1) starts at byte
// (1920 + 1) * 4 = 7684.
void put(std::vector<uint8_t>& px, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = 255;
}

// Flat panels, window frames and rows of small glyph-like marks, as a desktop shows.
std::vector<uint8_t> desktop_like() {
  std::vector<uint8_t> px(std::size_t{kW} * kH * 4);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) put(px, x, y, 40, 70 + y / 24, 110);
  }
  // Windows are painted in this order, so the second hides the first where they overlap (x 700 to
  // 1019, y 300 to 729). Each rectangle has to lie inside the screen, because put does not check.
  struct Win {
    uint32_t x, y, w, h;
  } wins[] = {{120, 90, 900, 640}, {700, 300, 1000, 620}, {0, kH - 40, kW, 40}};
  for (const auto& w : wins) {
    for (uint32_t y = w.y; y < w.y + w.h; ++y) {
      for (uint32_t x = w.x; x < w.x + w.w; ++x) {
        const bool bar = y < w.y + 28;
        // Below the bar, 11 of every 18 rows carry marks, and every third 90-pixel column stays
        // blank. At (121, 118) in the first window the row test gives 28 % 18 = 10 and the pattern
        // (847 + 354) % 11 = 2, so the pixel is dark.
        const bool glyph = !bar && (y - w.y) % 18 < 11 && (x * 7 + y * 3) % 11 < 5 && (x / 90) % 3 != 2;
        if (bar) put(px, x, y, 60, 60, 70);
        else if (glyph) put(px, x, y, 20, 20, 20);
        else put(px, x, y, 245, 245, 245);
      }
    }
  }
  return px;
}

// A smooth gradient under strong per-pixel noise, as a photo or video would give.
std::vector<uint8_t> noisy() {
  std::vector<uint8_t> px(std::size_t{kW} * kH * 4);
  // The fixed seed gives one build the same noise on every run, which keeps sizes and times
  // comparable.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-24, 24);
  // Without the clamp, a sum outside 0 to 255 would wrap: -24 at the left edge would become 232
  // instead of 0, and 254 + 24 at the right edge would become 22 instead of 255.
  auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      // The unsigned gradient is turned into int before the noise is added, so that negative noise
      // gives a negative sum for clamp to catch.
      put(px, x, y, clamp(int(x * 255 / kW) + noise(rng)), clamp(int(y * 255 / kH) + noise(rng)),
          clamp(128 + noise(rng)));
    }
  }
  return px;
}

// Serves one picture once, then has nothing new.
class StillCapturer final : public screen_capture::ScreenCapturer {
 public:
  explicit StillCapturer(CapturedFrame frame) : frame_(std::move(frame)) {}
  screen_capture::CaptureResult<std::vector<screen_capture::CaptureDisplayInfo>> displays() override {
    return std::vector<screen_capture::CaptureDisplayInfo>{};
  }
  screen_capture::CaptureResult<void> start(const std::string&) override { return {}; }
  screen_capture::CaptureResult<void> stop() override { return {}; }
  void set_fps(uint32_t) override {}
  void set_show_cursor(bool) override {}
  screen_capture::CaptureResult<std::optional<CapturedFrame>> capture_frame() override {
    // The pause keeps the capture thread from spinning through empty results while requests are
    // being timed.
    if (served_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return std::optional<CapturedFrame>();
    }
    served_ = true;
    return std::optional<CapturedFrame>(frame_);
  }

 private:
  CapturedFrame frame_;
  bool served_ = false;
};

std::size_t bare_jpeg(const std::vector<uint8_t>& px, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error handler has to be in place before jpeg_create_compress, which may already report
  // through it. The standard one ends the process on a fatal error, so there is no error return to
  // check.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, the library allocates the output itself and leaves it to the
  // caller to free. The size is final only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;
  // The defaults depend on in_color_space, so that is set first; they also reset quality and
  // sampling, so those are set afterwards.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  // From quality 90 on, luma factors of 1 keep chroma at full resolution (4:4:4). Below that, the
  // default 2x2 luma factors halve chroma in both directions.
  if (quality >= 90) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPROW> rows(kH);
  for (uint32_t y = 0; y < kH; ++y) rows[y] = const_cast<JSAMPROW>(px.data() + std::size_t{y} * kW * 4);
  while (c.next_scanline < kH) jpeg_write_scanlines(&c, rows.data() + c.next_scanline, kH - c.next_scanline);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

struct Fixture {
  std::shared_ptr<host_input::HostInputState> input = std::make_shared<host_input::HostInputState>();
  capture::CaptureServices services;
  bool ok = false;

  Fixture(const std::vector<uint8_t>& px, uint8_t quality) {
    // The picture has a fixed size, so a primary display of any other size ends the set-up with ok
    // still false.
    auto display = platform::find_display("primary");
    if (!display || display->width != kW || display->height != kH) return;
    {
      // The inner scope releases the lease lock before the capture thread starts. The hour's
      // deadline far outlasts a timed run.
      auto leases = input->capture_leases->lock();
      (**leases)[kSession] = host_input::CaptureLease{
          std::make_shared<host_input::LeaseCell>(host_input::steady_clock(),
                                                  std::chrono::steady_clock::now() + std::chrono::hours(1)),
          host_input::make_flag()};
    }
    services = capture::desktop_capture_services(std::make_shared<capture::CaptureMap>(), input);
    CapturedFrame frame;
    frame.display_id = display->id;
    frame.data = px;
    frame.width = kW;
    frame.height = kH;
    auto env = capture::default_capture_thread_env();
    env.is_wayland = [] { return true; };  // an empty result just asks again
    auto record = capture::spawn_capture_thread(std::make_unique<StillCapturer>(frame), 0, quality, 30, false,
                                                display->id, display.value(), kSession, env);
    if (!record) return;
    // Polls up to 2000 times, at least 1 ms apart, for the first stored frame, so that the wait
    // stays out of the timing. The slot's lock is dropped before each sleep to let the capture
    // thread store. Running out of polls is not an error here; bm_frame checks each result.
    for (int i = 0; i < 2000; ++i) {
      bool served = false;
      {
        auto slot = (*record)->shared->latest_frame.lock();
        served = slot && **slot;
      }
      if (served) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The record moves into the map only now, because the loop above still reads through it.
    auto map = services.captures->lock();
    (**map)[kSession] = std::move(record).value();
    ok = true;
  }
  ~Fixture() {
    capture::stop_all_screen_captures(*services.captures);
    host_input::shutdown_host_input(*input);
  }
};

// Keyed by "frame/" or "bare/" plus the case name. Each iteration overwrites its entry, so main
// prints the last size.
std::map<std::string, std::size_t> g_bytes;

// The fixture is built outside the timed loop. The library may call this function several times
// while it looks for an iteration count, and each call then sets up a new capture.
void bm_frame(benchmark::State& state, const std::vector<uint8_t>* px, int quality, std::string label) {
  Fixture f(*px, static_cast<uint8_t>(quality));
  if (!f.ok) return state.SkipWithError("capture set-up failed");
  for (auto _ : state) {
    auto frame = capture::next_screen_frame(f.services, true, kSession);
    if (!frame || !*frame) return state.SkipWithError(frame ? "no frame" : frame.error().c_str());
    // Four base64 characters stand for three bytes. Padding is counted too, so a padded result can
    // be up to two bytes high: 100 bytes become 136 characters and are reported as 102.
    g_bytes[label] = (*frame)->jpeg_base64.size() / 4 * 3;
    benchmark::DoNotOptimize(frame);
  }
}

void bm_bare(benchmark::State& state, const std::vector<uint8_t>* px, int quality, std::string label) {
  for (auto _ : state) {
    g_bytes[label] = bare_jpeg(*px, quality);
    benchmark::ClobberMemory();
  }
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testing::XvfbServer server({"-s", "1440", "-screen", "0", "1920x1080x24"});
  if (!server.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  // The environment is set before any fixture looks up a display, so the look-ups go to the
  // private server and not to the caller's desktop session.
  setenv("DISPLAY", server.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "x11", 1);
  // The cases and the registered benchmarks hold pointers to these two pictures, so they must live
  // until the runs are over.
  const std::vector<uint8_t> desktop = desktop_like(), noise = noisy();
  struct Case {
    std::string name;  // the summary's infix: "" for the desktop picture
    const std::vector<uint8_t>* px;
    int quality;
  };
  std::vector<Case> cases;
  for (int q : {80, 90}) {
    cases.push_back({"1080p_q" + std::to_string(q), &desktop, q});
    cases.push_back({"noisy_1080p_q" + std::to_string(q), &noise, q});
  }
  for (const auto& c : cases) {
    // Real time sets the iteration count and the reported time, so waits on other threads and the
    // X server are included.
    benchmark::RegisterBenchmark(("next_screen_frame/" + c.name).c_str(), bm_frame, c.px, c.quality, "frame/" + c.name)
        ->UseRealTime()
        ->MinTime(1.0)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("bare_jpeg/" + c.name).c_str(), bm_bare, c.px, c.quality, "bare/" + c.name)
        ->UseRealTime()
        ->MinTime(1.0)
        ->Unit(benchmark::kMillisecond);
  }
  velto::bench::CollectTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto at = [&](const std::string& name) { return reporter.at(name); };
  for (const auto& c : cases) {
    const double ours = at("next_screen_frame/" + c.name), bare = at("bare_jpeg/" + c.name);
    // A case lacking a positive time on either side prints nothing, which also avoids dividing by
    // zero.
    if (ours <= 0 || bare <= 0) continue;
    std::printf("ratio frame_vs_bare_jpeg_%s %.3f\n", c.name.c_str(), ours / bare);
    // Processor time of the calling thread leaves out the waits for the X server (and
    // the look-up thread's work), which a loaded machine stretches.
    const double ours_cpu = reporter.cpu_at("next_screen_frame/" + c.name);
    const double bare_cpu = reporter.cpu_at("bare_jpeg/" + c.name);
    if (ours_cpu > 0 && bare_cpu > 0) {
      std::printf("ratio frame_vs_bare_jpeg_cpu_%s %.3f\n", c.name.c_str(), ours_cpu / bare_cpu);
    }
    // Times are in milliseconds, as registered above, so 8 ms gives 125 fps.
    std::printf("figure frame_fps_%s %.1f fps\n", c.name.c_str(), 1000.0 / ours);
    std::printf("figure frame_latency_%s %.2f ms\n", c.name.c_str(), ours);
    std::printf("figure bare_jpeg_%s %.2f ms\n", c.name.c_str(), bare);
    std::printf("figure frame_bytes_%s %zu bytes\n", c.name.c_str(), g_bytes["frame/" + c.name]);
    std::printf("figure bare_jpeg_bytes_%s %zu bytes\n", c.name.c_str(), g_bytes["bare/" + c.name]);
  }
  benchmark::Shutdown();
  return 0;
}
