#pragma once
// One running screen capture per remote session: its record, the "velto-capture"
// thread that drives the session's capturer and keeps the newest frame, how a record
// is ended, and the "velto-capture-leases" watchdog that ends every capture whose
// session no longer holds a live capture lease.
//
// Lock order: the capture map, then the capture-lease map, then a record's
// latest_frame, then its previous_frame. The capture thread only ever takes its own
// latest_frame, so a record may be ended while the capture map is held. Ending waits
// for the thread at most join_limit; a thread that takes longer is left to finish on
// its own (it holds nothing but its own shares).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_input/state.h"
#include "velto/common/mutex.h"
#include "velto/common/result.h"
#include "velto/common/thread.h"
#include "velto/platform/displays.h"
#include "velto/screen-capture/capturer.h"

namespace velto::capture {

using Duration = std::chrono::steady_clock::duration;
using platform::DisplayInfo;
using screen_capture::CapturedFrame;
using screen_capture::ScreenCapturer;
// Frames are never changed once stored, so the frame command and the capture thread
// share them instead of copying megabytes per request; null is an empty slot.
using SharedFrame = std::shared_ptr<CapturedFrame>;
using FrameSlot = PoisonMutex<SharedFrame>;

inline constexpr Duration kJoinLimit = std::chrono::seconds(3);
inline constexpr Duration kLookupLimit = std::chrono::seconds(3);
inline constexpr Duration kWatchdogPeriod = std::chrono::milliseconds(250);

// What a record and its capture thread own together.
class CaptureShared {
 public:
  std::atomic<bool> display_changed{false};
  FrameSlot latest_frame;

  // Pixel buffers of frames nobody holds any more, handed back by the frame command for
  // the capturer to fill again (at most two are kept).
  void give_back(SharedFrame frame);
  std::optional<std::vector<uint8_t>> take_spare();

  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
  void request_stop();
  // Sleeps `d`, or less once a stop is requested; true when it was.
  bool wait_unless_stopped(Duration d);

  bool finished() const { return finished_.load(std::memory_order_acquire); }
  void mark_finished();
  // True once the thread has finished, waiting at most until `deadline`.
  bool wait_finished(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::mutex spares_mutex_;
  std::vector<std::vector<uint8_t>> spares_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

class ScreenCapture {
 public:
  ScreenCapture() = default;
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;
  // A record dropped without drop_screen_capture still tells its thread to end.
  ~ScreenCapture() {
    if (shared) shared->request_stop();
  }

  // The session it was started for; a thread that outlives its record's ending is
  // remembered under it.
  std::string session_id;
  std::string stream_generation;
  std::optional<DisplayInfo> display;
  std::shared_ptr<CaptureShared> shared;
  FrameSlot previous_frame;
  std::optional<JoinHandle<void>> thread;
  uint32_t max_width = 0;
  uint8_t quality = 0;

  bool thread_ended() const { return !shared || shared->finished(); }
};

using CaptureMap = PoisonMutex<std::map<std::string, std::unique_ptr<ScreenCapture>>>;

// The capture thread's view of the desktop and its waits; production uses the
// defaults, tests script them.
struct CaptureThreadEnv {
  std::function<Result<DisplayInfo>(const std::string&)> find_display;
  std::function<bool()> is_wayland;
  std::function<void(const char* message, const std::string& error)> warn;
  // Waits up to the duration; returns early when a stop is requested.
  std::function<void(CaptureShared&, Duration)> wait;
};
CaptureThreadEnv default_capture_thread_env();

// The record with its thread running, or the error of the thread's creation. The
// record is not inserted anywhere.
Result<std::unique_ptr<ScreenCapture>> spawn_capture_thread(std::unique_ptr<ScreenCapturer> capturer,
                                                            uint32_t max_width, uint8_t quality, uint32_t fps,
                                                            bool show_cursor, std::string start_display_id,
                                                            std::optional<DisplayInfo> display,
                                                            std::string stream_generation,
                                                            CaptureThreadEnv env = default_capture_thread_env());

// The body of "velto-capture".
void run_capture_thread(ScreenCapturer& capturer, const std::string& start_display_id,
                        const std::optional<DisplayInfo>& display, CaptureShared& shared,
                        const CaptureThreadEnv& env);

// Ends records already taken out of the capture map: stop requested on all of them
// first, then each thread waited for, all within one join_limit. Cannot fail. A thread
// still running at the limit keeps its handle in a process-wide list under the record's
// session id, and is joined once it has finished.
void drop_screen_capture(std::unique_ptr<ScreenCapture> capture, Duration join_limit = kJoinLimit);
void drop_screen_captures(std::vector<std::unique_ptr<ScreenCapture>> captures, Duration join_limit = kJoinLimit);

// True while a capture thread of `session_id` that was asked to end is still running;
// joins the listed threads that have finished meanwhile.
bool capture_thread_lingers(const std::string& session_id);

// Every capture of the map ended with the map held, leaving it empty; a poisoned map is
// left alone. For the host services' shut-down at window close and exit.
void stop_all_screen_captures(CaptureMap& captures, Duration join_limit = kJoinLimit);

// find_display on a helper thread, so that its caller can go on meanwhile and waits at
// most a time limit for the answer. A lookup that does not answer in time is
// "display_inventory_unavailable", and so is starting one while two earlier ones of the
// same capture session still hang (their threads end whenever the desktop answers):
// one wedged session never blocks the look-ups of the others.
using DisplayFinder = std::function<Result<DisplayInfo>(const std::string&)>;
class DisplayLookup {
 public:
  // An empty finder asks platform::find_display. `session_id` is the capture session
  // whose hung look-ups are counted.
  DisplayLookup(std::string display_id, DisplayFinder finder = {}, const std::string& session_id = {});
  DisplayLookup(DisplayLookup&&) noexcept = default;
  DisplayLookup& operator=(DisplayLookup&&) noexcept = default;
  // Once only.
  Result<DisplayInfo> wait(Duration limit = kLookupLimit);

 private:
  struct Job;
  std::shared_ptr<Job> job_;
};

inline Result<DisplayInfo> find_display_within(const std::string& display_id, Duration limit = kLookupLimit,
                                               DisplayFinder finder = {}, const std::string& session_id = {}) {
  return DisplayLookup(display_id, std::move(finder), session_id).wait(limit);
}

// The body of "velto-capture-leases": one pass every `period` while there is a capture
// to watch, until host input has shut down or either map is gone. With no capture it
// waits for notify_capture_activity instead (looking again after at most
// kWatchdogIdleLimit), so an idle program is not woken four times a second.
inline constexpr Duration kWatchdogIdleLimit = std::chrono::seconds(60);
void run_capture_lease_watchdog(host_input::SharedFlag shut_down, std::weak_ptr<CaptureMap> captures,
                                std::weak_ptr<host_input::CaptureLeaseMap> leases,
                                Duration period = kWatchdogPeriod);
// Wakes a watchdog that waits with no capture: a capture started, or the captures were
// stopped for good.
void notify_capture_activity();
// Starts the watchdog thread and lets it go (it is never joined).
Status start_capture_lease_watchdog(host_input::SharedFlag shut_down, std::weak_ptr<CaptureMap> captures,
                                    std::weak_ptr<host_input::CaptureLeaseMap> leases,
                                    Duration period = kWatchdogPeriod);

}  // namespace velto::capture
