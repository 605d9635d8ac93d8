#pragma once
// The capturer of a Wayland session. Capturing goes through the process-wide portal
// session and a capture worker process; until that road is built in, start answers
// "linux_pipewire_unavailable", as it does whenever the portal cannot be had.

#include <chrono>

#include "velto/screen-capture/capturer.h"

namespace velto::screen_capture {

class WaylandCapturer final : public ScreenCapturer {
 public:
  // skip_pacing: a member of a composite capture, which paces for all its members.
  explicit WaylandCapturer(bool skip_pacing = false);

  CaptureResult<std::vector<CaptureDisplayInfo>> displays() override;
  CaptureResult<void> start(const std::string& display_id) override;
  CaptureResult<void> stop() override;
  void set_fps(uint32_t fps) override;
  // The pointer is part of the portal's stream.
  void set_show_cursor(bool) override {}
  CaptureResult<std::optional<CapturedFrame>> capture_frame() override;

  bool skips_pacing() const { return skip_pacing_; }

 private:
  std::chrono::steady_clock::time_point last_capture_;
  uint32_t fps_ = 15;
  bool skip_pacing_;
};

}  // namespace velto::screen_capture
