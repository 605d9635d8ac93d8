// test-env: display bus
// Clipboard images against a private X server: foreign "image/png" owners read through
// the X11 layer and fitted into payloads, payloads checked and written through GTK on
// the main loop of the test's main thread, the echo check, and a main loop that does
// not answer in time. The commands are reached through the router from the page.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/resource.h>
#include <zlib.h>
// After the standard headers: jpeglib.h needs size_t and FILE declared.
#include <cstdio>
#include <jpeglib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_image/gtk_image.h"
#include "clipboard_image/image_codec.h"
#include "clipboard_image/image_commands.h"
#include "commands.h"
#include "support/foreign_clipboard_owner.h"
#include "velto/common/encoding.h"
#include "velto/common/runtime.h"
#include "velto/platform/x11_clipboard.h"
#include "velto/webview-shell/testing.h"

namespace velto::clipboard_image {
namespace {

using namespace std::chrono_literals;
using commands::testing_support::ForeignClipboardOwner;
using shell::Json;
using shell::testing::Driver;

// ---- Fixtures --------------------------------------------------------------------

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

std::string chunk(const char* type, const std::string& data) {
  std::string out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                 static_cast<uInt>(body.size()))));
  return out;
}

// A PNG written here with zlib, independent of the encoder under test: RGBA rows with
// filter 0. `raw_rows` is the uncompressed IDAT payload; by default the image's rows.
std::string png_file(std::uint32_t width, std::uint32_t height, const std::string& raw_rows) {
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  uLongf size = compressBound(static_cast<uLong>(raw_rows.size()));
  std::string idat(size, '\0');
  compress2(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw_rows.data()),
            static_cast<uLong>(raw_rows.size()), 9);
  idat.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

std::string png_of(const RgbaImage& image) {
  std::string rows;
  rows.reserve(std::size_t{image.height} * (image.width * 4 + 1));
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows.push_back('\0');
    rows.append(reinterpret_cast<const char*>(image.pixels.data()) + std::size_t{y} * image.width * 4,
                std::size_t{image.width} * 4);
  }
  return png_file(image.width, image.height, rows);
}

// Smooth colours with partial alpha: PNG keeps it small.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1));
      p[2] = static_cast<std::uint8_t>((x + y) & 0xff);
      p[3] = static_cast<std::uint8_t>(x % 3 == 0 ? 255 : 160);
    }
  }
  return img;
}

// A picture with the grain of a photograph: too much for a 1.2 MB PNG, easy for JPEG.
RgbaImage photograph(std::uint32_t w, std::uint32_t h) {
  RgbaImage img = gradient(w, h);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    if (i % 4 == 3) continue;
    const int noise = static_cast<int>((seed >> 16) % 25) - 12;
    img.pixels[i] = static_cast<std::uint8_t>(std::clamp(img.pixels[i] + noise, 0, 255));
  }
  return img;
}

// A PNG of a few KiB that declares 65535 x 65535 pixels (16 GiB of RGBA).
std::string huge_png() {
  const std::size_t row = 1 + 65535u * 4;
  return png_file(65535, 65535, std::string(row * 16, '\0'));
}

ForeignClipboardOwner::Answer png_answer(const std::string& bytes) { return {"image/png", bytes}; }

RgbaImage decoded(const ClipboardImagePayload& p) {
  auto bytes = base64_decode(p.data);
  EXPECT_TRUE(bytes);
  auto image = decode_image(p.format == "png" ? Format::png : Format::jpeg, *bytes, {});
  EXPECT_TRUE(image) << image.error();
  return image ? *image : RgbaImage{};
}

std::string fingerprint(const RgbaImage& img) { return image_fingerprint(img.width, img.height, img.pixels); }

// ---- Pure parts ------------------------------------------------------------------

// Python 3.11's hash() of bytes is SipHash-1-3 under a zero key with PYTHONHASHSEED=0:
//   hash(struct.pack('<QQQ', w, h, len(px)) + px) & (2**64 - 1)
TEST(ClipboardImageCodec, FingerprintVectors) {
  EXPECT_EQ(image_fingerprint(1, 1, std::vector<std::uint8_t>{1, 2, 3, 4}), "b085de934885ff87");
  EXPECT_EQ(image_fingerprint(2, 1, std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 128}), "565241685d7c9f8c");
}

