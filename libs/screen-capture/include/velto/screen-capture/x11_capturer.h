#pragma once
// The X11 capturer: one RandR monitor (or the whole screen) read out of the root window
// through shared memory (MIT-SHM) when the server offers it, else with GetImage,
// converted to BGRA, with the XFIXES pointer image drawn in. It refuses to capture
// while the desktop is locked.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "velto/platform/displays.h"
#include "velto/platform/x11_connection.h"
#include "velto/screen-capture/capturer.h"
#include "velto/screen-capture/x11_pixels.h"

namespace velto::screen_capture {

// How the server of `connection` lays out a Z-pixmap image of `depth` in the visual
// `visual_id` of its screen; none when the setup lists no such pixmap format or visual.
std::optional<PixelFormat> pixel_format(const platform::X11Connection& connection, uint8_t depth,
                                        uint32_t visual_id);

// Reads rectangles of the root window on one connection. With MIT-SHM the server
// writes each image into a System V segment kept for the reader's life (made anew when
// the size changes) whose id is removed as soon as the server has attached it, so no
// segment outlives the process whatever ends it. A server without the extension, or
// one that cannot attach (another host), is read with GetImage from then on. The
// pixels, the conversion and the errors are those of read_root_image.
class RootImageReader {
 public:
  RootImageReader();
  ~RootImageReader();
  RootImageReader(const RootImageReader&) = delete;
  RootImageReader& operator=(const RootImageReader&) = delete;

  CaptureResult<std::vector<uint8_t>> read(const platform::X11Connection& connection,
                                           const platform::DisplayInfo& display, std::vector<uint8_t> reuse = {});
  // read in two steps, so that other requests can go out with the image's: send asks
  // for the image (into `reuse` as for convert_to_bgra), receive waits for it and
  // converts it, abandon throws an unread one away. One image at a time; the connection
  // must outlive the answer.
  CaptureResult<void> send(const platform::X11Connection& connection, const platform::DisplayInfo& display,
                           std::vector<uint8_t> reuse = {});
  CaptureResult<std::vector<uint8_t>> receive();
  void abandon();
  // Whether the last successful read went through shared memory.
  bool shared_memory() const { return used_shared_memory_; }
  // Lets go of the segment; for a new connection.
  void reset();

 private:
  struct Segment;
  struct Pending;
  bool attach(xcb_connection_t* connection, size_t size);

  std::unique_ptr<Segment> segment_;
  std::unique_ptr<Pending> pending_;  // the image asked for by send, until receive
  bool refused_ = false;
  bool used_shared_memory_ = false;
};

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
  RootImageReader reader_;  // after the connection: its segment goes first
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
