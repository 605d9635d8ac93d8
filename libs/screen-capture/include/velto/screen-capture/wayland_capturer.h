#pragma once
// The capturer of a Wayland session. Each started capture opens a PipeWire remote on
// the process-wide portal session and hands it to a capture worker process (this
// executable in the role --wayland-capture-worker, capture_worker.h), which it asks for
// one frame at a time over a private Unix stream socket pair:
//   parent -> worker  u32 node id, once
//   worker -> parent  1 ready | 4 could not start
//   parent -> worker  1 request a frame | any other byte: stop
//   worker -> parent  2 + width u32, height u32, timestamp_ms u64, length u32 + pixels
//                     | 3 no frame within 250 ms | 4 stream ended | 5 pipeline error
// (little-endian). Every failure is "linux_pipewire_unavailable"; a failed start or
// exchange also takes the portal session out of service.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velto/common/result.h"
#include "velto/platform/portal_session.h"
#include "velto/screen-capture/capturer.h"

namespace velto::screen_capture {

// One running worker process: its pid, a pidfd taken at spawn (so a reaped worker's
// number, which another process may get, is never signalled) and the parent's end of
// the socket pair. Destroying it stops the worker.
class CaptureWorker {
 public:
  CaptureWorker(pid_t pid, int pidfd, int socket) : pid_(pid), pidfd_(pidfd), socket_(socket) {}
  ~CaptureWorker();
  CaptureWorker(const CaptureWorker&) = delete;
  CaptureWorker& operator=(const CaptureWorker&) = delete;

  pid_t pid() const { return pid_; }
  int socket() const { return socket_; }
  // Without waiting: whether the process has ended (reaping it); an error when the
  // check itself fails.
  Result<bool> ended();
  // Stop byte, shutdown, up to 300 ms for the worker to end, then SIGKILL and reap.
  void stop();

 private:
  pid_t pid_;
  int pidfd_;
  int socket_;
  bool reaped_ = false;
  bool stopped_ = false;
};

// One answer of the worker to a frame request, as `read_worker_reply` decodes it.
struct WorkerFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp_ms = 0;
  std::vector<uint8_t> pixels;
};

// Reads exactly size bytes or fails (time-out, short read, end of file).
using ReadExact = std::function<Status(uint8_t* data, std::size_t size)>;

// The answer to one request: a frame, none (3), or "capture_worker_protocol" for any
// other byte, a header beyond the limits or a length other than width * height * 4.
// `reuse` is filled instead of new memory. Exposed for the fuzz target.
Result<std::optional<WorkerFrame>> read_worker_reply(const ReadExact& read, std::vector<uint8_t> reuse = {});

class WaylandCapturer final : public ScreenCapturer {
 public:
  // skip_pacing: a member of a composite capture, which paces for all its members.
  explicit WaylandCapturer(bool skip_pacing = false);
  ~WaylandCapturer() override;
  WaylandCapturer(const WaylandCapturer&) = delete;
  WaylandCapturer& operator=(const WaylandCapturer&) = delete;

  CaptureResult<std::vector<CaptureDisplayInfo>> displays() override;
  CaptureResult<void> start(const std::string& display_id) override;
  CaptureResult<void> stop() override;
  void set_fps(uint32_t fps) override;
  // The pointer is part of the portal's stream.
  void set_show_cursor(bool) override {}
  CaptureResult<std::optional<CapturedFrame>> capture_frame() override;
  void recycle(std::vector<uint8_t> pixels) override { spare_ = std::move(pixels); }

  bool skips_pacing() const { return skip_pacing_; }
  uint32_t fps() const { return fps_; }
  // The running worker's pid, if any (tests).
  std::optional<pid_t> worker_pid() const;

 private:
  void stop_worker();
  void mark_session_lost();

  std::optional<platform::PortalStream> stream_;
  std::unique_ptr<CaptureWorker> worker_;
  std::chrono::steady_clock::time_point last_capture_;
  platform::PortalSessionRef session_;
  uint32_t fps_ = 15;
  bool skip_pacing_;
  std::vector<uint8_t> spare_;
};

// Tests only: the program started as the worker instead of this executable (empty:
// this executable again).
void set_capture_worker_program_for_testing(std::string path);

}  // namespace velto::screen_capture
