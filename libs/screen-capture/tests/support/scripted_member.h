#pragma once
// A capturer that follows a script and logs every call into a log shared with the test,
// as a member of a composite capture.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto/screen-capture/capturer.h"

namespace velto::testing {

using screen_capture::CapturedFrame;
using screen_capture::CaptureResult;

// A frame of `width` x `height` pixels, every pixel (shade, shade + 1, shade + 2, 255).
CapturedFrame solid_frame(const std::string& id, uint32_t width, uint32_t height, uint8_t shade,
                          uint64_t timestamp_ms = 0);

struct MemberScript {
  // Both get the 1-based number of the call.
  std::function<CaptureResult<void>(int)> start = [](int) { return CaptureResult<void>(); };
  std::function<CaptureResult<std::optional<CapturedFrame>>(int)> capture = [](int) {
    return CaptureResult<std::optional<CapturedFrame>>(std::optional<CapturedFrame>());
  };
};

// Lines are "<name> start <id>", "<name> stop", "<name> fps <n>", "<name> cursor on|off",
// "<name> capture", "<name> recycle <bytes>" and "<name> destroyed".
class ScriptedMember final : public screen_capture::ScreenCapturer {
 public:
  ScriptedMember(std::string name, MemberScript script, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), script_(std::move(script)), log_(std::move(log)) {}
  ~ScriptedMember() override;
  CaptureResult<std::vector<screen_capture::CaptureDisplayInfo>> displays() override;
  CaptureResult<void> start(const std::string& id) override;
  CaptureResult<void> stop() override;
  void set_fps(uint32_t fps) override;
  void set_show_cursor(bool show) override;
  CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
  void recycle(std::vector<uint8_t> pixels) override;

 private:
  void add(const std::string& line) { log_->push_back(name_ + " " + line); }

  std::string name_;
  MemberScript script_;
  std::shared_ptr<std::vector<std::string>> log_;
  int starts_ = 0;
  int captures_ = 0;
};

}  // namespace velto::testing
