#pragma once
// The capturer of the virtual display that spans every real display ("all-displays:"
// ids). Joining the member images is not built yet: start answers
// "capture_display_changed", the composite's own failure code.

#include "velto/screen-capture/capturer.h"

namespace velto::screen_capture {

class CompositeCapturer final : public ScreenCapturer {
 public:
  CaptureResult<std::vector<CaptureDisplayInfo>> displays() override;
  CaptureResult<void> start(const std::string& display_id) override;
  CaptureResult<void> stop() override { return {}; }
  void set_fps(uint32_t fps) override { fps_ = clamp_fps(fps); }
  void set_show_cursor(bool show) override { show_cursor_ = show; }
  CaptureResult<std::optional<CapturedFrame>> capture_frame() override { return std::optional<CapturedFrame>(); }

 private:
  uint32_t fps_ = 15;
  bool show_cursor_ = true;
};

}  // namespace velto::screen_capture