TEST(ClipboardImageCodec, FittedSizesAndTriangleFilter) {
  struct Case {
    std::uint32_t w, h, bound, fw, fh;
  } cases[] = {{1601, 1, 1600, 1600, 1}, {1600, 1600, 1600, 1600, 1600}, {4000, 3000, 1600, 1600, 1200},
               {1, 40000, 1600, 1, 1600},  {3201, 1600, 1600, 1600, 800},   {2000, 1999, 1280, 1280, 1279}};
  for (const Case& c : cases) {
    const Dimensions d = fitted_size(c.w, c.h, c.bound);
    EXPECT_EQ(d.width, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(d.height, c.fh) << c.w << "x" << c.h;
  }
  // Halving a row averages neighbours (weights 1/8, 3/8, 3/8, 1/8 inside the row);
  // a flat picture stays flat, alpha included.
  Plane row{8, 1, 1, {0, 80, 0, 80, 0, 80, 0, 80}};
  const Plane half = resample(row.view(), {4, 1});
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{34, 40, 40, 46}));
  Plane flat{5, 3, 4, {}};
  for (int i = 0; i < 15; ++i) flat.pixels.insert(flat.pixels.end(), {10, 200, 30, 77});
  const Plane smaller = resample(flat.view(), {2, 1});
  for (std::size_t i = 0; i < smaller.pixels.size(); i += 4) {
    EXPECT_EQ(std::vector<std::uint8_t>(smaller.pixels.begin() + i, smaller.pixels.begin() + i + 4),
              (std::vector<std::uint8_t>{10, 200, 30, 77}));
  }
}

TEST(ClipboardImageCodec, ImagesWithoutAPayload) {
  EXPECT_FALSE(*encode_clipboard_image(RgbaImage{0, 5, {}}));
  EXPECT_FALSE(*encode_clipboard_image(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}));
  EXPECT_FALSE(*encode_clipboard_image(RgbaImage{16001, 1000, {}}));
  // Noise that no 1,200,000-byte JPEG holds.
  RgbaImage noise{1280, 1280, std::vector<std::uint8_t>(std::size_t{1280} * 1280 * 4)};
  std::uint32_t seed = 7;
  for (auto& b : noise.pixels) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  auto none = encode_clipboard_image(noise);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

// A progressive JPEG of 8 x 8 pixels: `ac_bands` single-coefficient AC scans per
// component after the DC scan.
std::string progressive_jpeg(int ac_bands) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = 8;
  c.image_height = 8;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  std::vector<jpeg_scan_info> scans;
  scans.push_back(jpeg_scan_info{3, {0, 1, 2, 0}, 0, 0, 0, 0});
  for (int comp = 0; comp < 3; ++comp) {
    for (int k = 1; k <= ac_bands; ++k) scans.push_back(jpeg_scan_info{1, {comp, 0, 0, 0}, k, k, 0, 0});
  }
  c.scan_info = scans.data();
  c.num_scans = static_cast<int>(scans.size());
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(24);
  for (int y = 0; y < 8; ++y) {
    for (int i = 0; i < 24; ++i) row[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 9 + y * 20);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// Every scan of a progressive file makes the decoder go over the whole image again; a
// payload with more scans than real encoders write is refused.
TEST(ClipboardImageCodec, ProgressivePayloadsAreHeldToTheScanLimit) {
  auto few = decode_payload("jpeg", base64_encode(progressive_jpeg(20)));  // 61 scans
  ASSERT_TRUE(few) << few.error();
  EXPECT_EQ(few->width, 8u);
  EXPECT_EQ(few->pixels.size(), 8u * 8 * 4);
  auto many = decode_payload("jpeg", base64_encode(progressive_jpeg(63)));  // 190 scans
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "JPEG decoding failed: more than 100 scans");
}

// ---- The read side, through the X11 layer ----------------------------------------

