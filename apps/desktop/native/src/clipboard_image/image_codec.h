#pragma once
// Clipboard images as they travel: RGBA pixels, their fingerprint, the fitting into a
// compact PNG or JPEG payload and the decoding of a payload again. Pure functions:
// no state, no locks, no display.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velto/common/result.h"

namespace velto::clipboard_image {

inline constexpr std::uint64_t kMaxPixels = 16'000'000;
inline constexpr std::uint32_t kFirstBound = 1600;
inline constexpr std::uint32_t kJpegBound = 1280;
inline constexpr std::size_t kMaxEncodedBytes = 1'200'000;
inline constexpr int kJpegQuality = 76;
inline constexpr std::size_t kMaxPayloadChars = 1'866'674;
inline constexpr std::size_t kMaxPayloadBytes = 1'400'000;
// A progressive JPEG can make its decoder rework the whole image once per scan; real
// encoders write a dozen scans at most.
inline constexpr int kJpegScanLimit = 100;

inline constexpr const char kImageInvalid[] = "clipboard_image_invalid";

// Straight alpha, rows top to bottom without padding: width * height * 4 bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

enum class Format { png, jpeg };

struct ClipboardImagePayload {
  std::string format;  // "png" or "jpeg"
  std::string data;    // the encoded file in base64
  std::string fingerprint;
  std::string wire_fingerprint;

  // The keys in their fixed order: format, data, fingerprint, wireFingerprint.
  nlohmann::ordered_json to_json() const;
};

// SipHash-1-3 under the zero key of width, height and the buffer's length (8 bytes
// little-endian each) and then the buffer, as 16 lower-case hex digits.
std::string image_fingerprint(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> pixels);

// True when the payload's wireFingerprint is `fingerprint`, byte for byte.
bool is_wire_copy(std::string_view fingerprint, const ClipboardImagePayload& payload);

// What went wrong inside libpng or libjpeg.
struct ImageError {
  Format format = Format::png;
  bool encoding = false;
  std::string message;
};
std::string image_error_text(const ImageError& error);

// Fits the image into the payload: no payload for an empty, oversized or malformed
// image, or one whose JPEG is still too large; an encoder's failure as its text, and
// kImageInvalid when the encoded file does not decode again.
Result<std::optional<ClipboardImagePayload>> encode_clipboard_image(const RgbaImage& image);

// The declared width and height; a decoding failure's text when the header is unreadable.
struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<Dimensions> read_dimensions(Format format, std::span<const std::uint8_t> bytes);

// Decodes to RGBA (JPEG pixels get alpha 255). `admit` sees the declared dimensions
// before any pixel is decoded; the text it answers is the result as it stands.
using AdmitDimensions = std::function<std::optional<std::string>(const Dimensions&)>;
Result<RgbaImage> decode_image(Format format, std::span<const std::uint8_t> bytes, const AdmitDimensions& admit);

// The building blocks, for tests and benchmarks.
struct PlaneView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 4;
  std::span<const std::uint8_t> pixels;  // width * height * channels
};
struct Plane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 4;
  std::vector<std::uint8_t> pixels;
  PlaneView view() const { return {width, height, channels, pixels}; }
};
// The largest size within bound x bound with the same aspect ratio (each side rounded,
// at least 1); the size itself when both sides are within the bound.
Dimensions fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t bound);
// Separable triangle filter of radius one source pixel, widened by the reduction
// factor when shrinking, with weights normalised per output pixel, on every channel
// (1 to 4 of them).
Plane resample(const PlaneView& image, Dimensions size);
// PNG of 8-bit RGBA with fast compression and adaptive row filters.
Result<std::vector<std::uint8_t>> encode_png(const PlaneView& rgba);
// Baseline JPEG of 8-bit RGB at kJpegQuality without chroma subsampling.
Result<std::vector<std::uint8_t>> encode_jpeg(const PlaneView& rgb);

}  // namespace velto::clipboard_image
