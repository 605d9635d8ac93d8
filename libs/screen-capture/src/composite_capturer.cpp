#include "velto/screen-capture/composite_capturer.h"

#include "velto/platform/displays.h"

namespace velto::screen_capture {

CaptureResult<std::vector<CaptureDisplayInfo>> CompositeCapturer::displays() {
  auto list = platform::list_displays();
  if (!list) return capture_failure("capture_display_changed");
  std::vector<CaptureDisplayInfo> out;
  for (const auto& d : *list) out.push_back({d.id, d.name, d.width, d.height, d.is_primary});
  return out;
}

CaptureResult<void> CompositeCapturer::start(const std::string&) {
  return capture_failure("capture_display_changed");
}

}  // namespace velto::screen_capture
