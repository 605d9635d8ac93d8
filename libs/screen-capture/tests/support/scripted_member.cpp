/*
 * A scripted capturer for tests of code that drives several capturers. Starting and capturing log
 * a line first and then answer from the script, passing a running number from 1, so a script can
 * fail just the second call.
 */
#include "support/scripted_member.h"

namespace velto::testing {

CapturedFrame solid_frame(const std::string& id, uint32_t width, uint32_t height, uint8_t shade,
                          uint64_t timestamp_ms) {
  CapturedFrame f;
  f.display_id = id;
  f.width = width;
  f.height = height;
  f.timestamp_ms = timestamp_ms;
  f.data.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = shade;
    // The casts wrap: shade 255 gives the pixel 255, 0, 1, 255.
    f.data[i + 1] = static_cast<uint8_t>(shade + 1);
    f.data[i + 2] = static_cast<uint8_t>(shade + 2);
    f.data[i + 3] = 255;
  }
  return f;
}

// The log is shared, so the test can still read this line after the member is gone.
ScriptedMember::~ScriptedMember() { add("destroyed"); }

CaptureResult<std::vector<screen_capture::CaptureDisplayInfo>> ScriptedMember::displays() {
  return std::vector<screen_capture::CaptureDisplayInfo>{};
}

CaptureResult<void> ScriptedMember::start(const std::string& id) {
  add("start " + id);
  return script_.start(++starts_);
}

CaptureResult<void> ScriptedMember::stop() {
  add("stop");
  return {};
}

void ScriptedMember::set_fps(uint32_t fps) { add("fps " + std::to_string(fps)); }

void ScriptedMember::set_show_cursor(bool show) { add(show ? "cursor on" : "cursor off"); }

CaptureResult<std::optional<CapturedFrame>> ScriptedMember::capture_frame() {
  add("capture");
  return script_.capture(++captures_);
}

void ScriptedMember::recycle(std::vector<uint8_t> pixels) { add("recycle " + std::to_string(pixels.size())); }

}  // namespace velto::testing
