#include "support/capture_fakes.h"

#include <chrono>
#include <thread>

namespace velto::capture::testing {

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void Log::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Log::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

CapturedFrame frame_of(const std::string& id, uint8_t shade, uint32_t width, uint32_t height) {
  CapturedFrame f;
  f.display_id = id;
  f.width = width;
  f.height = height;
  f.data.assign(std::size_t{width} * height * 4, shade);
  for (std::size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 255;
  return f;
}

ScriptedCapturer::~ScriptedCapturer() { log_->add("destroyed"); }

CaptureResult<std::vector<screen_capture::CaptureDisplayInfo>> ScriptedCapturer::displays() {
  return std::vector<screen_capture::CaptureDisplayInfo>{};
}

CaptureResult<void> ScriptedCapturer::start(const std::string& id) {
  log_->add("start " + id);
  return script_.start(++starts_);
}

CaptureResult<void> ScriptedCapturer::stop() {
  log_->add("stop");
  return {};
}

void ScriptedCapturer::set_fps(uint32_t fps) { log_->add("fps " + std::to_string(fps)); }

void ScriptedCapturer::set_show_cursor(bool show) { log_->add(show ? "cursor on" : "cursor off"); }

CaptureResult<std::optional<CapturedFrame>> ScriptedCapturer::capture_frame() {
  log_->add("capture");
  return script_.capture(++captures_);
}

void ScriptedCapturer::recycle(std::vector<uint8_t> pixels) {
  log_->add("recycle " + std::to_string(pixels.empty() ? -1 : pixels[0]));
}

}  // namespace velto::capture::testing
