#include "velto/screen-capture/capturer.h"

#include <algorithm>

#include "velto/platform/displays.h"
#include "velto/screen-capture/composite_capturer.h"
#include "velto/screen-capture/wayland_capturer.h"
#include "velto/screen-capture/x11_capturer.h"

namespace velto::screen_capture {

uint32_t clamp_fps(uint32_t fps) { return std::clamp<uint32_t>(fps, 10, 30); }

std::unique_ptr<ScreenCapturer> capturer_for_session(bool as_composite_member) {
  if (platform::is_wayland_session()) return std::make_unique<WaylandCapturer>(as_composite_member);
  return std::make_unique<X11Capturer>();
}

std::unique_ptr<ScreenCapturer> capturer_for_display(const std::string& display_id) {
  if (platform::is_virtual_display(display_id)) return std::make_unique<CompositeCapturer>();
  return capturer_for_session(false);
}

}  // namespace velto::screen_capture
