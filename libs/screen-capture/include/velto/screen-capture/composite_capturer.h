#pragma once
// The capturer of the virtual display that spans every real display ("all-displays:"
// ids): one ordinary capturer per real display, each member's latest frame kept, all of
// them painted into one image of the bounding box. Its own failures are all
// "capture_display_changed"; a member's error passes through unchanged.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "velto/common/result.h"
#include "velto/platform/displays.h"
#include "velto/screen-capture/capturer.h"

namespace velto::screen_capture {

struct CompositeMember {
  platform::DisplayInfo display;        // as listed at start
  std::optional<CapturedFrame> frame;   // the latest accepted frame
  std::unique_ptr<ScreenCapturer> capturer;
};

// Where the composite gets its display list and its member capturers; by default the
// desktop's own list and capturer_for_session(true).
struct CompositeSources {
  std::function<Result<std::vector<platform::DisplayInfo>>()> list_displays;
  std::function<std::unique_ptr<ScreenCapturer>()> new_member;
};

// Used by one thread, which also drives every member, one after the other.
class CompositeCapturer final : public ScreenCapturer {
 public:
  CompositeCapturer();
  explicit CompositeCapturer(CompositeSources sources);
  ~CompositeCapturer() override;
  CompositeCapturer(const CompositeCapturer&) = delete;
  CompositeCapturer& operator=(const CompositeCapturer&) = delete;

  CaptureResult<std::vector<CaptureDisplayInfo>> displays() override;
  // Starts one member per real display in list order; a member that fails to start
  // undoes the ones before it and its error is returned.
  CaptureResult<void> start(const std::string& display_id) override;
  CaptureResult<void> stop() override;
  void set_fps(uint32_t fps) override;
  void set_show_cursor(bool show) override;
  // Checks the display list again, paces, asks every member once; an image as soon as
  // any member brought something new and every member has a frame. A failure keeps the
  // members and their stored frames.
  CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
  // A returned image's pixels become the next round's canvas.
  void recycle(std::vector<uint8_t> pixels) override { spare_ = std::move(pixels); }

  uint32_t fps() const { return fps_; }
  const std::vector<CompositeMember>& members() const { return members_; }

  // Tests and benchmarks only: the composite's own pacing at `fps` frames a second
  // without the 10..30 clamp (0: no pacing). The stored fps, and what the members get,
  // stay as they are.
  void set_pacing_fps_for_testing(uint32_t fps) { pacing_fps_for_testing_ = fps; }

 private:
  CaptureResult<void> check_displays();

  CompositeSources sources_;
  std::vector<CompositeMember> members_;
  std::optional<platform::DisplayInfo> display_;
  std::chrono::steady_clock::time_point last_capture_;
  uint32_t fps_ = 15;
  std::optional<uint32_t> pacing_fps_for_testing_;
  bool show_cursor_ = true;
  std::vector<uint8_t> spare_;  // a recycled canvas
};

// Paints every member's stored frame, scaled by nearest neighbour to its display's
// size, onto an opaque black canvas of `composite`'s size; a later member paints over an
// earlier one. No frame while any member has none; "capture_display_changed" for a
// malformed frame, a member outside the composite or a composite out of bounds. `reuse`
// is filled instead of new memory when it has the canvas's size.
CaptureResult<std::optional<CapturedFrame>> compose_frames(const platform::DisplayInfo& composite,
                                                           const std::vector<CompositeMember>& members,
                                                           std::vector<uint8_t> reuse = {});

}  // namespace velto::screen_capture
