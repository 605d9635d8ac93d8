// unity: own
#include "velto/screen-capture/x11_capturer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "velto/platform/desktop_lock.h"
#include "velto/screen-capture/x11_pixels.h"

namespace velto::screen_capture {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUnavailable = "linux_capture_unavailable";
constexpr uint32_t kMaxSide = 8192;
// About how much of a shared-memory image one request asks for.
constexpr uint64_t kBandBytes = uint64_t{1} << 20;
// The image is placed in its segment at the frame buffer's offset within a page, so a
// row and the frame row it is converted into start at the same offset. Rows 16 bytes
// apart modulo 4 KiB made every load of the conversion wait for the store before it
// (4 KiB aliasing): 4.0 ms for a 1080p frame here, against 1.6 ms at equal offsets.
constexpr uint64_t kPage = 4096;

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

bool valid_rectangle(const platform::DisplayInfo& display) {
  return display.x >= 0 && display.y >= 0 && display.x <= std::numeric_limits<int16_t>::max() &&
         display.y <= std::numeric_limits<int16_t>::max() && display.width != 0 && display.height != 0 &&
         display.width <= kMaxSide && display.height <= kMaxSide;
}

}  // namespace

std::optional<PixelFormat> pixel_format(const platform::X11Connection& connection, uint8_t depth,
                                        uint32_t visual_id) {
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  const xcb_format_t* format = find_pixmap_format(setup, depth);
  const xcb_visualtype_t* visual = find_visual(connection.screen(), visual_id);
  if (!format || !visual) return std::nullopt;
  PixelFormat pf;
  pf.bits_per_pixel = format->bits_per_pixel;
  pf.scanline_pad = format->scanline_pad;
  pf.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  pf.red_mask = visual->red_mask;
  pf.green_mask = visual->green_mask;
  pf.blue_mask = visual->blue_mask;
  return pf;
}

namespace {

xcb_get_image_cookie_t ask_root_image(xcb_connection_t* c, const xcb_screen_t* screen,
                                      const platform::DisplayInfo& display) {
  return xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(display.x),
                       static_cast<int16_t>(display.y), static_cast<uint16_t>(display.width),
                       static_cast<uint16_t>(display.height), 0xFFFFFFFFu);
}

CaptureResult<std::vector<uint8_t>> root_image_answer(const platform::X11Connection& connection,
                                                      const platform::DisplayInfo& display,
                                                      xcb_get_image_cookie_t cookie, std::vector<uint8_t> reuse) {
  xcb_connection_t* c = connection.get();
  xcb_generic_error_t* error = nullptr;
  auto reply = take_reply(xcb_get_image_reply(c, cookie, &error), error);
  if (!reply) return capture_failure(kUnavailable);
  auto pf = pixel_format(connection, reply->depth, reply->visual);
  if (!pf) return capture_failure(kUnavailable);
  const int length = xcb_get_image_data_length(reply.get());
  if (length < 0) return capture_failure(kUnavailable);
  auto pixels = convert_to_bgra(*pf, {xcb_get_image_data(reply.get()), static_cast<size_t>(length)},
                                display.width, display.height, std::move(reuse));
  if (!pixels) return capture_failure(kUnavailable);
  return std::move(*pixels);
}

}  // namespace

CaptureResult<std::vector<uint8_t>> read_root_image(const platform::X11Connection& connection,
                                                    const platform::DisplayInfo& display,
                                                    std::vector<uint8_t> reuse) {
  xcb_connection_t* c = connection.get();
  const xcb_screen_t* screen = connection.screen();
  if (!c || !screen || !valid_rectangle(display)) return capture_failure(kUnavailable);
  return root_image_answer(connection, display, ask_root_image(c, screen, display), std::move(reuse));
}

// Our mapping of a segment the server has attached. Its id was removed right after the
// attach, so the memory goes away with the last of the two attachments, whatever ends
// this process.
struct RootImageReader::Segment {
  xcb_connection_t* connection = nullptr;
  xcb_shm_seg_t id = 0;
  uint8_t* address = nullptr;
  size_t size = 0;

  ~Segment() { ::shmdt(address); }
};

struct RootImageReader::Pending {
  const platform::X11Connection* connection = nullptr;
  platform::DisplayInfo display;
  bool shared = false;
  xcb_get_image_cookie_t plain{};
  uint64_t stride = 0;
  uint64_t base = 0;  // where the image starts in the segment
  uint32_t band_rows = 0;
  std::vector<uint8_t> out;  // the frame the image goes into; kept when an image is abandoned
  std::vector<std::pair<xcb_shm_get_image_cookie_t, uint32_t>> bands;  // cookie, first row
};

