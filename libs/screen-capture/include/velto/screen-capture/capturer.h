#pragma once
// The capture interface: one display of the desktop as a sequence of BGRA frames.
// Implementations: X11 (x11_capturer.h), Wayland (wayland_capturer.h) and the composite
// of all displays (composite_capturer.h), chosen by the factories below.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto/common/result.h"

namespace velto::screen_capture {

// One captured image: 4 bytes a pixel (blue, green, red, alpha), rows packed top to
// bottom, data.size() == width * height * 4.
struct CapturedFrame {
  std::string display_id;
  std::vector<uint8_t> data;
  uint64_t timestamp_ms = 0;  // wall clock, Unix epoch; 0 before the epoch
  uint32_t width = 0;
  uint32_t height = 0;
};

// Either "used before start", or a platform failure with its error code
// ("linux_capture_unavailable", "linux_pipewire_unavailable", "capture_display_changed").
class CaptureError {
 public:
  CaptureError() = default;  // an empty platform code; only for holding a place
  static CaptureError not_started() { return CaptureError(std::string(), true); }
  static CaptureError platform(std::string code) { return CaptureError(std::move(code), false); }

  bool is_not_started() const { return not_started_; }
  // The error code of a platform failure; empty for not_started.
  const std::string& code() const { return code_; }
  // What logs show: "capture not started" or "platform error: <code>".
  std::string text() const { return not_started_ ? "capture not started" : "platform error: " + code_; }
  bool operator==(const CaptureError&) const = default;

 private:
  CaptureError(std::string code, bool not_started) : code_(std::move(code)), not_started_(not_started) {}
  std::string code_;
  bool not_started_ = false;
};

template <class T>
using CaptureResult = velto::Result<T, CaptureError>;

inline velto::Failure<CaptureError> capture_failure(std::string code) {
  return {CaptureError::platform(std::move(code))};
}

struct CaptureDisplayInfo {
  std::string id;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_primary = false;
};

// 0..10 become 10, 31 and more become 30.
uint32_t clamp_fps(uint32_t fps);

// Owned by one user and used by one thread at a time. The user calls set_fps and
// set_show_cursor, then start, then capture_frame in a loop, then stop; destroying a
// capturer releases everything it holds.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;

  // The displays this kind of capturer can capture.
  virtual CaptureResult<std::vector<CaptureDisplayInfo>> displays() = 0;
  // Binds to one display (rebinding a started capturer); a failure leaves it as it was.
  virtual CaptureResult<void> start(const std::string& display_id) = 0;
  // Releases what start acquired; the capturer may be started again.
  virtual CaptureResult<void> stop() = 0;
  // Stored clamped to 10..30.
  virtual void set_fps(uint32_t fps) = 0;
  virtual void set_show_cursor(bool show) = 0;
  // At most one frame. No frame means nothing new this time (or not started), not a
  // failure. Paces itself to the frame rate and may sleep up to one frame interval.
  virtual CaptureResult<std::optional<CapturedFrame>> capture_frame() = 0;
  // Hands back the pixels of a frame its user is done with. A capturer may fill them
  // again for a later frame of the same size instead of faulting in fresh memory; the
  // default drops them.
  virtual void recycle(std::vector<uint8_t> pixels) { (void)pixels; }
};

// Wayland sessions get the Wayland capturer (without its own pacing when it serves as
// a composite member), every other session the X11 capturer.
std::unique_ptr<ScreenCapturer> capturer_for_session(bool as_composite_member);

// An id of at least 13 bytes beginning "all-displays:" gives the composite capturer,
// any other id the session's capturer.
std::unique_ptr<ScreenCapturer> capturer_for_display(const std::string& display_id);

}  // namespace velto::screen_capture
