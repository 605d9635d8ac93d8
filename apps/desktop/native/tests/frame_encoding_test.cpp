// The frame encoder: the changed-rectangle rule, nearest-neighbour scaling, the PNG and
// JPEG bytes it writes, and how it steps quality and width down to fit the relay limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "capture/frame_encoding.h"
#include "velto/common/encoding.h"

namespace velto::capture {
namespace {

// Pixels are packed as blue, green, red, alpha with no row padding. The three default colours
// differ, so a swapped channel shows up in a comparison, and the fixed display id makes two frames
// of equal size count as the same display.
CapturedFrame solid(uint32_t w, uint32_t h, uint8_t b = 10, uint8_t g = 20, uint8_t r = 30) {
  CapturedFrame f;
  f.display_id = "x11:1:root";
  f.width = w;
  f.height = h;
  f.timestamp_ms = 1234;
  f.data.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = b;
    f.data[i + 1] = g;
    f.data[i + 2] = r;
    f.data[i + 3] = 255;
  }
  return f;
}

// A picture with some structure, so that encoders have something to do.
CapturedFrame pattern(uint32_t w, uint32_t h) {
  // Starting from solid() supplies the id, timestamp and opaque alpha; the loop then overwrites
  // only the three colour bytes.
  CapturedFrame f = solid(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = f.data.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>((x ^ y) * 3);
      p[2] = static_cast<uint8_t>(y * 5);
    }
  }
  return f;
}

// Flips one bit of the green byte, so the pixel is sure to differ from before. Touching the same
// pixel twice would restore it.
void touch(CapturedFrame& f, uint32_t x, uint32_t y) { f.data[(std::size_t{y} * f.width + x) * 4 + 1] ^= 0x40; }

// Pixel 50 grows to 46 through 54, which is 9 wide. At a corner the margin is clipped to the
// frame, so 0 through 4 leaves 5. The limit is compared with the grown box, not with the count of
// changed pixels.
TEST(FramePatch, GrowsTheChangedBoxByFourAndSwitchesToTheWholeFrameAboveSeventyPercent) {
  struct Case {
    uint32_t size, x, y;
    PatchRect want;
  } cases[] = {
      {100, 50, 50, {46, 46, 9, 9}},
      {100, 0, 0, {0, 0, 5, 5}},
      {100, 99, 99, {95, 95, 5, 5}},
      {10, 3, 3, {0, 0, 8, 8}},    // 64 pixels, under the limit of 70
      {10, 4, 3, {0, 0, 10, 10}},  // 9 x 8 = 72 pixels: the whole frame
  };
  for (const auto& c : cases) {
    CapturedFrame before = solid(c.size, c.size), after = before;
    touch(after, c.x, c.y);
    auto r = frame_patch(before, after);
    ASSERT_TRUE(r) << c.x << "," << c.y;
    EXPECT_EQ(*r, c.want) << c.size << ": " << c.x << "," << c.y;
  }
}

TEST(FramePatch, SpansEveryChangedPixelAndIgnoresAlpha) {
  CapturedFrame before = pattern(200, 100), after = before;
  touch(after, 20, 70);
  touch(after, 61, 10);
  touch(after, 30, 40);
  // The changes span x 20 to 61 and y 10 to 70. With the margin of four that is 16 to 65 and 6 to
  // 74, hence 50 by 69. One box covers all three points, however far apart they are.
  EXPECT_EQ(frame_patch(before, after), (PatchRect{16, 6, 50, 69}));

  CapturedFrame alpha = before;
  for (std::size_t i = 3; i < alpha.data.size(); i += 4) alpha.data[i] = 0;
  // An empty result means there is nothing to send. It has to stay distinct from a whole-frame
  // rectangle.
  EXPECT_FALSE(frame_patch(before, alpha));
  EXPECT_FALSE(frame_patch(before, before));
}

TEST(FramePatch, AnotherDisplayOrSizeIsTheWholeFrameEvenWithEqualPixels) {
  CapturedFrame a = solid(8, 4);
  CapturedFrame other_id = a;
  other_id.display_id = "x11:1:2";
  EXPECT_EQ(frame_patch(a, other_id), (PatchRect{0, 0, 8, 4}));
  CapturedFrame other_size = solid(4, 8);
  // The rectangle takes its size from the second, newer frame: 4 by 8 here, not the 8 by 4 of the
  // first.
  EXPECT_EQ(frame_patch(a, other_size), (PatchRect{0, 0, 4, 8}));
}

