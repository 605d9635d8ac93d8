// fuzz-deps: velto_screen-capture
// The pixel data and pointer images of the X11 capturer come from the X server: any
// format it claims, any data length, any pointer size and position.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "velto/screen-capture/x11_pixels.h"

namespace {

template <class T>
T take(const uint8_t*& p, size_t& n) {
  T v{};
  const size_t k = n < sizeof(T) ? n : sizeof(T);
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velto::screen_capture;
  const uint8_t* p = data;
  size_t n = size;
  PixelFormat f;
  f.bits_per_pixel = take<uint8_t>(p, n);
  f.scanline_pad = take<uint8_t>(p, n);
  f.msb_first = take<uint8_t>(p, n) & 1;
  f.red_mask = take<uint32_t>(p, n);
  f.green_mask = take<uint32_t>(p, n);
  f.blue_mask = take<uint32_t>(p, n);
  const uint32_t width = take<uint8_t>(p, n) % 65;
  const uint32_t height = take<uint8_t>(p, n) % 65;

  PointerImage pointer;
  pointer.x = take<int16_t>(p, n);
  pointer.y = take<int16_t>(p, n);
  pointer.width = take<uint8_t>(p, n) % 33;
  pointer.height = take<uint8_t>(p, n) % 33;
  pointer.xhot = take<uint8_t>(p, n);
  pointer.yhot = take<uint8_t>(p, n);
  const int32_t origin_x = take<int16_t>(p, n);
  const int32_t origin_y = take<int16_t>(p, n);
  std::vector<uint32_t> cursor(take<uint8_t>(p, n) % 1100);
  for (auto& px : cursor) px = take<uint32_t>(p, n);
  pointer.pixels = cursor;

  auto frame = convert_to_bgra(f, {p, n}, width, height);
  if (!frame) return 0;
  if (frame->size() != size_t{width} * height * 4) __builtin_trap();
  for (size_t i = 3; i < frame->size(); i += 4) {
    if ((*frame)[i] != 255) __builtin_trap();
  }
  blend_pointer(*frame, width, height, origin_x, origin_y, pointer);
  for (size_t i = 3; i < frame->size(); i += 4) {
    if ((*frame)[i] != 255) __builtin_trap();
  }
  return 0;
}