RootImageReader::RootImageReader() = default;
RootImageReader::~RootImageReader() = default;

void RootImageReader::reset() {
  pending_.reset();  // its answers went with the old connection
  segment_.reset();
  refused_ = false;
  used_shared_memory_ = false;
}

bool RootImageReader::attach(xcb_connection_t* c, size_t size) {
  if (segment_ && segment_->connection == c) xcb_shm_detach(c, segment_->id);
  segment_.reset();
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = ::shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  auto segment = std::make_unique<Segment>();
  segment->connection = c;
  segment->id = xcb_generate_id(c);
  segment->address = static_cast<uint8_t*>(address);
  segment->size = size;
  // A server elsewhere (or of another user) cannot attach, and says so.
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment->id, static_cast<uint32_t>(id), 0));
  ::shmctl(id, IPC_RMID, nullptr);
  if (error) {
    std::free(error);
    return false;
  }
  segment_ = std::move(segment);
  return true;
}

void RootImageReader::abandon() {
  if (!pending_ || !pending_->connection) return;
  xcb_connection_t* c = pending_->connection->get();
  if (pending_->shared) {
    for (const auto& band : pending_->bands) xcb_discard_reply(c, band.first.sequence);
  } else {
    xcb_discard_reply(c, pending_->plain.sequence);
  }
  pending_->connection = nullptr;
}

CaptureResult<void> RootImageReader::send(const platform::X11Connection& connection,
                                          const platform::DisplayInfo& display, std::vector<uint8_t> reuse) {
  abandon();
  used_shared_memory_ = false;
  xcb_connection_t* c = connection.get();
  const xcb_screen_t* screen = connection.screen();
  if (!c || !screen || !valid_rectangle(display)) return capture_failure(kUnavailable);
  if (!pending_) pending_ = std::make_unique<Pending>();
  Pending& p = *pending_;
  p.display = display;
  p.bands.clear();
  if (!reuse.empty()) p.out = std::move(reuse);
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (!refused_) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) refused_ = true;
  }
  const xcb_format_t* format = refused_ ? nullptr : find_pixmap_format(setup, screen->root_depth);
  std::optional<size_t> size;
  if (format && format->scanline_pad != 0 && format->scanline_pad % 8 == 0) {
    const uint64_t units = (uint64_t{display.width} * format->bits_per_pixel + format->scanline_pad - 1) /
                           format->scanline_pad;
    p.stride = units * (format->scanline_pad / 8);
    size = static_cast<size_t>(p.stride * display.height + kPage);
    if ((!segment_ || segment_->connection != c || segment_->size != *size) && !attach(c, *size)) {
      refused_ = true;
      size.reset();
    }
  }
  p.connection = &connection;
  if (!size) {
    p.shared = false;
    p.plain = ask_root_image(c, screen, display);
    xcb_flush(c);
    return {};
  }
  // The frame's address is known before its bytes are: a new frame is filled while the
  // server writes the segment.
  p.out = reserve_bgra_frame(display.width, display.height, std::move(p.out));
  p.base = reinterpret_cast<uintptr_t>(p.out.data()) % kPage;
  // The rectangle is asked for in bands, all at once: where the machine has a core to
  // spare, the server fills the next band of the segment while this one is converted.
  p.shared = true;
  p.band_rows = static_cast<uint32_t>(
      std::clamp<uint64_t>(kBandBytes / std::max<uint64_t>(p.stride, 1), 1, display.height));
  // Band origins must stay within the protocol's coordinates.
  if (static_cast<uint64_t>(display.y) + display.height > uint64_t{std::numeric_limits<int16_t>::max()}) {
    p.band_rows = display.height;
  }
  for (uint32_t y0 = 0; y0 < display.height; y0 += p.band_rows) {
    const uint32_t rows = std::min(p.band_rows, display.height - y0);
    p.bands.emplace_back(xcb_shm_get_image(c, screen->root, static_cast<int16_t>(display.x),
                                           static_cast<int16_t>(display.y + y0), static_cast<uint16_t>(display.width),
                                           static_cast<uint16_t>(rows), 0xFFFFFFFFu, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                           segment_->id, static_cast<uint32_t>(p.base + p.stride * y0)),
                         y0);
  }
  xcb_flush(c);
  return {};
}

