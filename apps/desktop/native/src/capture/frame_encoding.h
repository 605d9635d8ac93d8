#pragma once
// Turning captured frames into what the frame command answers: the changed rectangle
// between two frames, nearest-neighbour scaling to packed RGB, and PNG or JPEG bytes
// that fit the relay's size limit, wrapped base64-encoded into a ScreenFrame. Pure
// functions: no state, no locks.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/result.h"
#include "velto/screen-capture/capturer.h"

namespace velto::capture {

using screen_capture::CapturedFrame;

inline constexpr std::size_t kRelayLimitBytes = 1'350'000;
inline constexpr uint32_t kMaxPictureSide = 8192;
inline constexpr const char* kRelayLimitError = "Encoded frame exceeds relay limit";

struct PatchRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PatchRect&) const = default;
};

struct RgbImage {
  std::vector<uint8_t> data;  // R, G, B; rows packed
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ScreenFrame {
  std::string display_id;
  std::string stream_generation;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp_ms = 0;
  std::string jpeg_base64;
  std::string format;
  uint32_t screen_width = 0;
  uint32_t screen_height = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t patch_width = 0;
  uint32_t patch_height = 0;
  bool keyframe = false;
  bool unchanged = false;
};

// A BGRA image that the encoder reads without owning it (a whole frame, or a patch cut
// out of one).
struct FrameView {
  std::string_view display_id;
  std::span<const uint8_t> data;  // width * height * 4
  uint64_t timestamp_ms = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

inline FrameView view_of(const CapturedFrame& f) {
  return {f.display_id, f.data, f.timestamp_ms, f.width, f.height};
}

// The rectangle to send, or none when both frames show the same picture (alpha is
// ignored). Frames of another display or size give the whole frame.
std::optional<PatchRect> frame_patch(const CapturedFrame& previous, const CapturedFrame& current);

// Nearest neighbour to `target_width` (never wider than the source); pixels that would
// be read from outside the data stay black.
RgbImage downscale_rgb(const FrameView& image, uint32_t target_width);
inline RgbImage downscale_rgb(const CapturedFrame& image, uint32_t target_width) {
  return downscale_rgb(view_of(image), target_width);
}

// One encoded attempt as the size check sees it.
struct EncodeAttempt {
  std::string_view format;  // "png" or "jpeg"
  uint8_t quality = 0;      // the stepped JPEG quality (100 for PNG)
  uint32_t width = 0;
  uint32_t height = 0;
  std::size_t size = 0;
};
// Whether an attempt is small enough to send; the default compares with the relay limit.
using SizeCheck = std::function<bool(const EncodeAttempt&)>;

// quality 100 tries PNG first; JPEG steps its quality down by 6 to 82 and then the width
// to four fifths, until the picture fits or is one pixel wide. max_width 0: no limit.
Result<ScreenFrame> encode_capture_frame(const FrameView& image, uint32_t max_width, uint8_t quality,
                                         const SizeCheck& fits = {});
inline Result<ScreenFrame> encode_capture_frame(const CapturedFrame& image, uint32_t max_width, uint8_t quality) {
  return encode_capture_frame(view_of(image), max_width, quality);
}

// The two encoders on their own. The JPEG encoder reads RGB (3 bytes a pixel) or, with
// bgrx, the frame's own BGRA rows; both give the same bytes for the same picture.
Result<std::vector<uint8_t>> encode_png(const RgbImage& image);
Result<std::vector<uint8_t>> encode_jpeg(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                         bool bgrx, uint8_t quality, bool subsample);

}  // namespace velto::capture