TEST(ClipboardImageRead, ForeignOwnersBecomeFittedPayloads) {
  {
    SCOPED_TRACE("nobody owns the clipboard");
    auto got = read_clipboard_image();
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(*got);
  }
  {
    SCOPED_TRACE("text only");
    ForeignClipboardOwner owner({{"UTF8_STRING", {"UTF8_STRING", "words"}}});
    auto got = read_clipboard_image();
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(*got);
  }
  {
    SCOPED_TRACE("a small image travels as PNG, unchanged");
    const RgbaImage img = gradient(37, 21);
    ForeignClipboardOwner owner({{"image/png", png_answer(png_of(img))}});
    auto got = read_clipboard_image();
    ASSERT_TRUE(got && *got) << (got ? "null" : got.error());
    EXPECT_EQ((*got)->format, "png");
    EXPECT_EQ((*got)->fingerprint, fingerprint(img));
    EXPECT_EQ((*got)->wire_fingerprint, (*got)->fingerprint);
  }
  {
    SCOPED_TRACE("1601 x 1 is fitted to 1600 x 1; the fingerprint is the original's");
    const RgbaImage img = gradient(1601, 1);
    ForeignClipboardOwner owner({{"image/png", png_answer(png_of(img))}});
    auto got = read_clipboard_image();
    ASSERT_TRUE(got && *got) << (got ? "null" : got.error());
    const RgbaImage wire = decoded(**got);
    EXPECT_EQ(wire.width, 1600u);
    EXPECT_EQ(wire.height, 1u);
    EXPECT_EQ((*got)->fingerprint, fingerprint(img));
    EXPECT_EQ((*got)->wire_fingerprint, fingerprint(wire));
    EXPECT_NE((*got)->wire_fingerprint, (*got)->fingerprint);
  }
  {
    SCOPED_TRACE("1600 x 1600 is not scaled");
    const RgbaImage img = gradient(1600, 1600);
    ForeignClipboardOwner owner({{"image/png", png_answer(png_of(img))}});
    auto got = read_clipboard_image();
    ASSERT_TRUE(got && *got) << (got ? "null" : got.error());
    EXPECT_EQ((*got)->format, "png");
    EXPECT_EQ((*got)->wire_fingerprint, fingerprint(img));
  }
  {
    SCOPED_TRACE("a photograph travels as JPEG without alpha");
    const RgbaImage img = photograph(1200, 1000);
    ForeignClipboardOwner owner({{"image/png", png_answer(png_of(img))}});
    auto got = read_clipboard_image();
    ASSERT_TRUE(got && *got) << (got ? "null" : got.error());
    EXPECT_EQ((*got)->format, "jpeg");
    EXPECT_LE((*got)->data.size(), base64_encoded_size(kMaxEncodedBytes));
    EXPECT_EQ((*got)->fingerprint, fingerprint(img));
    const RgbaImage wire = decoded(**got);
    EXPECT_EQ(wire.width, 1200u);
    EXPECT_EQ(wire.height, 1000u);
    EXPECT_EQ((*got)->wire_fingerprint, fingerprint(wire));
    bool opaque = true;
    for (std::size_t i = 3; i < wire.pixels.size(); i += 4) opaque = opaque && wire.pixels[i] == 255;
    EXPECT_TRUE(opaque);
  }
  {
    SCOPED_TRACE("a PNG that does not decode");
    std::string broken = png_of(gradient(40, 40));
    broken.resize(broken.size() - 30);
    ForeignClipboardOwner owner({{"image/png", png_answer(broken)}});
    auto got = read_clipboard_image();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), platform::x11_clipboard::kConversionFailure);
  }
}

// The declared size is refused before any pixel is allocated: with the address space
// held to what a 16,000,000-pixel image needs, the 16 GiB image answers null.
TEST(ClipboardImageRead, AHugeDeclaredImageAnswersNullUnderALowMemoryLimit) {
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long vm_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
  }
  ASSERT_GT(vm_kib, 0u);
  const rlim_t limit = (vm_kib + 1024 * 1024) * 1024;  // one GiB more than now
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
  rlimit low{limit, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &low), 0);
  const std::string png = huge_png();
  EXPECT_LT(png.size(), 16u * 1024);
  ForeignClipboardOwner owner({{"image/png", png_answer(png)}});
  auto got = read_clipboard_image();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  ::setrlimit(RLIMIT_AS, &old);
}