// Height follows the width ratio, rounded to nearest: 768 * 1280 / 1366 is about 719.6 and gives
// 720. A target wider than the source, 1000 against 640, leaves the size alone, and a target of 1
// still yields one row.
TEST(DownscaleRgb, KeepsTheAspectNeverWidensAndPicksNearestPixels) {
  struct Case {
    uint32_t w, h, target, ow, oh;
  } cases[] = {{1920, 1080, 1280, 1280, 720}, {1366, 768, 1280, 1280, 720}, {640, 480, 1000, 640, 480},
               {1920, 1080, 1, 1, 1}};
  for (const auto& c : cases) {
    CapturedFrame f;
    f.width = c.w;
    f.height = c.h;
    f.data.assign(std::size_t{c.w} * c.h * 4, 0);
    RgbImage out = downscale_rgb(f, c.target);
    EXPECT_EQ(out.width, c.ow) << c.w << "x" << c.h << " to " << c.target;
    EXPECT_EQ(out.height, c.oh) << c.w << "x" << c.h << " to " << c.target;
    EXPECT_EQ(out.data.size(), std::size_t{c.ow} * c.oh * 3);
  }

  CapturedFrame f = pattern(4, 2);
  RgbImage half = downscale_rgb(f, 2);  // 2 x 1: columns 0 and 2 of row 0
  ASSERT_EQ(half.width, 2u);
  ASSERT_EQ(half.height, 1u);
  for (int c = 0; c < 2; ++c) {
    // Output column c reads source column c * 2, at four bytes per pixel. The source is blue first
    // and the output red first, so the checks below run from src[2] down to src[0].
    const uint8_t* src = f.data.data() + std::size_t(c) * 2 * 4;
    EXPECT_EQ(half.data[c * 3], src[2]);
    EXPECT_EQ(half.data[c * 3 + 1], src[1]);
    EXPECT_EQ(half.data[c * 3 + 2], src[0]);
  }

  // A buffer shorter than width and height promise must not be read past its end. The output keeps
  // its full 2 x 2 x 3 = 12 bytes, and the pixels with no source come out black.
  CapturedFrame short_data = solid(2, 2, 200, 200, 200);
  short_data.data.resize(8);  // only the first row
  RgbImage guarded = downscale_rgb(short_data, 2);
  EXPECT_EQ(guarded.data, (std::vector<uint8_t>{200, 200, 200, 200, 200, 200, 0, 0, 0, 0, 0, 0}));
}

// --- PNG -------------------------------------------------------------------------

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The field holds base64 for both formats, PNG included, in spite of its name. If decoding fails,
// the test is marked failed and the caller gets an empty vector.
std::vector<uint8_t> decoded(const ScreenFrame& f) {
  auto bytes = base64_decode(f.jpeg_base64);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<uint8_t>();
}

