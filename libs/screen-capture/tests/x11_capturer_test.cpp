// test-env: display bus
#include "velto/screen-capture/x11_capturer.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "velto/test-support/fake_screen_saver.h"
#include "support/request_watch.h"
#include "velto/test-support/raw_http.h"
#include "velto/test-support/xvfb_server.h"
#include "velto/screen-capture/composite_capturer.h"
#include "velto/screen-capture/wayland_capturer.h"

namespace velto::screen_capture {
namespace {

using velto::testing::FakeScreenSaver;
using velto::testing::GetImageWatch;
using velto::testing::ScopedEnv;
using velto::testing::XvfbServer;
using velto::testing::run_shell;

// The monitor the tests capture: 320x240 at (40, 30) of a pattern painted over the
// root window's top-left 400x300 pixels.
constexpr int kMonX = 40, kMonY = 30, kMonW = 320, kMonH = 240;
// The painted area has to contain the monitor, which ends at root pixel (360, 270), and the
// monitor again when a test shifts it right by one pixel.
constexpr int kPaintW = 400, kPaintH = 300;

struct Rgb {
  uint8_t r, g, b;
};
// Each channel wraps modulo 256. At (40, 30) red is 370 - 256 = 114, green is 40 ^ 30 = 54 and
// blue is 1211 - 1024 = 187.
Rgb pattern(int x, int y) {
  return {static_cast<uint8_t>(x * 7 + y * 3), static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(x * y + 11)};
}

// Converts one colour channel between 8 bits and the width the visual gives it. The mask must not
// be zero, because __builtin_ctz(0) is undefined. The mask 0xf800 gives shift 11 and max 31.
struct ChannelMask {
  uint32_t mask, shift, max;
  explicit ChannelMask(uint32_t m) : mask(m), shift(static_cast<uint32_t>(__builtin_ctz(m))), max(m >> shift) {}
  // Adding 127 before the division rounds to the nearest step: 114 with max 31 is 3661 / 255 = 14.
  // With max 255 the value comes back unchanged.
  uint32_t raw(uint8_t v) const { return (uint32_t{v} * max + 127) / 255; }
  // Rounds down, and the tests compare exactly, so the rounding matters. Raw 14 of 31 shows as
  // 115, and at 10 bits 114 becomes raw 457 and shows as 113. The 64-bit product keeps wide
  // channels from overflowing.
  uint8_t shown(uint8_t v) const { return static_cast<uint8_t>(uint64_t{raw(v)} * 255 / max); }
};

// Paints the pattern in the root visual's own pixel format, as any X client would, and
// tells which BGR the capture must then show for each root pixel.
class Painter {
 public:
  // Connects to whatever DISPLAY names at this moment, so a test with its own server must set
  // DISPLAY before it constructs a Painter.
  Painter() {
    c_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        // visual_ stays null if no allowed depth lists the root visual; truecolor() then answers
        // false and paint() stops at its first assertion.
        if (v.data->visual_id == screen_->root_visual) visual_ = v.data;
      }
    }
    const xcb_format_t* f = xcb_setup_pixmap_formats(xcb_get_setup(c_));
    for (int i = 0; i < xcb_setup_pixmap_formats_length(xcb_get_setup(c_)); ++i) {
      // The storage size of a pixel is looked up because it can differ from the depth: depth 24 is
      // commonly stored in 32 bits.
      if (f[i].depth == screen_->root_depth) bpp_ = f[i].bits_per_pixel;
    }
  }
  ~Painter() { xcb_disconnect(c_); }

  uint32_t bpp() const { return bpp_; }
  bool truecolor() const { return visual_ && visual_->_class == XCB_VISUAL_CLASS_TRUE_COLOR; }

  // Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
  // and the calling test goes on with the failure recorded.
  void paint() {
    ASSERT_TRUE(truecolor());
    // The pixel value is copied below as its low n bytes, lowest first, which is right only for a
    // server that takes images least significant byte first.
    ASSERT_EQ(xcb_get_setup(c_)->image_byte_order, XCB_IMAGE_ORDER_LSB_FIRST);
    const ChannelMask r(visual_->red_mask), g(visual_->green_mask), b(visual_->blue_mask);
    const uint32_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, screen_->root, 0, nullptr);
    const int n = bpp_ / 8;
    // Strips keep the requests small. At 4 bytes per pixel one strip is 25,600 bytes, while the
    // whole picture would be 480,000, above the 262,140 bytes a core X request can hold.
    constexpr int kStrip = 16;
    // 300 is not a multiple of 16, so the last strip starts at row 288 and paints to row 303, a
    // little past kPaintH.
    for (int y0 = 0; y0 < kPaintH; y0 += kStrip) {
      // Rows are packed without padding. That fits a 32-bit scanline pad because 400 pixels of 2
      // or 4 bytes are 800 or 1600 bytes, both multiples of 4.
      std::vector<uint8_t> data(size_t{kPaintW} * kStrip * n);
      for (int y = 0; y < kStrip; ++y) {
        for (int x = 0; x < kPaintW; ++x) {
          Rgb p = pattern(x, y0 + y);
          uint32_t v = (r.raw(p.r) << r.shift) | (g.raw(p.g) << g.shift) | (b.raw(p.b) << b.shift);
          std::memcpy(&data[(static_cast<size_t>(y) * kPaintW + x) * n], &v, n);
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc, kPaintW, kStrip, 0, y0, 0,
                    screen_->root_depth, data.size(), data.data());
    }
    xcb_free_gc(c_, gc);
    // The capturer reads over another connection, and the server keeps order only within one.
    // Waiting here makes sure the pattern is on the root window before anyone captures it.
    sync();
  }

  // The BGR the capture shows for root pixel (x, y) of the pattern.
  std::array<uint8_t, 3> expected(int x, int y) const {
    // Runs the pattern through the same reduction to the visual's channel widths as paint(), so
    // the loss at depth 16 or 30 is part of the expected value and no tolerance is needed.
    const ChannelMask r(visual_->red_mask), g(visual_->green_mask), b(visual_->blue_mask);
    Rgb p = pattern(x, y);
    return {b.shown(p.b), g.shown(p.g), r.shown(p.r)};
  }

  // Puts a two-colour glyph cursor (red on green) on the root window and moves the pointer.
  void set_cursor(int x, int y) {
    const uint32_t font = xcb_generate_id(c_);
    xcb_open_font(c_, font, 6, "cursor");
    const uint32_t cursor = xcb_generate_id(c_);
    xcb_create_glyph_cursor(c_, cursor, font, font, 68, 69, 65535, 0, 0, 0, 65535, 0);
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cursor);
    // With the root window as destination the coordinates are absolute, not relative to the
    // present pointer position.
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    // The server keeps what the cursor needs, so the font can be closed while the cursor is in
    // use.
    xcb_close_font(c_, font);
    sync();
  }

  // x and y are the hot spot's position on the root window; the image's top-left corner is at (x -
  // xhot, y - yhot).
  struct Pointer {
    int x, y, xhot, yhot, w, h;
    std::vector<uint32_t> pixels;
  };
  Pointer pointer() {
    // XFixes serves a client's other requests only after it has negotiated a version, so the query
    // is needed although its answer is thrown away.
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    auto* r = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
    Pointer p{r->x, r->y, r->xhot, r->yhot, r->width, r->height, {}};
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r);
    // The pixels lie inside the reply, so they are copied before it is freed.
    p.pixels.assign(px, px + xcb_xfixes_get_cursor_image_cursor_image_length(r));
    free(r);
    return p;
  }

 private:
  // A round trip: the server handles a connection's requests in order, so once this reply arrives
  // the earlier requests have been processed.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_ = nullptr;
  // screen_ and visual_ point into the setup data owned by the connection. They are not freed
  // separately and are invalid after the disconnect.
  xcb_screen_t* screen_ = nullptr;
  xcb_visualtype_t* visual_ = nullptr;
  uint32_t bpp_ = 0;
};

// Deleting first lets a test call this again to move the monitor. The delete may fail when there
// is no such monitor yet; the semicolon drops its status, and only that of --setmonitor is
// checked. The default geometry reads 320/85x240/64+40+30, pixels before the slash and millimetres
// after it.
void set_capture_monitor(int x = kMonX) {
  ASSERT_EQ(run_shell("xrandr --delmonitor Cap >/dev/null 2>&1; xrandr --setmonitor Cap " + std::to_string(kMonW) +
                      "/85x" + std::to_string(kMonH) + "/64+" + std::to_string(x) + "+" + std::to_string(kMonY) +
                      " none >/dev/null"),
            0);
}