// ---- Payload checks, the echo check and GTK, through the router -------------------

struct Page {
  Driver& d;
  Json call(const std::string& name, const std::string& args_js) {
    return d.invoke("main", "__VELTO__.invoke(" + Json(name).dump() + ", " + args_js + ")");
  }
  Json set(const std::string& format, const std::string& data) {
    return call("set_clipboard_image", Json{{"format", format}, {"data", data}}.dump());
  }
  Json get() { return call("get_clipboard_image", "{}"); }
};

Json ok(const Json& v) { return Json{{"ok", v}}; }
Json err(const std::string& code) { return Json{{"err", code}}; }

template <class F>
void run_page(F scenario) {
  Runtime rt;
  commands::Router router{rt};
  register_clipboard_image_commands(router);
  shell::Builder b;
  b.context(shell::testing::fixture_context("com.velto.clipboardimagetest"));
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    Page p{d};
    scenario(p);
  });
  EXPECT_EQ(code, 7);
}

std::string b64(const std::string& bytes) { return base64_encode(bytes); }

TEST(ClipboardImageCommands, PayloadsEchoesAndGtksOffer) {
  run_page([](Page& p) {
    // Refused before any clipboard work, in the order of the checks.
    const std::string small = b64(png_of(gradient(3, 2)));
    EXPECT_EQ(p.set("PNG", small), err(kInvalidPayload));
    EXPECT_EQ(p.call("set_clipboard_image", "{format: 'png', data: 'A'.repeat(1866675)}"), err(kInvalidPayload));
    EXPECT_EQ(p.call("set_clipboard_image", "{format: 'png', data: 'A'.repeat(1866668)}"), err(kPayloadTooLarge));
    EXPECT_EQ(p.set("png", "iVBO\nRw0K"), err("Invalid symbol 10, offset 4."));
    // A header that declares too many pixels, followed by no pixel data at all.
    std::string ihdr;
    put_be32(ihdr, 4001);
    put_be32(ihdr, 4000);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    const std::string header_only = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
    EXPECT_EQ(p.set("png", b64(header_only)), err(kDimensionsExceedLimit));
    EXPECT_EQ(p.set("jpeg", small).value("err", std::string()).rfind("JPEG decoding failed: ", 0), 0u);
    EXPECT_TRUE(p.call("set_clipboard_image", "{format: 'png'}").contains("err"));

    // An empty clipboard answers null; a written image is offered by GTK and read back
    // through the X11 layer as the same picture.
    EXPECT_EQ(p.get(), ok(nullptr));
    const RgbaImage img = gradient(50, 40);
    EXPECT_EQ(p.set("png", b64(png_of(img))), ok(fingerprint(img)));
    Json back = p.get();
    ASSERT_TRUE(back.contains("ok") && back["ok"].is_object()) << back.dump().substr(0, 200);
    EXPECT_EQ(p.d.invoke("main", "__VELTO__.invoke('get_clipboard_image', {}).then(r => Object.keys(r))"),
              ok(Json::array({"format", "data", "fingerprint", "wireFingerprint"})));
    EXPECT_EQ(back["ok"]["format"], "png");
    EXPECT_EQ(back["ok"]["fingerprint"], fingerprint(img));
    EXPECT_EQ(back["ok"]["wireFingerprint"], fingerprint(img));

    {
      SCOPED_TRACE("the image already on the clipboard is not written again");
      const RgbaImage theirs = gradient(20, 30);
      ForeignClipboardOwner owner({{"image/png", png_answer(png_of(theirs))}});
      EXPECT_EQ(p.set("png", b64(png_of(theirs))), ok(fingerprint(theirs)));
      EXPECT_TRUE(owner.owns_selection());
    }
    {
      SCOPED_TRACE("nor is the travelled copy of it");
      const RgbaImage theirs = gradient(1601, 1);
      auto payload = encode_clipboard_image(theirs);
      ASSERT_TRUE(payload && *payload);
      ForeignClipboardOwner owner({{"image/png", png_answer(png_of(theirs))}});
      EXPECT_EQ(p.set((*payload)->format, (*payload)->data), ok((*payload)->wire_fingerprint));
      EXPECT_TRUE(owner.owns_selection());
      // Another image replaces it.
      EXPECT_EQ(p.set("png", small), ok(fingerprint(gradient(3, 2))));
      EXPECT_FALSE(owner.owns_selection());
    }
    {
      SCOPED_TRACE("a current image over the limit stops the write and stays");
      ForeignClipboardOwner owner({{"image/png", png_answer(huge_png())}});
      EXPECT_EQ(p.set("png", small), err(kImageTooLarge));
      EXPECT_TRUE(owner.owns_selection());
      EXPECT_EQ(p.get(), ok(nullptr));
    }
    {
      SCOPED_TRACE("a current PNG that does not decode counts as no image");
      std::string broken = png_of(gradient(40, 40));
      broken.resize(broken.size() - 30);
      ForeignClipboardOwner owner({{"image/png", png_answer(broken)}});
      EXPECT_EQ(p.set("png", small), ok(fingerprint(gradient(3, 2))));
      EXPECT_FALSE(owner.owns_selection());
    }
    {
      SCOPED_TRACE("4000 x 4000 is accepted");
      RgbaImage big{4000, 4000, std::vector<std::uint8_t>(std::size_t{4000} * 4000 * 4, 200)};
      const std::string data = b64(png_of(big));
      ASSERT_LE(data.size(), kMaxPayloadChars);
      EXPECT_EQ(p.set("png", data), ok(fingerprint(big)));
    }
  });
}

