#include "velto/screen-capture/wayland_capturer.h"

#include "velto/platform/displays.h"

namespace velto::screen_capture {

WaylandCapturer::WaylandCapturer(bool skip_pacing)
    : last_capture_(std::chrono::steady_clock::now() - std::chrono::seconds(1)), skip_pacing_(skip_pacing) {}

CaptureResult<std::vector<CaptureDisplayInfo>> WaylandCapturer::displays() {
  auto list = platform::list_displays();
  if (!list) return capture_failure("linux_pipewire_unavailable");
  std::vector<CaptureDisplayInfo> out;
  for (const auto& d : *list) out.push_back({d.id, d.name, d.width, d.height, d.is_primary});
  return out;
}

CaptureResult<void> WaylandCapturer::start(const std::string&) {
  return capture_failure("linux_pipewire_unavailable");
}

CaptureResult<void> WaylandCapturer::stop() { return {}; }

void WaylandCapturer::set_fps(uint32_t fps) { fps_ = clamp_fps(fps); }

CaptureResult<std::optional<CapturedFrame>> WaylandCapturer::capture_frame() {
  // Never started: nothing to deliver.
  return std::optional<CapturedFrame>();
}

}  // namespace velto::screen_capture
