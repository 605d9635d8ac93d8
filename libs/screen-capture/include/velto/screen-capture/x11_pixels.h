#pragma once
// Pixel work of the X11 capturer, free of any connection: turning a ZPixmap image in
// whatever format the server delivers into BGRA, and drawing the pointer into a frame.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velto::screen_capture {

// The layout of one GetImage reply: the setup's pixmap format for the image depth, the
// setup's image byte order, and the masks of the reply's visual.
struct PixelFormat {
  uint32_t bits_per_pixel = 0;
  uint32_t scanline_pad = 0;
  bool msb_first = false;
  uint32_t red_mask = 0;
  uint32_t green_mask = 0;
  uint32_t blue_mask = 0;
};

// BGRA with alpha 255, or none when the format is unsupported (bits per pixel other than
// 16, 24 or 32, a scanline pad that is zero or not whole bytes) or the data is not exactly
// stride * height bytes. A `reuse` buffer of exactly width * height * 4 bytes is filled
// instead of new memory.
std::optional<std::vector<uint8_t>> convert_to_bgra(const PixelFormat& format, std::span<const uint8_t> data,
                                                    uint32_t width, uint32_t height,
                                                    std::vector<uint8_t> reuse = {});

// The bytes from one row of an image `width` pixels wide to the next, or none when the
// format is unsupported (as for convert_to_bgra).
std::optional<uint64_t> image_stride(const PixelFormat& format, uint32_t width);
// A BGRA frame buffer of width * height * 4 bytes: `reuse` when it has that size, else
// new memory. Its bytes are meant to be overwritten whole.
std::vector<uint8_t> bgra_frame_buffer(uint32_t width, uint32_t height, std::vector<uint8_t> reuse = {});
// The same buffer before its bytes exist: `reuse` when it has that size, else new memory
// of that capacity and no size, whose address stays once bgra_frame_buffer sizes it.
std::vector<uint8_t> reserve_bgra_frame(uint32_t width, uint32_t height, std::vector<uint8_t> reuse = {});
// Converts `rows` rows of an image into the frame's rows from `first_row` on, as
// convert_to_bgra does for a whole image: `data` holds exactly those rows. False (the
// frame untouched) when the format is unsupported, the data is not stride * rows bytes
// or the rows do not fit in the frame.
bool convert_rows_to_bgra(const PixelFormat& format, std::span<const uint8_t> data, uint32_t width,
                          uint32_t first_row, uint32_t rows, std::span<uint8_t> frame);

// A pointer image as XFIXES hands it out: premultiplied ARGB, one uint32 a pixel.
struct PointerImage {
  int32_t x = 0;  // pointer position, root coordinates
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t xhot = 0;
  uint32_t yhot = 0;
  std::span<const uint32_t> pixels;  // width * height
};

// Blends the pointer over a BGRA frame showing the root-window rectangle that starts at
// (origin_x, origin_y); pointer pixels outside the frame are skipped, alpha stays 255.
void blend_pointer(std::vector<uint8_t>& frame, uint32_t width, uint32_t height, int32_t origin_x,
                   int32_t origin_y, const PointerImage& pointer);

}  // namespace velto::screen_capture