// Runs `block` on the main loop for `how_long`, without waiting for it to start.
void block_main_loop(std::chrono::milliseconds how_long) {
  auto* ms = new std::chrono::milliseconds(how_long);
  g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
    std::unique_ptr<std::chrono::milliseconds> d(static_cast<std::chrono::milliseconds*>(data));
    std::this_thread::sleep_for(*d);
    return G_SOURCE_REMOVE;
  }, ms, nullptr);
}

TEST(ClipboardImageCommands, WithoutTheMainThreadOrADisplay) {
  run_page([](Page& p) {
    const RgbaImage img = gradient(6, 5);
    const std::string data = b64(png_of(img));
    // Before the image display was ever opened: no DISPLAY, no clipboard.
    const std::string display = std::getenv("DISPLAY");
    ::unsetenv("DISPLAY");
    EXPECT_EQ(p.set("png", data), err(kClipboardUnavailable));
    ::setenv("DISPLAY", display.c_str(), 1);

    // A main loop that does not come round in time: both GTK operations give up, and
    // their flags stay set until the loop has run what they posted.
    set_main_thread_wait(300ms);
    block_main_loop(2500ms);
    std::this_thread::sleep_for(100ms);
    auto read = request_gtk_image();
    EXPECT_EQ(read ? std::string("image") : read.error(), kClipboardUnavailable);
    EXPECT_EQ(set_gtk_image(img.width, img.height, img.pixels).error(), kClipboardUnavailable);
    EXPECT_EQ(write_clipboard_image("png", data).error(), kClipboardBusy);
    EXPECT_EQ(set_gtk_image(img.width, img.height, img.pixels).error(), kClipboardBusy);
    // Once the loop has run them, the next write goes through.
    set_main_thread_wait(2000ms);
    Json written;
    for (int i = 0; i < 100; ++i) {
      written = p.set("png", data);
      if (written != err(kClipboardBusy)) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(written, ok(fingerprint(img)));
    auto back = p.get();
    ASSERT_TRUE(back.contains("ok") && back["ok"].is_object()) << back.dump();
    EXPECT_EQ(back["ok"]["fingerprint"], fingerprint(img));
  });
}

}  // namespace
}  // namespace velto::clipboard_image
