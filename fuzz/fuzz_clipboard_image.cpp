// Clipboard images from outside: the first byte picks the road, the rest is the input.
//   0, 1: the bytes as a peer's PNG (0) or JPEG (1) payload, base64-encoded, through
//         the write's checks and decoding;
//   2:    the bytes as the payload's data text itself, format "png";
//   3:    the bytes as an X11 owner's "image/png" through the read side into a payload.
// A decoded image always has its declared size within the pixel limit, and a payload
// is always PNG or JPEG within the size limit with two 16-digit fingerprints.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "clipboard_image/image_codec.h"
#include "clipboard_image/image_commands.h"
#include "velto/common/encoding.h"

namespace ci = velto::clipboard_image;

namespace {

void check_image(const ci::RgbaImage& image) {
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (image.width == 0 || image.height == 0 || pixels > ci::kMaxPixels || image.pixels.size() != pixels * 4) {
    std::abort();
  }
}

void check_payload(const ci::ClipboardImagePayload& p) {
  if (p.format != "png" && p.format != "jpeg") std::abort();
  if (p.fingerprint.size() != 16 || p.wire_fingerprint.size() != 16) std::abort();
  auto bytes = velto::base64_decode(p.data);
  if (!bytes || bytes->size() > ci::kMaxEncodedBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      auto image = ci::decode_payload(data[0] % 4 == 0 ? "png" : "jpeg", velto::base64_encode(rest));
      if (image) check_image(*image);
      break;
    }
    case 2: {
      auto image = ci::decode_payload("png", std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
      if (image) check_image(*image);
      break;
    }
    default: {
      auto payload = ci::payload_from_png(rest);
      if (payload && *payload) check_payload(**payload);
      break;
    }
  }
  return 0;
}
