#include "velto/screen-capture/x11_pixels.h"

#include <gtest/gtest.h>

#include <array>

namespace velto::screen_capture {
namespace {

std::array<uint8_t, 3> bgr_of(const std::vector<uint8_t>& px, size_t i = 0) {
  return {px[i * 4], px[i * 4 + 1], px[i * 4 + 2]};
}

TEST(PixelConversion, FormatsTable) {
  const PixelFormat rgb565{16, 32, false, 0xF800, 0x07E0, 0x001F};
  const PixelFormat rgb888_24_msb{24, 32, true, 0xFF0000, 0x00FF00, 0x0000FF};
  const PixelFormat rgb888_24_lsb{24, 32, false, 0xFF0000, 0x00FF00, 0x0000FF};
  const PixelFormat xrgb32{32, 32, false, 0xFF0000, 0x00FF00, 0x0000FF};
  const PixelFormat xrgb32_msb{32, 32, true, 0xFF0000, 0x00FF00, 0x0000FF};
  const PixelFormat xbgr30{32, 32, false, 0x000003FF, 0x000FFC00, 0x3FF00000};
  const PixelFormat no_green{16, 16, false, 0xF800, 0, 0x001F};
  struct Case {
    const char* what;
    PixelFormat format;
    std::vector<uint8_t> bytes;  // one pixel, padded to the scanline
    std::array<uint8_t, 3> bgr;
  } cases[] = {
      {"565 white", rgb565, {0xFF, 0xFF, 0, 0}, {255, 255, 255}},
      {"565 0x0821", rgb565, {0x21, 0x08, 0, 0}, {8, 4, 8}},
      {"565 pure red", rgb565, {0x00, 0xF8, 0, 0}, {0, 0, 255}},
      {"24 bits msb first reads 0x112233", rgb888_24_msb, {0x11, 0x22, 0x33, 0}, {0x33, 0x22, 0x11}},
      {"24 bits lsb first reads 0x332211", rgb888_24_lsb, {0x11, 0x22, 0x33, 0}, {0x11, 0x22, 0x33}},
      {"32 bits lsb first", xrgb32, {0x10, 0x20, 0x30, 0x99}, {0x10, 0x20, 0x30}},
      {"32 bits msb first", xrgb32_msb, {0x99, 0x30, 0x20, 0x10}, {0x10, 0x20, 0x30}},
      // 10-bit channels: 0x3FF -> 255, 0x200 -> 512 * 255 / 1023 = 127, 1 -> 0.
      {"30 bits", xbgr30, {0xFF, 0x03, 0x00, 0x20}, {127, 0, 255}},
      {"30 bits top", xbgr30, {0x01, 0x00, 0xF0, 0x3F}, {255, 0, 0}},
      {"a zero mask gives 0", no_green, {0xFF, 0xFF}, {255, 0, 255}},
  };
  for (const auto& c : cases) {
    auto out = convert_to_bgra(c.format, c.bytes, 1, 1);
    ASSERT_TRUE(out) << c.what;
    ASSERT_EQ(out->size(), 4u);
    EXPECT_EQ(bgr_of(*out), c.bgr) << c.what;
    EXPECT_EQ((*out)[3], 255) << c.what;
  }
}

TEST(PixelConversion, RowsFollowTheScanlinePad) {
  // Three 16-bit pixels padded to 32 bits: 8 bytes a row, the last two are padding.
  const PixelFormat rgb565{16, 32, false, 0xF800, 0x07E0, 0x001F};
  std::vector<uint8_t> data = {0x1F, 0, 0xE0, 0x07, 0x00, 0xF8, 0xAA, 0xAA,
                               0xFF, 0xFF, 0, 0, 0x1F, 0, 0xBB, 0xBB};
  auto out = convert_to_bgra(rgb565, data, 3, 2);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 24u);
  EXPECT_EQ(bgr_of(*out, 0), (std::array<uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(bgr_of(*out, 1), (std::array<uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(bgr_of(*out, 2), (std::array<uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(bgr_of(*out, 3), (std::array<uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(bgr_of(*out, 4), (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(bgr_of(*out, 5), (std::array<uint8_t, 3>{255, 0, 0}));

  // 24 bits a pixel, padded to 32: 3 pixels take 9 bytes, rounded up to 12.
  const PixelFormat packed24{24, 32, false, 0xFF0000, 0xFF00, 0xFF};
  EXPECT_TRUE(convert_to_bgra(packed24, std::vector<uint8_t>(24), 3, 2));
  EXPECT_FALSE(convert_to_bgra(packed24, std::vector<uint8_t>(18), 3, 2));
}

TEST(PixelConversion, RefusedFormatsAndLengths) {
  const PixelFormat eight{8, 32, false, 0xE0, 0x1C, 0x03};
  const PixelFormat no_pad{32, 0, false, 0xFF0000, 0xFF00, 0xFF};
  const PixelFormat xrgb32{32, 32, false, 0xFF0000, 0xFF00, 0xFF};
  EXPECT_FALSE(convert_to_bgra(eight, std::vector<uint8_t>(4), 4, 1));
  EXPECT_FALSE(convert_to_bgra(no_pad, std::vector<uint8_t>(4), 1, 1));
  // Pads under a byte would make every row zero bytes long: refused, never read past.
  for (uint32_t pad : {1u, 5u, 7u, 12u}) {
    const PixelFormat odd{32, pad, false, 0xFF0000, 0xFF00, 0xFF};
    const uint64_t stride = uint64_t{pad / 8} * ((uint64_t{4} * 32 + pad - 1) / pad);
    EXPECT_FALSE(convert_to_bgra(odd, std::vector<uint8_t>(stride * 2), 4, 2)) << pad;
  }
  EXPECT_FALSE(convert_to_bgra(xrgb32, std::vector<uint8_t>(15), 2, 2));
  EXPECT_FALSE(convert_to_bgra(xrgb32, std::vector<uint8_t>(17), 2, 2));
  EXPECT_TRUE(convert_to_bgra(xrgb32, std::vector<uint8_t>(16), 2, 2));
}

std::vector<uint8_t> grey_frame(uint32_t w, uint32_t h, uint8_t v) {
  std::vector<uint8_t> f(size_t{w} * h * 4, v);
  for (size_t i = 3; i < f.size(); i += 4) f[i] = 255;
  return f;
}

TEST(PointerBlend, PixelsAndClipping) {
  // A 2x2 pointer: transparent, white, half-covering premultiplied red, opaque blue.
  const std::vector<uint32_t> pixels = {0x00000000, 0xFFFFFFFF, 0x80800000, 0xFF0000FF};
  PointerImage p;
  p.width = 2;
  p.height = 2;
  p.xhot = 1;
  p.yhot = 1;
  p.pixels = pixels;

  // Display at root (100, 50); pointer at root (102, 52) puts the image's corner at (1, 1).
  auto frame = grey_frame(4, 4, 100);
  p.x = 102;
  p.y = 52;
  blend_pointer(frame, 4, 4, 100, 50, p);
  auto at = [&](int x, int y) { return std::array<uint8_t, 4>{frame[(y * 4 + x) * 4], frame[(y * 4 + x) * 4 + 1],
                                                              frame[(y * 4 + x) * 4 + 2], frame[(y * 4 + x) * 4 + 3]}; };
  EXPECT_EQ(at(1, 1), (std::array<uint8_t, 4>{100, 100, 100, 255}));
  EXPECT_EQ(at(2, 1), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  // 100 * (255 - 128) / 255 = 49, plus red 0x80.
  EXPECT_EQ(at(1, 2), (std::array<uint8_t, 4>{49, 49, 49 + 128, 255}));
  EXPECT_EQ(at(2, 2), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(at(0, 0), (std::array<uint8_t, 4>{100, 100, 100, 255}));
  EXPECT_EQ(at(3, 3), (std::array<uint8_t, 4>{100, 100, 100, 255}));

  // Half outside the top-left corner: only the bottom-right pointer pixel lands.
  frame = grey_frame(4, 4, 100);
  p.x = 100;
  p.y = 50;
  blend_pointer(frame, 4, 4, 100, 50, p);
  EXPECT_EQ(at(0, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(frame, [&] { auto f = grey_frame(4, 4, 100); f[0] = 255; f[1] = 0; f[2] = 0; return f; }());

  // Past the bottom-right corner and entirely outside.
  frame = grey_frame(4, 4, 100);
  p.x = 104;
  p.y = 54;
  blend_pointer(frame, 4, 4, 100, 50, p);
  EXPECT_EQ(at(3, 3), (std::array<uint8_t, 4>{100, 100, 100, 255}));
  p.x = 106;
  blend_pointer(frame, 4, 4, 100, 50, p);
  p.x = -3000;
  blend_pointer(frame, 4, 4, 100, 50, p);
  EXPECT_EQ(frame, grey_frame(4, 4, 100));

  // Colours never overflow past 255.
  const std::vector<uint32_t> bright = {0x40FFFFFF};
  PointerImage b;
  b.width = b.height = 1;
  b.pixels = bright;
  frame = grey_frame(1, 1, 250);
  blend_pointer(frame, 1, 1, 0, 0, b);
  EXPECT_EQ(frame, grey_frame(1, 1, 255));
}

}  // namespace
}  // namespace velto::screen_capture
