#include "velto/screen-capture/x11_pixels.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto::screen_capture {
namespace {

// One colour channel of a visual: value -> 0..255 as ((v & m) >> s) * 255 / (m >> s).
class Channel {
 public:
  explicit Channel(uint32_t mask) : mask_(mask) {
    if (mask == 0) return;
    shift_ = static_cast<uint32_t>(std::countr_zero(mask));
    max_ = mask >> shift_;
    if (max_ <= 0xFFFF) {
      lut_.resize(max_ + 1);
      for (uint64_t i = 0; i <= max_; ++i) lut_[i] = static_cast<uint8_t>(i * 255 / max_);
    }
  }

  uint8_t operator()(uint32_t value) const {
    if (mask_ == 0) return 0;
    const uint32_t raw = (value & mask_) >> shift_;
    if (!lut_.empty()) return lut_[raw];
    return static_cast<uint8_t>(uint64_t{raw} * 255 / max_);
  }

 private:
  uint32_t mask_;
  uint32_t shift_ = 0;
  uint32_t max_ = 0;
  std::vector<uint8_t> lut_;
};

// A frame of 8 MB (1080p) to 33 MB (2160p) is new memory every time; faulting it in
// 4 KiB pages costs more than the conversion itself, so large frames ask for huge pages
// before the first write.
std::vector<uint8_t> reserved_frame(size_t size) {
  constexpr size_t kHuge = size_t{2} << 20;
  std::vector<uint8_t> out;
  out.reserve(size);
  if (size >= 2 * kHuge) {
    const auto begin = reinterpret_cast<uintptr_t>(out.data());
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + size) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  return out;
}

}  // namespace

std::optional<uint64_t> image_stride(const PixelFormat& f, uint32_t width) {
  if ((f.bits_per_pixel != 16 && f.bits_per_pixel != 24 && f.bits_per_pixel != 32) || f.scanline_pad == 0) {
    return std::nullopt;
  }
  // A pad that is not a whole number of bytes would give rows shorter than their pixels.
  if (f.scanline_pad % 8 != 0) return std::nullopt;
  const uint64_t units = (uint64_t{width} * f.bits_per_pixel + f.scanline_pad - 1) / f.scanline_pad;
  return uint64_t{f.scanline_pad / 8} * units;
}

std::vector<uint8_t> reserve_bgra_frame(uint32_t width, uint32_t height, std::vector<uint8_t> reuse) {
  const size_t size = size_t{width} * height * 4;
  if (reuse.size() == size || (reuse.empty() && reuse.capacity() == size)) return reuse;
  return reserved_frame(size);
}

std::vector<uint8_t> bgra_frame_buffer(uint32_t width, uint32_t height, std::vector<uint8_t> reuse) {
  // Every byte of the frame is written by the conversion, so a recycled buffer of the
  // right size needs no clearing.
  std::vector<uint8_t> out = reserve_bgra_frame(width, height, std::move(reuse));
  out.resize(size_t{width} * height * 4);
  return out;
}

bool convert_rows_to_bgra(const PixelFormat& f, std::span<const uint8_t> data, uint32_t width, uint32_t first_row,
                          uint32_t rows, std::span<uint8_t> frame) {
  const auto stride_of = image_stride(f, width);
  if (!stride_of) return false;
  const uint64_t stride = *stride_of;
  if (stride * rows != data.size() || (uint64_t{first_row} + rows) * width * 4 > frame.size()) return false;
  const size_t n = f.bits_per_pixel / 8;

  if (std::endian::native == std::endian::little && n == 4 && !f.msb_first && f.red_mask == 0xFF0000 && f.green_mask == 0xFF00 && f.blue_mask == 0xFF) {
    // The common little-endian 8-8-8 visual: the bytes already are blue, green, red, and
    // only the fourth byte changes.
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* src = data.data() + y * stride;
      uint8_t* dst = frame.data() + (size_t{first_row} + y) * width * 4;
      uint32_t x = 0;
#if defined(__SSE2__)
      // Four pixels a step, written past the caches where the row allows: a frame of
      // megabytes is converted at the speed of memory.
      const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
      if (reinterpret_cast<uintptr_t>(dst) % 16 == 0) {
        for (; x + 4 <= width; x += 4) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t{x} * 4));
          _mm_stream_si128(reinterpret_cast<__m128i*>(dst + size_t{x} * 4), _mm_or_si128(v, alpha));
        }
      }
      for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t{x} * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t{x} * 4), _mm_or_si128(v, alpha));
      }
#endif
      for (; x < width; ++x) {
        uint32_t v;
        std::memcpy(&v, src + size_t{x} * 4, 4);
        v = (v & 0x00FFFFFFu) | 0xFF000000u;
        std::memcpy(dst + size_t{x} * 4, &v, 4);
      }
    }
#if defined(__SSE2__)
    _mm_sfence();  // the streamed stores are seen before the frame is handed on
#endif
    return true;
  }

  const Channel red(f.red_mask), green(f.green_mask), blue(f.blue_mask);
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* src = data.data() + y * stride;
    uint8_t* dst = frame.data() + (size_t{first_row} + y) * width * 4;
    for (uint32_t x = 0; x < width; ++x, src += n, dst += 4) {
      uint32_t v = 0;
      if (f.msb_first) {
        for (size_t i = 0; i < n; ++i) v = (v << 8) | src[i];
      } else {
        for (size_t i = n; i-- > 0;) v = (v << 8) | src[i];
      }
      dst[0] = blue(v);
      dst[1] = green(v);
      dst[2] = red(v);
      dst[3] = 255;
    }
  }
  return true;
}

std::optional<std::vector<uint8_t>> convert_to_bgra(const PixelFormat& f, std::span<const uint8_t> data,
                                                    uint32_t width, uint32_t height, std::vector<uint8_t> reuse) {
  const auto stride = image_stride(f, width);
  if (!stride || *stride * height != data.size()) return std::nullopt;
  std::vector<uint8_t> out = bgra_frame_buffer(width, height, std::move(reuse));
  if (!convert_rows_to_bgra(f, data, width, 0, height, out)) return std::nullopt;
  return out;
}

void blend_pointer(std::vector<uint8_t>& frame, uint32_t width, uint32_t height, int32_t origin_x,
                   int32_t origin_y, const PointerImage& p) {
  if (p.pixels.size() < uint64_t{p.width} * p.height || frame.size() < uint64_t{width} * height * 4) return;
  const int64_t left = int64_t{p.x} - p.xhot - origin_x;
  const int64_t top = int64_t{p.y} - p.yhot - origin_y;
  for (uint32_t r = 0; r < p.height; ++r) {
    const int64_t fy = top + r;
    if (fy < 0 || fy >= height) continue;
    for (uint32_t c = 0; c < p.width; ++c) {
      const int64_t fx = left + c;
      if (fx < 0 || fx >= width) continue;
      const uint32_t px = p.pixels[size_t{r} * p.width + c];
      const uint32_t a = px >> 24;
      uint8_t* d = frame.data() + (static_cast<size_t>(fy) * width + static_cast<size_t>(fx)) * 4;
      const uint32_t colour[3] = {px & 0xFF, (px >> 8) & 0xFF, (px >> 16) & 0xFF};
      for (int i = 0; i < 3; ++i) {
        d[i] = static_cast<uint8_t>(std::min<uint32_t>(255, d[i] * (255 - a) / 255 + colour[i]));
      }
    }
  }
}

}  // namespace velto::screen_capture