TEST(EncodePng, RgbWithOnlyHeaderDataAndEndChunksEveryRowSubFilteredAtTheFastestLevel) {
  CapturedFrame f = pattern(37, 11);
  // A maximum width of 0 means no narrowing, and quality 100 selects PNG; the lower qualities used
  // further down give JPEG.
  auto frame = encode_capture_frame(f, 0, 100);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->format, "png");
  std::vector<uint8_t> png = decoded(*frame);
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_GT(png.size(), 8u);
  ASSERT_EQ(std::memcmp(png.data(), signature, 8), 0);

  std::vector<std::string> chunks;
  std::vector<uint8_t> idat;
  // A chunk is a 4-byte length, a 4-byte type, the body and a 4-byte checksum. The length counts
  // the body alone, so each step is 12 + len.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const uint32_t len = be32(&png[at]);
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    chunks.push_back(type);
    const uint8_t* body = &png[at + 8];
    if (type == "IHDR") {
      EXPECT_EQ(be32(body), 37u);
      EXPECT_EQ(be32(body + 4), 11u);
      EXPECT_EQ(body[8], 8);   // bit depth
      EXPECT_EQ(body[9], 2);   // RGB
      EXPECT_EQ(body[10], 0);  // compression
      EXPECT_EQ(body[11], 0);  // filter method
      EXPECT_EQ(body[12], 0);  // no interlace
    }
    // The IDAT bodies form a single zlib stream that may be split at any byte, so they are joined
    // before being decompressed.
    if (type == "IDAT") idat.insert(idat.end(), body, body + len);
    at += 12 + len;
  }
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT");
  ASSERT_GE(idat.size(), 2u);
  // The top two bits of the second zlib header byte record the compression level class, 0 being
  // the fastest.
  EXPECT_EQ(idat[1] >> 6, 0) << "zlib level field of the fastest setting";

  // Each row is one filter byte plus 37 * 3 colour bytes, 112 in all, so 11 rows unpack to exactly
  // 1232 bytes.
  std::vector<uint8_t> raw(11 * (1 + 37 * 3));
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_len, idat.data(), idat.size()), Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  for (uint32_t y = 0; y < 11; ++y) {
    const uint8_t* line = raw.data() + y * (1 + 37 * 3);
    ASSERT_EQ(line[0], 1) << "row " << y;
    // The Sub filter stores each byte as its difference from the same channel one pixel to the
    // left, modulo 256. Adding back with a cast to uint8_t undoes the wrap: 250 on the left and 10
    // stored give 4. The sum restarts at zero on every row.
    std::array<uint8_t, 3> left{};
    for (uint32_t x = 0; x < 37; ++x) {
      const uint8_t* src = f.data.data() + (std::size_t{y} * 37 + x) * 4;
      const uint8_t want[3] = {src[2], src[1], src[0]};
      for (int c = 0; c < 3; ++c) {
        left[c] = static_cast<uint8_t>(line[1 + x * 3 + c] + left[c]);
        ASSERT_EQ(left[c], want[c]) << "pixel " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(frame->width, 37u);
  EXPECT_EQ(frame->height, 11u);
  EXPECT_TRUE(frame->keyframe);
  EXPECT_FALSE(frame->unchanged);
}

// --- JPEG ------------------------------------------------------------------------

constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Base quantisation tables in natural row order, before scaling. read_markers() undoes the zigzag
// so that its tables can be compared with these index by index.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Expected table entry for a quality, in integer arithmetic. For a base value of 16, quality 80
// gives scale 40 and (640 + 50) / 100 = 6, while quality 30 gives scale 166 and 27. The clamp
// matters at the ends: quality 1 would give 800 and becomes 255, quality 99 would give 0 and
// becomes 1.
int scaled(int value, int quality) {
  const int q = quality < 1 ? 1 : quality;
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  const int v = (value * scale + 50) / 100;
  return v < 1 ? 1 : v > 255 ? 255 : v;
}

struct JpegMarkers {
  std::vector<int> order;  // marker codes up to SOS
  std::vector<uint8_t> app0;
  std::map<int, std::vector<int>> tables;  // table id -> 64 values in natural order
  std::vector<std::array<int, 3>> components;  // id, h, v
  // One entry per table in file order, holding the number of codes of each length from 1 to 16
  // bits.
  std::vector<std::vector<int>> huffman_counts;
  bool eoi = false;
};

// Walks the header segments and stops at SOS, because the compressed data after it is not divided
// into segments with lengths. The end marker is therefore looked for in the last two bytes
// instead.
JpegMarkers read_markers(const std::vector<uint8_t>& j) {
  JpegMarkers m;
  EXPECT_GE(j.size(), 4u);
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
  m.eoi = j.size() >= 2 && j[j.size() - 2] == 0xFF && j[j.size() - 1] == 0xD9;
  std::size_t at = 2;
  while (at + 4 <= j.size()) {
    EXPECT_EQ(j[at], 0xFF);
    const int code = j[at + 1];
    // The stored length includes its own two bytes but not the marker. That is why the body is len
    // - 2 bytes long and the next marker lies 2 + len further on.
    const std::size_t len = std::size_t{j[at + 2]} << 8 | j[at + 3];
    const uint8_t* body = &j[at + 4];
    m.order.push_back(code);
    if (code == 0xE0) m.app0.assign(body, body + len - 2);
    if (code == 0xDB) {
      // One DQT segment may carry several tables, each an id byte followed by 64 values.
      for (std::size_t p = 0; p + 65 <= len - 2; p += 65) {
        EXPECT_EQ(body[p] >> 4, 0) << "8-bit table";
        std::vector<int> natural(64);
        // Values are stored in zigzag order: the third one, k = 2, belongs at index 8, the start
        // of the second row.
        for (int k = 0; k < 64; ++k) natural[kZigzag[k]] = body[p + 1 + k];
        m.tables[body[p] & 15] = natural;
      }
    }
    if (code == 0xC0) {
      // Precision, height and width fill the first five body bytes and the component count is the
      // sixth. Each component then takes three bytes, with both sampling factors packed in the
      // middle one, so 0x22 means 2 by 2.
      for (int c = 0; c < body[5]; ++c) {
        m.components.push_back({body[6 + c * 3], body[7 + c * 3] >> 4, body[7 + c * 3] & 15});
      }
    }
    if (code == 0xC4) {
      // A Huffman table has no length of its own. It is one class and id byte, 16 counts, then as
      // many symbols as the counts add up to, so the counts must be summed to find the next table.
      for (std::size_t p = 0; p < len - 2;) {
        std::vector<int> counts(body + p + 1, body + p + 17);
        int total = 0;
        for (int c : counts) total += c;
        m.huffman_counts.push_back(counts);
        p += 17 + total;
      }
    }
    if (code == 0xDA) break;
    at += 2 + len;
  }
  return m;
}

TEST(EncodeJpeg, BaselineJfif102WithScaledAnnexKTablesAndStandardHuffmanTables) {
  CapturedFrame f = pattern(64, 48);
  // The values sit on both sides of the two switches, the scale formula at 50 and the chroma
  // sampling at 90, and reach up to 99, the last quality that still gives JPEG.
  for (int quality : {1, 30, 50, 80, 89, 90, 99}) {
    auto frame = encode_capture_frame(f, 0, static_cast<uint8_t>(quality));
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->format, "jpeg");
    JpegMarkers m = read_markers(decoded(*frame));
    EXPECT_TRUE(m.eoi);
    ASSERT_FALSE(m.order.empty());
    EXPECT_EQ(m.order.front(), 0xE0) << "APP0 right after SOI";
    // The zero-terminated name, version 1.2, no density unit, a 1 to 1 pixel aspect and no
    // thumbnail.
    const std::vector<uint8_t> jfif = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
    EXPECT_EQ(m.app0, jfif);
    for (int code : m.order) {
      // Rules out restart intervals, progressive and extended sequential coding, leaving baseline.
      EXPECT_TRUE(code != 0xDD && code != 0xC2 && code != 0xC1) << std::hex << code;
    }
    EXPECT_NE(std::find(m.order.begin(), m.order.end(), 0xC0), m.order.end()) << "SOF0";
    ASSERT_EQ(m.tables.size(), 2u);
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(m.tables[0][i], scaled(kLuma[i], quality)) << "q" << quality << " luma " << i;
      ASSERT_EQ(m.tables[1][i], scaled(kChroma[i], quality)) << "q" << quality << " chroma " << i;
    }
    // From 90 up all components have full resolution. Below that luma is 2 by 2 against 1 by 1,
    // which halves chroma in both directions.
    const int luma = quality >= 90 ? 1 : 2;
    ASSERT_EQ(m.components.size(), 3u);
    EXPECT_EQ(m.components[0], (std::array<int, 3>{1, luma, luma})) << quality;
    EXPECT_EQ(m.components[1], (std::array<int, 3>{2, 1, 1}));
    EXPECT_EQ(m.components[2], (std::array<int, 3>{3, 1, 1}));
    // The order matters: luma DC, luma AC, chroma DC, chroma AC.
    const std::vector<std::vector<int>> standard = {
        {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
        {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}};
    EXPECT_EQ(m.huffman_counts, standard) << quality;
  }
}

TEST(EncodeJpeg, ReadingTheFrameInPlaceGivesTheBytesOfItsRgbCopy) {
  CapturedFrame f = pattern(50, 30);
  // The target equals the source width, so this only reorders channels and drops alpha. The fourth
  // argument of encode_jpeg() then tells four-byte frame pixels from three-byte RGB.
  RgbImage rgb = downscale_rgb(f, 50);
  for (bool subsample : {false, true}) {
    auto direct = encode_jpeg(f.data, 50, 30, true, 80, subsample);
    auto copied = encode_jpeg(rgb.data, 50, 30, false, 80, subsample);
    ASSERT_TRUE(direct && copied);
    EXPECT_EQ(*direct, *copied);
  }
  // 51 x 30 pixels need 6120 bytes and the frame holds 6000, so the call must fail.
  EXPECT_FALSE(encode_jpeg(f.data, 51, 30, true, 80, true));
}

// --- Fitting the relay limit ----------------------------------------------------

struct Attempt {
  std::string format;
  int quality;
  uint32_t width;
  bool operator==(const Attempt&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Attempt& a) {
  return o << a.format << "/" << a.quality << "/" << a.width;
}

// Quality drops by 6 but not below 82, so 84 is followed by 82 and not 78. After that the width
// shrinks to four fifths, rounded down, and quality returns to the requested value; PNG is tried
// once only. A request already at or below 82 keeps its quality and loses width alone: 100, 80,
// 64, 51.
TEST(EncodeCaptureFrame, StepsQualityThenWidthUntilThePictureFits) {
  struct Case {
    uint8_t quality;
    int accept_after;  // attempts refused before one is accepted
    std::vector<Attempt> want;
  } cases[] = {
      {100, 5, {{"png", 100, 100}, {"jpeg", 100, 100}, {"jpeg", 94, 100}, {"jpeg", 88, 100}, {"jpeg", 82, 100},
                {"jpeg", 100, 80}}},
      {90, 3, {{"jpeg", 90, 100}, {"jpeg", 84, 100}, {"jpeg", 82, 100}, {"jpeg", 90, 80}}},
      {83, 1, {{"jpeg", 83, 100}, {"jpeg", 82, 100}}},
      {82, 2, {{"jpeg", 82, 100}, {"jpeg", 82, 80}, {"jpeg", 82, 64}}},
      {40, 3, {{"jpeg", 40, 100}, {"jpeg", 40, 80}, {"jpeg", 40, 64}, {"jpeg", 40, 51}}},
      {100, 0, {{"png", 100, 100}}},
  };
  CapturedFrame f = pattern(100, 50);
  for (const auto& c : cases) {
    std::vector<Attempt> seen;
    // The callback takes the place of the size limit: returning true accepts the attempt. The
    // attempt is recorded first, so the count compared already includes it.
    auto frame = encode_capture_frame(view_of(f), 0, c.quality, [&](const EncodeAttempt& a) {
      seen.push_back({std::string(a.format), a.quality, a.width});
      return static_cast<int>(seen.size()) > c.accept_after;
    });
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(seen, c.want) << "quality " << int(c.quality);
    EXPECT_EQ(frame->format, c.want.back().format);
    EXPECT_EQ(frame->width, c.want.back().width);
    // Height is rounded to nearest: width 51 gives (2550 + 50) / 100 = 26. The screen and patch
    // sizes below stay in source pixels however small the picture gets.
    EXPECT_EQ(frame->height, (c.want.back().width * 50 + 50) / 100);
    EXPECT_EQ(frame->screen_width, 100u);
    EXPECT_EQ(frame->patch_width, 100u);
  }
}

TEST(EncodeCaptureFrame, GivesUpAtOnePixelWideAndKeepsChromaFullFromRequestedNinety) {
  CapturedFrame f = pattern(5, 5);
  std::vector<uint32_t> widths;
  auto refused = encode_capture_frame(view_of(f), 0, 50, [&](const EncodeAttempt& a) {
    widths.push_back(a.width);
    return false;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Encoded frame exceeds relay limit");
  // Quality 50 is under the floor, so there is one attempt per width. Rounding down keeps the
  // width falling, 2 * 4 / 5 being 1, and a refusal at 1 ends the search with an error.
  EXPECT_EQ(widths, (std::vector<uint32_t>{5, 4, 3, 2, 1}));

  CapturedFrame big = pattern(64, 64);
  // Refusing the first attempt makes each picture go out six steps lower. The request of 95 is
  // sent at 89 and still keeps full chroma, so sampling follows the requested quality while the
  // tables follow the quality actually used.
  for (auto [requested, luma] : {std::pair{95, 1}, std::pair{89, 2}}) {
    int calls = 0;
    auto frame = encode_capture_frame(view_of(big), 0, static_cast<uint8_t>(requested),
                                      [&](const EncodeAttempt&) { return ++calls > 1; });
    ASSERT_TRUE(frame);
    JpegMarkers m = read_markers(decoded(*frame));
    ASSERT_EQ(m.components.size(), 3u);
    EXPECT_EQ(m.components[0][1], luma) << "requested " << requested << ", sent at " << requested - 6;
    EXPECT_EQ(m.tables[0][0], scaled(kLuma[0], requested - 6));
  }
}

TEST(EncodeCaptureFrame, NarrowsToMaxWidthAndKeepsBothSidesWithin8192) {
  CapturedFrame f = pattern(300, 200);
  auto narrowed = encode_capture_frame(f, 120, 70);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->width, 120u);
  EXPECT_EQ(narrowed->height, 80u);
  EXPECT_EQ(narrowed->screen_width, 300u);
  EXPECT_EQ(narrowed->timestamp_ms, f.timestamp_ms);
  EXPECT_EQ(narrowed->display_id, f.display_id);

  // The height limit sets the width here: 1000 * 8192 / 20000 is 409.6, cut to 409, which gives a
  // height of 8180. Rounding up to 410 would give 8200 and break the limit.
  CapturedFrame tall = solid(1000, 20000);
  std::vector<Attempt> seen;
  auto frame = encode_capture_frame(view_of(tall), 0, 60, [&](const EncodeAttempt& a) {
    seen.push_back({std::string(a.format), a.quality, a.width});
    EXPECT_EQ(a.height, 8180u);
    return true;
  });
  ASSERT_TRUE(frame);
  EXPECT_EQ(seen, (std::vector<Attempt>{{"jpeg", 60, 409}}));
}

}  // namespace
}  // namespace velto::capture
