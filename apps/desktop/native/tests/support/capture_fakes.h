#pragma once
// Test doubles for screen capture: a capturer that follows a script and logs every call
// (and the pixels handed back to it) into a shared log.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velto/screen-capture/capturer.h"

namespace velto::capture::testing {

using screen_capture::CapturedFrame;
using screen_capture::CaptureResult;

class Log {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Polls `done` until it holds, for at most a generous 20 s (a bound against hangs on a
// loaded machine, never a measured time).
bool eventually(const std::function<bool()>& done);

// A 2 x 1 frame whose bytes are all `shade` (alpha 255).
CapturedFrame frame_of(const std::string& id, uint8_t shade, uint32_t width = 2, uint32_t height = 1);

struct Script {
  // Both get the 1-based number of the call.
  std::function<CaptureResult<void>(int)> start = [](int) { return CaptureResult<void>(); };
  std::function<CaptureResult<std::optional<CapturedFrame>>(int)> capture = [](int n) {
    return CaptureResult<std::optional<CapturedFrame>>(std::optional<CapturedFrame>(frame_of("d", uint8_t(n))));
  };
};

class ScriptedCapturer final : public screen_capture::ScreenCapturer {
 public:
  ScriptedCapturer(Script script, std::shared_ptr<Log> log) : script_(std::move(script)), log_(std::move(log)) {}
  ~ScriptedCapturer() override;
  CaptureResult<std::vector<screen_capture::CaptureDisplayInfo>> displays() override;
  CaptureResult<void> start(const std::string& id) override;
  CaptureResult<void> stop() override;
  void set_fps(uint32_t fps) override;
  void set_show_cursor(bool show) override;
  CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
  // Logged as "recycle <first byte>".
  void recycle(std::vector<uint8_t> pixels) override;

 private:
  Script script_;
  std::shared_ptr<Log> log_;
  int starts_ = 0;
  int captures_ = 0;
};

}  // namespace velto::capture::testing
