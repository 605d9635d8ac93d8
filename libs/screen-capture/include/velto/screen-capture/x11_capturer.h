#pragma once
// The X11 capturer: one RandR monitor (or the whole screen) read out of the root window
// with GetImage, converted to BGRA, with the XFIXES pointer image drawn in. It refuses
// to capture while the desktop is locked.

#include <chrono>
#include <optional>

#include "velto/platform/displays.h"
#include "velto/platform/x11_connection.h"
#include "velto/screen-capture/capturer.h"

namespace velto::screen_capture {

class X11Capturer final : public ScreenCapturer {
 public:
  X11Capturer();

  CaptureResult<std::vector<CaptureDisplayInfo>> displays() override;
  CaptureResult<void> start(const std::string& display_id) override;
  CaptureResult<void> stop() override;
  void set_fps(uint32_t fps) override;
  void set_show_cursor(bool show) override;
  CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
  void recycle(std::vector<uint8_t> pixels) override { spare_ = std::move(pixels); }

  uint32_t fps() const { return fps_; }

 private:
  std::optional<platform::X11Connection> connection_;
  std::optional<platform::DisplayInfo> display_;
  std::chrono::steady_clock::time_point last_capture_;
  uint32_t fps_ = 15;
  bool show_cursor_ = true;
  std::vector<uint8_t> spare_;  // a recycled frame buffer, filled by the next capture
};

// The two X11 round trips of a frame, on an open connection. The image of `display`'s
// rectangle of the root window as BGRA, or "linux_capture_unavailable"; `reuse` as for
// convert_to_bgra.
CaptureResult<std::vector<uint8_t>> read_root_image(const platform::X11Connection& connection,
                                                    const platform::DisplayInfo& display,
                                                    std::vector<uint8_t> reuse = {});
// Draws the pointer into `frame`; any failure leaves the frame as it was.
void draw_pointer(const platform::X11Connection& connection, const platform::DisplayInfo& display,
                  std::vector<uint8_t>& frame);

}  // namespace velto::screen_capture
