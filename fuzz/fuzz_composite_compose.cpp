// fuzz-deps: velto_screen-capture
// The composite image is built from member rectangles the display list reports and from
// frames the members deliver, of any size and length. Every image that comes out is
// checked against a plain per-pixel rendering of the same members; every refusal must
// be one of the rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "velto/screen-capture/composite_capturer.h"

namespace {

using velto::platform::DisplayInfo;
using velto::screen_capture::CapturedFrame;
using velto::screen_capture::CompositeMember;

template <class T>
T take(const uint8_t*& p, size_t& n) {
  T v{};
  const size_t k = n < sizeof(T) ? n : sizeof(T);
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

// Sides within the limit stay small so that each run is quick; sides past it are kept
// as they are, to be refused.
uint32_t side(uint16_t raw, uint32_t limit, uint32_t small) { return raw <= limit ? raw % small : raw; }

bool frame_ok(const CompositeMember& m) {
  const CapturedFrame& f = *m.frame;
  return f.display_id == m.display.id && f.width >= 1 && f.width <= 8192 && f.height >= 1 && f.height <= 8192 &&
         uint64_t{f.width} * f.height <= 0x2000000 && f.data.size() == uint64_t{f.width} * f.height * 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t n = size;
  DisplayInfo all;
  all.id = "all-displays:0123456789abcdef";
  all.x = take<int8_t>(p, n);
  all.y = take<int8_t>(p, n);
  all.width = side(take<uint16_t>(p, n), 16384, 97);
  all.height = side(take<uint16_t>(p, n), 16384, 97);

  std::vector<CompositeMember> members(take<uint8_t>(p, n) % 5);
  for (size_t i = 0; i < members.size(); ++i) {
    CompositeMember& m = members[i];
    m.display.id = "x11:1:" + std::to_string(i);
    m.display.x = all.x + take<int8_t>(p, n);
    m.display.y = all.y + take<int8_t>(p, n);
    m.display.width = side(take<uint16_t>(p, n), 8192, 65);
    m.display.height = side(take<uint16_t>(p, n), 8192, 65);
    const uint8_t flags = take<uint8_t>(p, n);
    if (flags & 0x80) continue;  // no frame yet
    CapturedFrame f;
    f.display_id = (flags & 0x40) ? "x11:1:" + std::to_string(i + 1) : m.display.id;
    f.width = side(take<uint16_t>(p, n), 8192, 65);
    f.height = side(take<uint16_t>(p, n), 8192, 65);
    f.timestamp_ms = take<uint32_t>(p, n);
    const uint64_t exact = uint64_t{f.width} * f.height * 4;
    const int delta = (flags & 0x20) ? static_cast<int8_t>(take<uint8_t>(p, n)) : 0;
    // A frame with a side past the limit is refused whatever its length: keep it short.
    const uint64_t length = exact <= 65 * 65 * 4 ? exact : 64;
    f.data.resize(static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(length) + delta)));
    const size_t given = std::min(n, f.data.size());
    if (given > 0) std::memcpy(f.data.data(), p, given);
    p += given;
    n -= given;
    m.frame = std::move(f);
  }
  std::vector<uint8_t> reuse(take<uint8_t>(p, n) * 97u, 0x5A);

  auto result = velto::screen_capture::compose_frames(all, members, std::move(reuse));

  const bool complete =
      !members.empty() && std::all_of(members.begin(), members.end(), [](const auto& m) { return m.frame.has_value(); });
  if (!complete) {
    if (!result || result->has_value()) __builtin_trap();
    return 0;
  }
  bool valid = all.width <= 16384 && all.height <= 16384 && uint64_t{all.width} * all.height >= 1 &&
               uint64_t{all.width} * all.height <= 0x2000000;
  for (const auto& m : members) {
    const int64_t dx = int64_t{m.display.x} - all.x, dy = int64_t{m.display.y} - all.y;
    valid = valid && frame_ok(m) && dx >= 0 && dy >= 0 && dx + m.display.width <= all.width &&
            dy + m.display.height <= all.height;
  }
  if (!valid) {
    if (result || result.error().code() != "capture_display_changed") __builtin_trap();
    return 0;
  }
  if (!result || !result->has_value()) __builtin_trap();
  const CapturedFrame& image = **result;
  if (image.display_id != all.id || image.width != all.width || image.height != all.height ||
      image.data.size() != size_t{all.width} * all.height * 4) {
    __builtin_trap();
  }
  uint64_t newest = 0;
  for (const auto& m : members) newest = std::max(newest, m.frame->timestamp_ms);
  if (image.timestamp_ms != newest) __builtin_trap();

  for (uint32_t y = 0; y < all.height; ++y) {
    for (uint32_t x = 0; x < all.width; ++x) {
      uint8_t want[4] = {0, 0, 0, 255};
      for (const auto& m : members) {
        const int64_t c = int64_t{all.x} + x - m.display.x, r = int64_t{all.y} + y - m.display.y;
        if (c < 0 || r < 0 || c >= m.display.width || r >= m.display.height) continue;
        const CapturedFrame& f = *m.frame;
        const uint64_t sr = uint64_t{f.height} * r / m.display.height, sc = uint64_t{f.width} * c / m.display.width;
        std::memcpy(want, &f.data[(sr * f.width + sc) * 4], 3);
      }
      if (std::memcmp(want, &image.data[(size_t{y} * all.width + x) * 4], 4) != 0) __builtin_trap();
    }
  }
  return 0;
}
