#include "capture/frame_encoding.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "velto/common/encoding.h"

namespace velto::capture {
namespace {

constexpr uint32_t kPatchMargin = 4;
constexpr uint8_t kJpegQualityFloor = 82;
constexpr uint8_t kJpegQualityStep = 6;
constexpr uint8_t kNoSubsamplingFrom = 90;

bool default_fits(const EncodeAttempt& a) { return a.size <= kRelayLimitBytes; }

// --- JPEG ------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_silent(j_common_ptr, int) {}

// Destination into a vector; the vector grows by doubling and is cut to size at the end.
struct VectorDest {
  jpeg_destination_mgr mgr;
  std::vector<uint8_t>* out;
};

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
  d->mgr.next_output_byte = d->out->data();
  d->mgr.free_in_buffer = d->out->size();
}

boolean dest_grow(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
  const std::size_t used = d->out->size();
  d->out->resize(used * 2);
  d->mgr.next_output_byte = d->out->data() + used;
  d->mgr.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDest*>(cinfo->dest);
  d->out->resize(d->out->size() - d->mgr.free_in_buffer);
}

// Everything between setjmp and the library calls is plain data, so a longjmp out of
// the library skips no destructor.
bool jpeg_compress_rows(jpeg_compress_struct* cinfo, JpegError* err, VectorDest* dest, JSAMPROW* rows,
                        uint32_t width, uint32_t height, bool bgrx, int quality, bool subsample) {
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  cinfo->dest = &dest->mgr;
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = bgrx ? 4 : 3;
  cinfo->in_color_space = bgrx ? JCS_EXT_BGRX : JCS_RGB;
  jpeg_set_defaults(cinfo);  // YCbCr, Annex K tables, standard Huffman tables, JFIF
  cinfo->JFIF_major_version = 1;
  cinfo->JFIF_minor_version = 2;
  cinfo->density_unit = 0;
  cinfo->X_density = 1;
  cinfo->Y_density = 1;
  cinfo->optimize_coding = FALSE;
  cinfo->restart_interval = 0;
  cinfo->restart_in_rows = 0;
  cinfo->dct_method = JDCT_ISLOW;
  jpeg_set_quality(cinfo, quality, TRUE);
  const int luma = subsample ? 2 : 1;
  cinfo->comp_info[0].h_samp_factor = luma;
  cinfo->comp_info[0].v_samp_factor = luma;
  for (int c = 1; c < 3; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    jpeg_write_scanlines(cinfo, rows + cinfo->next_scanline, cinfo->image_height - cinfo->next_scanline);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

// --- PNG -------------------------------------------------------------------------

struct PngSink {
  std::vector<uint8_t>* out;
  char message[128];
};

void png_write_data(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

void png_flush_data(png_structp) {}

void png_error_fn(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message ? message : "png error");
  png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

bool png_compress_rows(PngSink* sink, png_bytep* rows, uint32_t width, uint32_t height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_error_fn, png_warning_fn);
  if (!png) {
    std::snprintf(sink->message, sizeof sink->message, "png_create_write_struct failed");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->message, sizeof sink->message, "png_create_info_struct failed");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_write_data, png_flush_data);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

uint32_t initial_target_width(const FrameView& image, uint32_t max_width) {
  uint64_t target = max_width != 0 ? max_width : image.width;
  if (target > kMaxPictureSide) target = kMaxPictureSide;
  if (image.height > kMaxPictureSide) {
    const uint64_t limit = uint64_t{image.width} * kMaxPictureSide / image.height;
    if (target > limit) target = limit;
  }
  return target == 0 ? 1 : static_cast<uint32_t>(target);
}

ScreenFrame finish(const FrameView& image, uint32_t width, uint32_t height, std::string_view format,
                   const std::vector<uint8_t>& bytes) {
  ScreenFrame f;
  f.display_id = std::string(image.display_id);
  f.width = width;
  f.height = height;
  f.timestamp_ms = image.timestamp_ms;
  f.jpeg_base64 = base64_encode(bytes);
  f.format = std::string(format);
  f.screen_width = image.width;
  f.screen_height = image.height;
  f.patch_width = image.width;
  f.patch_height = image.height;
  f.keyframe = true;
  f.unchanged = false;
  return f;
}

}  // namespace

std::optional<PatchRect> frame_patch(const CapturedFrame& previous, const CapturedFrame& current) {
  const PatchRect whole{0, 0, current.width, current.height};
  if (previous.display_id != current.display_id || previous.width != current.width ||
      previous.height != current.height || previous.data.size() != current.data.size()) {
    return whole;
  }
  if (current.data.size() < 4 || current.width == 0) return std::nullopt;
  const uint8_t* a = previous.data.data();
  const uint8_t* b = current.data.data();
  const std::size_t pixels = current.data.size() / 4;
  const uint32_t width = current.width;
  uint32_t min_row = UINT32_MAX, max_row = 0, min_col = UINT32_MAX, max_col = 0;
  bool any = false;
  std::size_t j = 0;
  for (uint32_t row = 0; j < pixels; ++row) {
    const std::size_t end = std::min(pixels, j + width);
    // Whole rows that agree are skipped with one comparison of 8 bytes at a time (the
    // alpha bytes masked out).
    uint32_t first = UINT32_MAX, last = 0;
    std::size_t k = j;
    for (; k + 2 <= end; k += 2) {
      uint64_t va, vb;
      std::memcpy(&va, a + k * 4, 8);
      std::memcpy(&vb, b + k * 4, 8);
      const uint64_t diff = (va ^ vb) & 0x00FFFFFF00FFFFFFull;
      if (diff == 0) continue;
      const uint32_t col = static_cast<uint32_t>(k - j);
      const bool low = (diff & 0x00FFFFFFull) != 0;
      const bool high = (diff & 0x00FFFFFF00000000ull) != 0;
      if (first == UINT32_MAX) first = low ? col : col + 1;
      last = high ? col + 1 : col;
    }
    for (; k < end; ++k) {
      if (std::memcmp(a + k * 4, b + k * 4, 3) == 0) continue;
      const uint32_t col = static_cast<uint32_t>(k - j);
      if (first == UINT32_MAX) first = col;
      last = col;
    }
    if (first != UINT32_MAX) {
      any = true;
      min_row = std::min(min_row, row);
      max_row = row;
      min_col = std::min(min_col, first);
      max_col = std::max(max_col, last);
    }
    j = end;
  }
  if (!any) return std::nullopt;
  auto grow = [](uint32_t lo, uint32_t hi, uint32_t limit, uint32_t& start, uint32_t& size) {
    start = lo < kPatchMargin ? 0 : lo - kPatchMargin;
    const uint64_t right = std::min<uint64_t>(limit, uint64_t{hi} + 1 + kPatchMargin);
    size = static_cast<uint32_t>(right - start);
  };
  PatchRect r;
  grow(min_col, max_col, width, r.x, r.width);
  grow(min_row, max_row, current.height, r.y, r.height);
  const uint64_t area = uint64_t{r.width} * r.height;
  const uint64_t limit = uint64_t{current.width} * current.height * 7 / 10;
  if (area > limit) return whole;
  return r;
}

RgbImage downscale_rgb(const FrameView& image, uint32_t target_width) {
  const uint64_t sw = image.width == 0 ? 1 : image.width;
  const uint64_t sh = image.height == 0 ? 1 : image.height;
  const uint64_t tw = std::min<uint64_t>(target_width == 0 ? 1 : target_width, sw);
  uint64_t th = (tw * sh + sw / 2) / sw;
  if (th == 0) th = 1;
  RgbImage out;
  out.width = static_cast<uint32_t>(tw);
  out.height = static_cast<uint32_t>(th);
  out.data.assign(tw * th * 3, 0);
  const std::size_t size = image.data.size();
  const uint8_t* src = image.data.data();
  uint8_t* dst = out.data.data();
  std::vector<uint64_t> columns(tw);
  for (uint64_t c = 0; c < tw; ++c) columns[c] = c * sw / tw;
  for (uint64_t r = 0; r < th; ++r) {
    const uint64_t row_start = (r * sh / th) * sw;
    for (uint64_t c = 0; c < tw; ++c, dst += 3) {
      const uint64_t p = (row_start + columns[c]) * 4;
      if (p + 2 >= size) continue;
      dst[0] = src[p + 2];
      dst[1] = src[p + 1];
      dst[2] = src[p];
    }
  }
  return out;
}

Result<std::vector<uint8_t>> encode_png(const RgbImage& image) {
  std::vector<png_bytep> rows(image.height);
  for (uint32_t r = 0; r < image.height; ++r) {
    rows[r] = const_cast<png_bytep>(image.data.data() + std::size_t{r} * image.width * 3);
  }
  std::vector<uint8_t> out;
  out.reserve(std::size_t{image.width} * image.height);
  PngSink sink{&out, {}};
  if (!png_compress_rows(&sink, rows.data(), image.width, image.height)) return fail(std::string(sink.message));
  return out;
}

Result<std::vector<uint8_t>> encode_jpeg(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                         bool bgrx, uint8_t quality, bool subsample) {
  const std::size_t bpp = bgrx ? 4 : 3;
  if (width == 0 || height == 0 || pixels.size() != std::size_t{width} * height * bpp) {
    return fail("jpeg input has the wrong size");
  }
  std::vector<JSAMPROW> rows(height);
  for (uint32_t r = 0; r < height; ++r) {
    rows[r] = const_cast<JSAMPROW>(pixels.data() + std::size_t{r} * width * bpp);
  }
  std::vector<uint8_t> out(std::max<std::size_t>(std::size_t{width} * height / 4, 4096));
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_silent;
  VectorDest dest{};
  dest.out = &out;
  dest.mgr.init_destination = dest_init;
  dest.mgr.empty_output_buffer = dest_grow;
  dest.mgr.term_destination = dest_term;
  const int q = quality == 0 ? 1 : std::min<int>(quality, 100);
  if (!jpeg_compress_rows(&cinfo, &err, &dest, rows.data(), width, height, bgrx, q, subsample)) {
    return fail(std::string(err.message));
  }
  return out;
}

Result<ScreenFrame> encode_capture_frame(const FrameView& image, uint32_t max_width, uint8_t quality,
                                         const SizeCheck& fits_check) {
  const SizeCheck& fits = fits_check ? fits_check : SizeCheck(default_fits);
  uint32_t target = initial_target_width(image, max_width);
  const bool pixels_whole = image.data.size() == std::size_t{image.width} * image.height * 4;

  if (quality == 100) {
    RgbImage rgb = downscale_rgb(image, target);
    auto png = encode_png(rgb);
    if (!png) return png.failure();
    if (fits({"png", 100, rgb.width, rgb.height, png->size()})) {
      return finish(image, rgb.width, rgb.height, "png", *png);
    }
  }

  const bool subsample = quality < kNoSubsamplingFrom;
  for (;;) {
    // At the frame's own width the encoder reads the BGRA rows directly: the same
    // picture as the RGB copy, without making it.
    const bool direct = pixels_whole && target >= image.width;
    RgbImage rgb;
    uint32_t width = image.width, height = image.height;
    if (!direct) {
      rgb = downscale_rgb(image, target);
      width = rgb.width;
      height = rgb.height;
    }
    uint8_t q = quality;
    for (;;) {
      auto jpeg = direct ? encode_jpeg(image.data, width, height, true, q, subsample)
                         : encode_jpeg(rgb.data, width, height, false, q, subsample);
      if (!jpeg) return jpeg.failure();
      if (fits({"jpeg", q, width, height, jpeg->size()})) return finish(image, width, height, "jpeg", *jpeg);
      if (q < 83) break;
      q = q - kJpegQualityStep < 83 ? kJpegQualityFloor : static_cast<uint8_t>(q - kJpegQualityStep);
    }
    if (width == 1) return fail(kRelayLimitError);
    target = std::max<uint32_t>(static_cast<uint32_t>(uint64_t{width} * 4 / 5), 1);
  }
}

}  // namespace velto::capture
