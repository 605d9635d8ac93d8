#include "velto/screen-capture/x11_capturer.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "velto/platform/desktop_lock.h"
#include "velto/screen-capture/x11_pixels.h"

namespace velto::screen_capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUnavailable = "linux_capture_unavailable";
constexpr uint32_t kMaxSide = 8192;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

template <class T>
Reply<T> take_reply(T* reply, xcb_generic_error_t* error) {
  std::free(error);
  return Reply<T>(reply);
}

uint64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

const xcb_visualtype_t* find_visual(const xcb_screen_t* screen, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == id) return v.data;
    }
  }
  return nullptr;
}

const xcb_format_t* find_pixmap_format(const xcb_setup_t* setup, uint8_t depth) {
  const xcb_format_t* formats = xcb_setup_pixmap_formats(setup);
  const int count = xcb_setup_pixmap_formats_length(setup);
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) return &formats[i];
  }
  return nullptr;
}

}  // namespace

CaptureResult<std::vector<uint8_t>> read_root_image(const platform::X11Connection& connection,
                                                    const platform::DisplayInfo& display,
                                                    std::vector<uint8_t> reuse) {
  xcb_connection_t* c = connection.get();
  const xcb_screen_t* screen = connection.screen();
  if (!c || !screen || display.x < 0 || display.y < 0 || display.x > std::numeric_limits<int16_t>::max() ||
      display.y > std::numeric_limits<int16_t>::max() || display.width == 0 || display.height == 0 ||
      display.width > kMaxSide || display.height > kMaxSide) {
    return capture_failure(kUnavailable);
  }
  xcb_generic_error_t* error = nullptr;
  auto reply = take_reply(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(display.x),
                                        static_cast<int16_t>(display.y), static_cast<uint16_t>(display.width),
                                        static_cast<uint16_t>(display.height), 0xFFFFFFFFu),
                          &error),
      error);
  if (!reply) return capture_failure(kUnavailable);

  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_format_t* format = find_pixmap_format(setup, reply->depth);
  const xcb_visualtype_t* visual = find_visual(screen, reply->visual);
  if (!format || !visual) return capture_failure(kUnavailable);
  PixelFormat pf;
  pf.bits_per_pixel = format->bits_per_pixel;
  pf.scanline_pad = format->scanline_pad;
  pf.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  pf.red_mask = visual->red_mask;
  pf.green_mask = visual->green_mask;
  pf.blue_mask = visual->blue_mask;
  const int length = xcb_get_image_data_length(reply.get());
  if (length < 0) return capture_failure(kUnavailable);
  auto pixels = convert_to_bgra(pf, {xcb_get_image_data(reply.get()), static_cast<size_t>(length)},
                                display.width, display.height, std::move(reuse));
  if (!pixels) return capture_failure(kUnavailable);
  return std::move(*pixels);
}

void draw_pointer(const platform::X11Connection& connection, const platform::DisplayInfo& display,
                  std::vector<uint8_t>& frame) {
  xcb_connection_t* c = connection.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return;
  xcb_generic_error_t* error = nullptr;
  auto reply = take_reply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error), error);
  if (!reply) return;
  const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  if (count < 0) return;
  PointerImage p;
  p.x = reply->x;
  p.y = reply->y;
  p.width = reply->width;
  p.height = reply->height;
  p.xhot = reply->xhot;
  p.yhot = reply->yhot;
  p.pixels = {xcb_xfixes_get_cursor_image_cursor_image(reply.get()), static_cast<size_t>(count)};
  blend_pointer(frame, display.width, display.height, display.x, display.y, p);
}

X11Capturer::X11Capturer() : last_capture_(Clock::now() - std::chrono::seconds(1)) {}

CaptureResult<std::vector<CaptureDisplayInfo>> X11Capturer::displays() {
  auto list = platform::randr_displays();
  if (!list) return capture_failure(kUnavailable);
  std::vector<CaptureDisplayInfo> out;
  for (const auto& d : *list) out.push_back({d.id, d.name, d.width, d.height, d.is_primary});
  return out;
}

CaptureResult<void> X11Capturer::start(const std::string& display_id) {
  auto display = platform::find_display(display_id);
  if (!display) return capture_failure(kUnavailable);
  auto conn = platform::open_x11_connection();
  if (!conn) return capture_failure(kUnavailable);
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return capture_failure(kUnavailable);
  // The server answers XFIXES requests only once a version has been agreed; what it
  // answers does not matter here.
  xcb_generic_error_t* error = nullptr;
  std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error));
  std::free(error);
  if (conn->broken()) return capture_failure(kUnavailable);
  connection_.emplace(std::move(conn).value());
  display_ = std::move(display).value();
  return {};
}

CaptureResult<void> X11Capturer::stop() {
  connection_.reset();
  display_.reset();
  return {};
}

void X11Capturer::set_fps(uint32_t fps) { fps_ = clamp_fps(fps); }

void X11Capturer::set_show_cursor(bool show) { show_cursor_ = show; }

CaptureResult<std::optional<CapturedFrame>> X11Capturer::capture_frame() {
  if (!display_) return std::optional<CapturedFrame>();
  if (!connection_) return velto::Failure<CaptureError>{CaptureError::not_started()};

  auto lock = platform::desktop_lock_state();
  if (!lock || *lock != platform::LockState::unlocked) return capture_failure(kUnavailable);

  const auto interval = std::chrono::milliseconds(1000 / fps_);
  const auto since = Clock::now() - last_capture_;
  if (since < interval) std::this_thread::sleep_for(interval - since);
  last_capture_ = Clock::now();

  auto current = platform::find_display(display_->id);
  if (!current || !platform::same_display(*current, *display_) || display_->x < 0 || display_->y < 0 ||
      display_->width > kMaxSide || display_->height > kMaxSide) {
    return capture_failure(kUnavailable);
  }

  auto pixels = read_root_image(*connection_, *display_, std::move(spare_));
  spare_.clear();
  if (!pixels) return pixels.failure();
  CapturedFrame frame;
  frame.display_id = display_->id;
  frame.data = std::move(pixels).value();
  if (show_cursor_) draw_pointer(*connection_, *display_, frame.data);
  frame.timestamp_ms = wall_clock_ms();
  frame.width = display_->width;
  frame.height = display_->height;
  return std::optional<CapturedFrame>(std::move(frame));
}

}  // namespace velto::screen_capture