CaptureResult<std::vector<uint8_t>> RootImageReader::receive() {
  if (!pending_ || !pending_->connection) return capture_failure(kUnavailable);
  Pending& p = *pending_;
  const platform::X11Connection& connection = *p.connection;
  p.connection = nullptr;
  if (!p.shared) return root_image_answer(connection, p.display, p.plain, std::move(p.out));
  xcb_connection_t* c = connection.get();
  const platform::DisplayInfo& display = p.display;
  std::vector<uint8_t> out = bgra_frame_buffer(display.width, display.height, std::move(p.out));
  const uint8_t* image = segment_->address + p.base;
  std::optional<PixelFormat> pf;
  uint8_t depth = 0;
  xcb_visualid_t visual = 0;
  for (size_t i = 0; i < p.bands.size(); ++i) {
    const auto [cookie, y0] = p.bands[i];
    const uint32_t rows = std::min(p.band_rows, display.height - y0);
    xcb_generic_error_t* error = nullptr;
    auto reply = take_reply(xcb_shm_get_image_reply(c, cookie, &error), error);
    bool ok = reply != nullptr;
    if (ok && !pf) {
      depth = reply->depth;
      visual = reply->visual;
      pf = pixel_format(connection, depth, visual);
    }
    ok = ok && pf && reply->depth == depth && reply->visual == visual &&
         p.base + uint64_t{y0} * p.stride + reply->size <= segment_->size &&
         convert_rows_to_bgra(*pf, {image + size_t{y0} * p.stride, reply->size}, display.width, y0, rows, out);
    if (!ok) {
      for (size_t j = i + 1; j < p.bands.size(); ++j) xcb_discard_reply(c, p.bands[j].first.sequence);
      return capture_failure(kUnavailable);
    }
  }
  used_shared_memory_ = true;
  return out;
}

CaptureResult<std::vector<uint8_t>> RootImageReader::read(const platform::X11Connection& connection,
                                                          const platform::DisplayInfo& display,
                                                          std::vector<uint8_t> reuse) {
  auto sent = send(connection, display, std::move(reuse));
  if (!sent) return sent.failure();
  return receive();
}

namespace {

void blend_pointer_reply(const platform::X11Connection& connection, const platform::DisplayInfo& display,
                         std::vector<uint8_t>& frame, xcb_xfixes_get_cursor_image_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  auto reply = take_reply(xcb_xfixes_get_cursor_image_reply(connection.get(), cookie, &error), error);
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

}  // namespace

void draw_pointer(const platform::X11Connection& connection, const platform::DisplayInfo& display,
                  std::vector<uint8_t>& frame) {
  xcb_connection_t* c = connection.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return;
  blend_pointer_reply(connection, display, frame, xcb_xfixes_get_cursor_image(c));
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
  reader_.reset();
  connection_.emplace(std::move(conn).value());
  display_ = std::move(display).value();
  return {};
}

CaptureResult<void> X11Capturer::stop() {
  reader_.reset();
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

  if (display_->x < 0 || display_->y < 0 || display_->width > kMaxSide || display_->height > kMaxSide) {
    return capture_failure(kUnavailable);
  }
  // The display list, the pointer (start made sure the server has XFIXES) and the image
  // are asked for at once and answered in that order, so the list still describes the
  // desktop from before the image and one wait covers all three. When the display no
  // longer matches, the image is thrown away unread.
  xcb_connection_t* c = connection_->get();
  platform::PendingDisplayLookup lookup(*connection_);
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> pointer;
  if (show_cursor_) pointer = xcb_xfixes_get_cursor_image(c);
  auto sent = reader_.send(*connection_, *display_, std::move(spare_));
  spare_.clear();
  auto current = lookup.find(display_->id);
  if (!current || !platform::same_display(*current, *display_) || !sent) {
    reader_.abandon();
    if (pointer) xcb_discard_reply(c, pointer->sequence);
    return capture_failure(kUnavailable);
  }
  auto pixels = reader_.receive();
  if (!pixels) {
    if (pointer) xcb_discard_reply(c, pointer->sequence);
    return pixels.failure();
  }
  CapturedFrame frame;
  frame.display_id = display_->id;
  frame.data = std::move(pixels).value();
  if (pointer) blend_pointer_reply(*connection_, *display_, frame.data, *pointer);
  frame.timestamp_ms = wall_clock_ms();
  frame.width = display_->width;
  frame.height = display_->height;
  return std::optional<CapturedFrame>(std::move(frame));
}

}  // namespace velto::screen_capture
