#pragma once
// The host's screen-capture commands: start_screen_capture, stop_screen_capture and
// next_screen_frame. The bodies run on the blocking pool with the capture map held
// (the stop command releases it before it waits for the ended threads).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/frame_encoding.h"
#include "capture/screen_capture.h"
#include "host_input/state.h"
#include "velto/common/result.h"

namespace velto::commands {
class Router;
class Args;
}  // namespace velto::commands

namespace velto::capture {

inline constexpr const char* kPoisonedMap = "poisoned lock: another task failed inside";
inline constexpr const char* kContextInvalid = "capture_context_invalid";
inline constexpr const char* kCaptureUnavailable = "Capture unavailable";
inline constexpr const char* kTaskFailed = "Capture task failed";
// The start's thread-creation failure, also given while an earlier capture thread of
// the session has not ended yet.
inline constexpr const char* kPreviousCaptureRunning = "thread_spawn_failed";

// What the command bodies reach; production wires the real desktop, tests script it.
struct CaptureServices {
  std::shared_ptr<CaptureMap> captures;
  std::function<Status(const std::string& session_id)> authorise;
  // Display lookups run on a helper thread and are waited for at most lookup_limit; an
  // empty finder asks the desktop.
  DisplayFinder find_display;
  Duration lookup_limit = kLookupLimit;
  // The capturer of a display that was looked up, and the one of a capture without display.
  std::function<std::unique_ptr<ScreenCapturer>(const std::string& display_id)> capturer_for_display;
  std::function<std::unique_ptr<ScreenCapturer>()> session_capturer;
  CaptureThreadEnv thread_env = default_capture_thread_env();
  Duration join_limit = kJoinLimit;
};

// The services over the application's capture map and host input's capture leases.
CaptureServices desktop_capture_services(std::shared_ptr<CaptureMap> captures,
                                         std::shared_ptr<host_input::HostInputState> host_input);

struct StartCaptureArgs {
  std::string session_id;
  uint32_t max_width = 0;
  uint8_t quality = 0;
  uint32_t fps = 0;
  std::optional<bool> show_cursor;
  std::optional<std::string> display_id;
  std::optional<std::string> stream_generation;
};
Result<StartCaptureArgs> decode_start_capture_args(const commands::Args& args);

Status start_screen_capture(const CaptureServices& services, const StartCaptureArgs& args);
Status stop_screen_capture(const CaptureServices& services, const std::optional<std::string>& session_id);
// None: nothing to send yet (or no single capture to choose).
Result<std::optional<ScreenFrame>> next_screen_frame(const CaptureServices& services, bool force_keyframe,
                                                     const std::optional<std::string>& session_id);

// The ScreenFrame object with its keys in their fixed order.
std::string screen_frame_json(const ScreenFrame& frame);

// Binds the three commands on the router.
void register_capture_commands(commands::Router& router);

}  // namespace velto::capture