// Finds the monitor by size alone, so no other monitor on the server may be 320x240. Position is
// left out, which lets it work for a shifted monitor too. Returns an empty string when the listing
// fails or nothing matches.
std::string capture_monitor_id() {
  auto list = platform::randr_displays();
  if (!list) return {};
  for (const auto& d : *list) {
    if (d.width == kMonW && d.height == kMonH) return d.id;
  }
  return {};
}

// Rows are taken as tightly packed, 4 bytes per pixel. Nothing checks the bounds, so the caller
// must keep x and y inside the frame.
std::array<uint8_t, 4> pixel(const CapturedFrame& f, int x, int y) {
  const uint8_t* p = &f.data[(static_cast<size_t>(y) * f.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Frame pixel (0, 0) is root pixel (40, 30). The frame must be at least as large as the monitor
// and have its width. The loops stop after five differences, so a wholly wrong picture does not
// flood the log.
void expect_pattern(const CapturedFrame& frame, const Painter& painter) {
  int bad = 0;
  for (int y = 0; y < kMonH && bad < 5; ++y) {
    for (int x = 0; x < kMonW && bad < 5; ++x) {
      auto e = painter.expected(kMonX + x, kMonY + y);
      auto got = pixel(frame, x, y);
      if (got != std::array<uint8_t, 4>{e[0], e[1], e[2], 255}) {
        ++bad;
        ADD_FAILURE() << "pixel " << x << "," << y << ": got " << int(got[0]) << " " << int(got[1]) << " "
                      << int(got[2]) << " " << int(got[3]) << ", want " << int(e[0]) << " " << int(e[1]) << " "
                      << int(e[2]);
      }
    }
  }
}

class X11Capture : public ::testing::Test {
 protected:
  // Answers the capturer's lock check for the length of each test; the capturer delivers no
  // picture while the answer is "locked".
  FakeScreenSaver screen_saver_{"unlocked"};
};

struct DepthCase {
  // A server has one root depth, so depths other than that of the shared test display need a
  // server of their own.
  int depth;
  bool own_server;
};
void PrintTo(const DepthCase& c, std::ostream* os) { *os << "depth " << c.depth; }

class X11CaptureDepth : public X11Capture, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(X11CaptureDepth, FrameMatchesPaintedPixels) {
  // The order matters: locals are destroyed in reverse, so the capturer and painter go first, then
  // DISPLAY is restored, and the server ends last.
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<ScopedEnv> display;
  if (GetParam().own_server) {
    server = std::make_unique<XvfbServer>(std::vector<std::string>{
        "-screen", "0", "640x480x" + std::to_string(GetParam().depth)});
    ASSERT_TRUE(server->ok());
    display = std::make_unique<ScopedEnv>("DISPLAY", server->display());
  }
  Painter painter;
  painter.paint();
  set_capture_monitor();
  const std::string id = capture_monitor_id();
  ASSERT_FALSE(id.empty());

  X11Capturer capturer;
  // The pointer may lie over the monitor and would be drawn into the picture, hiding part of the
  // pattern.
  capturer.set_show_cursor(false);
  ASSERT_TRUE(capturer.start(id));
  // Cut to whole milliseconds like the frame's timestamp, so a capture within the same millisecond
  // gives equal values; hence the later check is "not before" and not "after".
  const uint64_t before = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  auto frame = capturer.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_TRUE(frame->has_value());
  const CapturedFrame& f = **frame;
  EXPECT_EQ(f.display_id, id);
  EXPECT_EQ(f.width, uint32_t{kMonW});
  EXPECT_EQ(f.height, uint32_t{kMonH});
  ASSERT_EQ(f.data.size(), size_t{kMonW} * kMonH * 4);
  EXPECT_GE(f.timestamp_ms, before);
  expect_pattern(f, painter);

  // The frame rate only paces; the next frame shows the same pixels.
  auto again = capturer.capture_frame();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->data, f.data);
}

INSTANTIATE_TEST_SUITE_P(Depths, X11CaptureDepth,
                         ::testing::Values(DepthCase{24, false}, DepthCase{16, true}, DepthCase{30, true}),
                         [](const auto& info) { return "depth" + std::to_string(info.param.depth); });

// Our process's System V segments: (shmid, perms) from the kernel's list.
std::vector<std::pair<long, unsigned>> own_segments() {
  std::vector<std::pair<long, unsigned>> out;
  std::ifstream list("/proc/sysvipc/shm");
  std::string line;
  // The first line holds the column titles.
  std::getline(list, line);
  while (std::getline(list, line)) {
    std::istringstream row(line);
    long key, id, size, cpid;
    std::string perms;
    if (!(row >> key >> id >> perms >> size >> cpid)) continue;
    // Only segments this process created count, so other programs on the machine do not disturb
    // the tests. The permissions are printed in octal: "1600" has the bit 01000, the mark for
    // removal, set.
    if (cpid == ::getpid()) out.emplace_back(id, static_cast<unsigned>(std::stoul(perms, nullptr, 8)));
  }
  return out;
}

struct ShmCase {
  const char* name;
  int depth;
  bool offered;  // the server has MIT-SHM
};
void PrintTo(const ShmCase& c, std::ostream* os) { *os << c.name; }

class RootImageReaderTest : public ::testing::TestWithParam<ShmCase> {};

// The shared-memory read shows what GetImage shows, pixel for pixel and for every
// rectangle; a server without MIT-SHM is read with GetImage. The segment is marked for
// removal from its first use and gone once the reader and its connection are.
TEST_P(RootImageReaderTest, SameImageAsGetImage) {
  std::vector<std::string> args = {"-screen", "0", "640x480x" + std::to_string(GetParam().depth)};
  if (!GetParam().offered) args.insert(args.end(), {"-extension", "MIT-SHM"});
  XvfbServer server(args);
  ASSERT_TRUE(server.ok());
  ScopedEnv display("DISPLAY", server.display());
  // Servers of earlier tests let go of their attachments when they see the disconnect.
  ASSERT_TRUE(velto::testing::eventually([] { return own_segments().empty(); }));
  Painter painter;
  painter.paint();
  {
    // The reader and connection live in this inner block so that both are gone before the last
    // check of the test. The reader is declared second and so is destroyed while the connection is
    // still open.
    auto conn = platform::open_x11_connection();
    ASSERT_TRUE(conn);
    // One reader serves all the rectangles, so going from small to large and back is tested too,
    // not only the first read.
    RootImageReader reader;
    platform::DisplayInfo rects[] = {{"r", "r", kMonX, kMonY, kMonW, kMonH, true},
                                     {"r", "r", 3, 5, 397, 251, true},
                                     {"r", "r", kMonX, kMonY, kMonW, kMonH, true},
                                     // At depth 24, more than one band of the segment and
                                     // a last band shorter than the others.
                                     {"r", "r", 0, 0, 640, 480, true}};
    for (const auto& rect : rects) {
      SCOPED_TRACE(std::to_string(rect.width) + "x" + std::to_string(rect.height));
      auto plain = read_root_image(*conn, rect);
      ASSERT_TRUE(plain);
      auto shared = reader.read(*conn, rect);
      ASSERT_TRUE(shared) << shared.error().text();
      EXPECT_EQ(reader.shared_memory(), GetParam().offered);
      ASSERT_EQ(shared->size(), size_t{rect.width} * rect.height * 4);
      EXPECT_TRUE(*shared == *plain);
      // Only the monitor's rectangle starts at kMonX, and expect_pattern works in its coordinates.
      // The frame data is moved out here, after the comparison with the plain image.
      if (rect.x == kMonX) {
        CapturedFrame frame;
        frame.width = rect.width;
        frame.height = rect.height;
        frame.data = std::move(*shared);
        expect_pattern(frame, painter);
      }
      auto segments = own_segments();
      // One segment at most, even after rectangles of different sizes: an outgrown segment must
      // not stay behind.
      EXPECT_EQ(segments.size(), GetParam().offered ? 1u : 0u);
      for (const auto& [id, perms] : segments) EXPECT_NE(perms & 01000, 0u) << "segment " << id << " not removed";
    }
    // Frame buffers handed back, new ones and one of another size: the image is placed
    // in the segment by the frame's address, and each read still shows the same picture.
    const platform::DisplayInfo whole{"r", "r", 0, 0, 640, 480, true};
    auto plain = read_root_image(*conn, whole);
    ASSERT_TRUE(plain);
    std::vector<uint8_t> spare;
    // Read 0 gets an empty buffer and read 1 the frame of read 0. Read 2 gets a buffer for 320x240
    // filled with 0x5a, too small for 640x480, where leftover filler would show as a difference.
    // Read 3 gets the frame of read 2.
    for (size_t step : {0, 1, 2, 3}) {
      SCOPED_TRACE("read " + std::to_string(step));
      if (step == 2) spare.assign(size_t{kMonW} * kMonH * 4, 0x5a);
      auto shared = reader.read(*conn, whole, std::move(spare));
      ASSERT_TRUE(shared) << shared.error().text();
      EXPECT_TRUE(*shared == *plain);
      if (step != 1) spare = std::move(*shared);
      else spare.clear();
    }
  }
  // A segment marked for removal disappears only at its last detach. The server is attached as
  // well and notices the closed connection a little later, hence the waiting.
  EXPECT_TRUE(velto::testing::eventually([] { return own_segments().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Servers, RootImageReaderTest,
                         ::testing::Values(ShmCase{"depth24", 24, true}, ShmCase{"depth16", 16, true},
                                           ShmCase{"depth24_without_mit_shm", 24, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11Capture, EightBitsPerPixelIsRefused) {
  XvfbServer server({"-screen", "0", "640x480x8"});
  ASSERT_TRUE(server.ok());
  ScopedEnv display("DISPLAY", server.display());
  X11Capturer capturer;
  // Starting succeeds on such a server; the refusal comes with the first frame.
  ASSERT_TRUE(capturer.start("primary"));
  auto frame = capturer.capture_frame();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), CaptureError::platform("linux_capture_unavailable"));
}

TEST_F(X11Capture, PointerDrawnFromTheCursorImage) {
  Painter painter;
  painter.paint();
  set_capture_monitor();
  const std::string id = capture_monitor_id();
  // Near the bottom-right corner, so part of the pointer image falls outside the display.
  struct Spot {
    int x, y;
    bool clipped;
  } spots[] = {{kMonX + 100, kMonY + 80, false}, {kMonX + kMonW - 4, kMonY + kMonH - 5, true}};
  for (const auto& spot : spots) {
    painter.set_cursor(spot.x, spot.y);
    // The server's own cursor image is the reference, read over the painter's connection and
    // independent of the capturer.
    Painter::Pointer p = painter.pointer();
    ASSERT_EQ(p.x, spot.x);
    ASSERT_EQ(p.pixels.size(), size_t(p.w * p.h));

    X11Capturer capturer;
    // set_show_cursor is not called before this capture, so the test also fixes that the pointer
    // is shown by default.
    ASSERT_TRUE(capturer.start(id));
    auto frame = capturer.capture_frame();
    ASSERT_TRUE(frame && frame->has_value());
    const CapturedFrame& f = **frame;

    // A core cursor is opaque or transparent pixel by pixel: opaque ones replace the
    // picture, transparent ones leave it.
    int drawn = 0, opaque = 0, mismatches = 0;
    for (int cy = 0; cy < p.h; ++cy) {
      for (int cx = 0; cx < p.w; ++cx) {
        // One 32-bit value per pixel, with alpha in the top byte, then red, green and blue.
        const uint32_t px = p.pixels[cy * p.w + cx];
        const uint32_t a = px >> 24;
        ASSERT_TRUE(a == 0 || a == 255);
        if (a == 255) ++opaque;
        // Goes from the image to the root window to the frame. At the first spot, x = 140, the hot
        // spot's column (cx = xhot) lands on frame column 100.
        const int fx = p.x - p.xhot - kMonX + cx, fy = p.y - p.yhot - kMonY + cy;
        if (fx < 0 || fy < 0 || fx >= kMonW || fy >= kMonH) continue;
        auto want = painter.expected(kMonX + fx, kMonY + fy);
        std::array<uint8_t, 4> e = {want[0], want[1], want[2], 255};
        if (a == 255) {
          // The low byte is blue, so taking the bytes from the lowest up gives the frame's BGR
          // order.
          e = {uint8_t(px), uint8_t(px >> 8), uint8_t(px >> 16), 255};
          ++drawn;
        }
        if (pixel(f, fx, fy) != e) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(drawn, 0);
    // At the clipped spot some opaque pixels must have been skipped, which proves that the case
    // really crosses the edge; elsewhere each opaque pixel must have been compared.
    if (spot.clipped) EXPECT_LT(drawn, opaque);
    else EXPECT_EQ(drawn, opaque);

    // Without the pointer the picture is untouched.
    capturer.set_show_cursor(false);
    auto plain = capturer.capture_frame();
    ASSERT_TRUE(plain && plain->has_value());
    expect_pattern(**plain, painter);
  }
}

TEST_F(X11Capture, LockedDesktopFailsWithoutRequestingAnImage) {
  set_capture_monitor();
  X11Capturer capturer;
  // The desktop is still unlocked here, so the later failures come from the check made for each
  // frame, not from start().
  ASSERT_TRUE(capturer.start(capture_monitor_id()));
  GetImageWatch watch;
  ASSERT_TRUE(watch.ok());

  screen_saver_.answer("locked");
  std::this_thread::sleep_for(std::chrono::milliseconds(260));
  // The second round shows that the failure persists and is not just reported once.
  for (int i = 0; i < 2; ++i) {
    auto frame = capturer.capture_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), CaptureError::platform("linux_capture_unavailable"));
  }
  EXPECT_EQ(watch.count(), 0);

  screen_saver_.answer("unlocked");
  std::this_thread::sleep_for(std::chrono::milliseconds(260));
  auto frame = capturer.capture_frame();
  ASSERT_TRUE(frame && frame->has_value());
  // Exactly one image for the one delivered frame; the refused captures left no request behind.
  EXPECT_EQ(watch.count(), 1);
}

// The images asked for alongside a failed display check are thrown away: once the
// display is back where it was, the same connection delivers the right picture.
TEST_F(X11Capture, MovedDisplayFailsUntilStartedAgain) {
  Painter painter;
  painter.paint();
  set_capture_monitor();
  const std::string id = capture_monitor_id();
  X11Capturer capturer;
  capturer.set_show_cursor(false);
  ASSERT_TRUE(capturer.start(id));
  ASSERT_TRUE(capturer.capture_frame());
  // One pixel to the right with the same size: a check of the size alone would miss it and deliver
  // a shifted picture.
  set_capture_monitor(kMonX + 1);
  for (int i = 0; i < 2; ++i) {
    auto frame = capturer.capture_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().code(), "linux_capture_unavailable");
  }
  set_capture_monitor();
  auto back = capturer.capture_frame();
  ASSERT_TRUE(back && back->has_value());
  expect_pattern(**back, painter);
  // A new start accepts the new position under the same id, whereas capture_frame alone kept
  // failing.
  set_capture_monitor(kMonX + 1);
  ASSERT_TRUE(capturer.start(id));
  auto frame = capturer.capture_frame();
  ASSERT_TRUE(frame && frame->has_value());
}

TEST_F(X11Capture, StartFailuresLeaveTheCapturerAsItWas) {
  X11Capturer capturer;
  auto missing = capturer.start("x11:1:1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CaptureError::platform("linux_capture_unavailable"));

  ASSERT_TRUE(capturer.start("primary"));
  // The failed start must not end the capture already running on "primary"; the next frame proves
  // it.
  ASSERT_FALSE(capturer.start("x11:1:1"));
  auto frame = capturer.capture_frame();
  ASSERT_TRUE(frame && frame->has_value());
  auto list = platform::randr_displays();
  ASSERT_TRUE(list);
  // The frame carries the real id of the first listed display, not the word "primary" it was
  // started with.
  EXPECT_EQ((*frame)->display_id, list->front().id);

  // XFixes supplies the pointer image, and its absence is already reported by start(), not by a
  // later frame.
  XvfbServer bare({"-screen", "0", "320x240x24", "-extension", "XFIXES"});
  ASSERT_TRUE(bare.ok());
  ScopedEnv display("DISPLAY", bare.display());
  X11Capturer other;
  auto no_xfixes = other.start("primary");
  ASSERT_FALSE(no_xfixes);
  EXPECT_EQ(no_xfixes.error().code(), "linux_capture_unavailable");
}

TEST_F(X11Capture, IdleCapturerDeliversNothingAndTouchesNoServer) {
  X11Capturer capturer;
  ASSERT_TRUE(capturer.start("primary"));
  ASSERT_TRUE(capturer.stop());
  // With DISPLAY unset, connecting to a server fails. An idle capture_frame therefore has to
  // succeed with an empty result without connecting, while displays() below does need a server and
  // reports the error.
  ScopedEnv display("DISPLAY", std::nullopt);
  for (X11Capturer* c : {&capturer, std::make_unique<X11Capturer>().get()}) {
    auto frame = c->capture_frame();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->has_value());
  }
  auto listed = capturer.displays();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), "linux_capture_unavailable");
}

TEST_F(X11Capture, DisplaysAreTheRandrMonitors) {
  set_capture_monitor();
  X11Capturer capturer;
  auto listed = capturer.displays();
  ASSERT_TRUE(listed);
  auto randr = platform::randr_displays();
  ASSERT_TRUE(randr);
  ASSERT_EQ(listed->size(), randr->size());
  // Compared index by index, so the order of the monitors has to agree as well.
  for (size_t i = 0; i < listed->size(); ++i) {
    EXPECT_EQ((*listed)[i].id, (*randr)[i].id);
    EXPECT_EQ((*listed)[i].name, (*randr)[i].name);
    EXPECT_EQ((*listed)[i].width, (*randr)[i].width);
    EXPECT_EQ((*listed)[i].height, (*randr)[i].height);
    EXPECT_EQ((*listed)[i].is_primary, (*randr)[i].is_primary);
  }
}

TEST(CaptureSettings, FrameRateClamped) {
  // Rates are held between 10 and 30 inclusive; 0 is raised to 10 and does not mean "no limit".
  struct Case {
    uint32_t in, stored;
  } cases[] = {{0, 10}, {9, 10}, {10, 10}, {15, 15}, {30, 30}, {31, 30}, {1000, 30}};
  for (const auto& c : cases) {
    X11Capturer capturer;
    capturer.set_fps(c.in);
    EXPECT_EQ(capturer.fps(), c.stored) << c.in;
    EXPECT_EQ(clamp_fps(c.in), c.stored) << c.in;
  }
  // The rate of a capturer nobody has configured.
  EXPECT_EQ(X11Capturer().fps(), 15u);
}

TEST(CaptureErrors, DisplayTexts) {
  EXPECT_EQ(CaptureError::not_started().text(), "capture not started");
  EXPECT_TRUE(CaptureError::not_started().is_not_started());
  EXPECT_EQ(CaptureError::platform("linux_capture_unavailable").text(),
            "platform error: linux_capture_unavailable");
  EXPECT_EQ(CaptureError::platform("capture_display_changed").code(), "capture_display_changed");
}

TEST(CaptureFactories, ChosenByIdAndSession) {
  // Both variables are set so that the session running the tests cannot influence the choice.
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", "x11");
  auto composite = capturer_for_display("all-displays:");
  EXPECT_NE(dynamic_cast<CompositeCapturer*>(composite.get()), nullptr);
  EXPECT_NE(dynamic_cast<CompositeCapturer*>(capturer_for_display("all-displays:9cd333a319d1de80").get()), nullptr);
  // Without the colon the id is not a composite one and goes to the ordinary capturer.
  EXPECT_NE(dynamic_cast<X11Capturer*>(capturer_for_display("all-displays").get()), nullptr);
  EXPECT_NE(dynamic_cast<X11Capturer*>(capturer_for_display("primary").get()), nullptr);
  EXPECT_NE(dynamic_cast<X11Capturer*>(capturer_for_session(true).get()), nullptr);

  // XDG_SESSION_TYPE still says x11, so WAYLAND_DISPLAY alone is enough to switch the choice. This
  // second override is undone before the first, which restores the variable correctly.
  ScopedEnv wayland_on("WAYLAND_DISPLAY", "wayland-0");
  auto member = capturer_for_session(true);
  auto* w = dynamic_cast<WaylandCapturer*>(member.get());
  ASSERT_NE(w, nullptr);
  // A capturer made with capturer_for_session(true) skips its own pacing; one made for a single
  // display, below, keeps it.
  EXPECT_TRUE(w->skips_pacing());
  auto single = capturer_for_display("wayland:42");
  ASSERT_NE(dynamic_cast<WaylandCapturer*>(single.get()), nullptr);
  EXPECT_FALSE(dynamic_cast<WaylandCapturer*>(single.get())->skips_pacing());
  // Without a portal session to capture from.
  auto started = single->start("wayland:42");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), "linux_pipewire_unavailable");
  auto listed = single->displays();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), "linux_pipewire_unavailable");
}

}  // namespace
}  // namespace velto::screen_capture
