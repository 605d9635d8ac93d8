#include "clipboard_image/image_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "velto/common/encoding.h"
#include "velto/platform/siphash.h"

namespace velto::clipboard_image {
namespace {

constexpr std::size_t kMessageSize = 200;

// ---- PNG -------------------------------------------------------------------------

struct PngContext {
  char message[kMessageSize] = {};
  // Reading.
  std::span<const std::uint8_t> input;
  std::size_t offset = 0;
  // Writing: the bytes, and the size at which writing stops with `over` set.
  std::vector<std::uint8_t>* output = nullptr;
  std::size_t limit = SIZE_MAX;
  bool over = false;
};

void png_error_fn(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

void png_read_fn(png_structp png, png_bytep out, png_size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (length > ctx->input.size() - ctx->offset) png_error(png, "unexpected end of data");
  std::memcpy(out, ctx->input.data() + ctx->offset, length);
  ctx->offset += length;
}

void png_write_fn(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (length > ctx->limit - ctx->output->size()) {
    ctx->over = true;
    png_error(png, "over the size limit");
  }
  ctx->output->insert(ctx->output->end(), data, data + length);
}

void png_flush_fn(png_structp) {}

// Outcome of the setjmp-guarded bodies below, which hold no C++ objects of their own.
enum class Step { done, refused, failed };

// Reads the header, asks `admit`, then decodes. Every C++ object lives in the caller.
Step png_decode_into(PngContext* ctx, const AdmitDimensions* admit, std::string* refusal, RgbaImage* out,
                     std::vector<png_bytep>* rows, bool header_only) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, png_error_fn, png_warning_fn);
  if (!png) {
    std::snprintf(ctx->message, sizeof ctx->message, "out of memory");
    return Step::failed;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(ctx->message, sizeof ctx->message, "out of memory");
    return Step::failed;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Step::failed;
  }
  png_set_read_fn(png, ctx, png_read_fn);
  // The pixel count is the caller's check; libpng's own default would refuse sides
  // over 1,000,000 as a decoding failure instead.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  if (header_only) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Step::done;
  }
  if (admit && *admit) {
    if (auto refused = (*admit)(Dimensions{out->width, out->height})) {
      *refusal = std::move(*refused);
      png_destroy_read_struct(&png, &info, nullptr);
      return Step::refused;
    }
  }
  png_set_expand(png);  // palette and low-depth grey to 8 bits, tRNS to alpha
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{out->width} * 4) png_error(png, "unexpected row layout");
  out->pixels.resize(std::size_t{out->width} * out->height * 4);
  rows->resize(out->height);
  for (std::uint32_t y = 0; y < out->height; ++y) (*rows)[y] = out->pixels.data() + std::size_t{y} * out->width * 4;
  png_read_image(png, rows->data());
  png_destroy_read_struct(&png, &info, nullptr);
  return Step::done;
}

bool png_encode_into(PngContext* ctx, const PlaneView* image, std::vector<png_bytep>* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, png_error_fn, png_warning_fn);
  if (!png) {
    std::snprintf(ctx->message, sizeof ctx->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(ctx->message, sizeof ctx->message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, ctx, png_write_fn, png_flush_fn);
  png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_compression_level(png, 1);  // speed before size
  png_write_info(png, info);
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- JPEG ------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_silent(j_common_ptr, int) {}

struct ScanLimit {
  jpeg_progress_mgr mgr;
  JpegError* err;
};

void jpeg_scan_limit(j_common_ptr cinfo) {
  auto* limit = reinterpret_cast<ScanLimit*>(cinfo->progress);
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kJpegScanLimit) {
    std::snprintf(limit->err->message, sizeof limit->err->message, "more than %d scans", kJpegScanLimit);
    std::longjmp(limit->err->jump, 1);
  }
}

Step jpeg_decode_into(jpeg_decompress_struct* cinfo, JpegError* err, ScanLimit* limit,
                      std::span<const std::uint8_t> bytes, const AdmitDimensions* admit, std::string* refusal,
                      RgbaImage* out, bool header_only) {
  cinfo->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_error_exit;
  err->mgr.emit_message = jpeg_silent;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(cinfo);
    return Step::failed;
  }
  jpeg_create_decompress(cinfo);
  limit->mgr.progress_monitor = jpeg_scan_limit;
  limit->err = err;
  cinfo->progress = &limit->mgr;
  // Whole-image buffers of a progressive file stay in memory; this bounds them.
  cinfo->mem->max_memory_to_use = 512L * 1024 * 1024;
  jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(cinfo, TRUE);
  out->width = cinfo->image_width;
  out->height = cinfo->image_height;
  if (header_only) {
    jpeg_destroy_decompress(cinfo);
    return Step::done;
  }
  if (admit && *admit) {
    if (auto refused = (*admit)(Dimensions{out->width, out->height})) {
      *refusal = std::move(*refused);
      jpeg_destroy_decompress(cinfo);
      return Step::refused;
    }
  }
  cinfo->out_color_space = JCS_EXT_RGBA;  // the fourth byte is 0xFF
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4 || cinfo->output_width != out->width || cinfo->output_height != out->height) {
    std::snprintf(err->message, sizeof err->message, "unexpected output layout");
    jpeg_destroy_decompress(cinfo);
    return Step::failed;
  }
  out->pixels.resize(std::size_t{out->width} * out->height * 4);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out->pixels.data() + std::size_t{cinfo->output_scanline} * out->width * 4;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_destroy_decompress(cinfo);
  return Step::done;
}

bool jpeg_encode_into(jpeg_compress_struct* cinfo, JpegError* err, const PlaneView* image, unsigned char** buffer,
                      unsigned long* size) {
  cinfo->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_error_exit;
  err->mgr.emit_message = jpeg_silent;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, buffer, size);
  cinfo->image_width = image->width;
  cinfo->image_height = image->height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);  // YCbCr, Annex K tables, standard Huffman tables, baseline
  jpeg_set_quality(cinfo, kJpegQuality, TRUE);  // the tables scaled to 48 percent, within 1..255
  for (int i = 0; i < cinfo->num_components; ++i) {
    cinfo->comp_info[i].h_samp_factor = 1;
    cinfo->comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(cinfo, TRUE);
  const std::size_t stride = std::size_t{image->width} * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image->pixels.data() + std::size_t{cinfo->next_scanline} * stride);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

// ---- Resampling ------------------------------------------------------------------

// For each output coordinate, the first source index and the weights of the sources
// from there on.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
};

Taps triangle_taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);  // the kernel widens only when shrinking
  const double support = scale;               // radius 1 source pixel, times the reduction
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * ratio;
    auto left = static_cast<long long>(std::floor(centre - support));
    left = std::clamp<long long>(left, 0, static_cast<long long>(in) - 1);
    auto right = static_cast<long long>(std::ceil(centre + support));
    right = std::clamp<long long>(right, left + 1, in);
    const double middle = centre - 0.5;
    t.first[o] = static_cast<std::uint32_t>(left);
    t.offset[o] = t.weights.size();
    double sum = 0;
    for (long long i = left; i < right; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs((static_cast<double>(i) - middle) / scale));
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    t.count[o] = static_cast<std::uint32_t>(right - left);
    if (sum > 0) {
      for (std::size_t k = t.offset[o]; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    } else {
      // Only when every tap lies on the kernel's edge: take the nearest source.
      std::fill(t.weights.begin() + static_cast<std::ptrdiff_t>(t.offset[o]), t.weights.end(), 0.0f);
      t.weights[t.offset[o]] = 1.0f;
    }
  }
  return t;
}

// Nearest byte; the weights are non-negative, so only rounding slop leaves 0..255.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

// Width and height from the IHDR chunk, which a PNG must begin with: the size is known
// before libpng, which reads on to the first image data, sees the file.
std::optional<Dimensions> png_ihdr(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (bytes.size() < 24 || !std::equal(std::begin(kStart), std::end(kStart), bytes.begin())) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           std::uint32_t{bytes[at + 3]};
  };
  return Dimensions{be32(16), be32(20)};
}

std::string fingerprint_of(const RgbaImage& image) {
  return image_fingerprint(image.width, image.height, image.pixels);
}

Result<RgbaImage> decode(Format format, std::span<const std::uint8_t> bytes, const AdmitDimensions* admit,
                         bool header_only) {
  RgbaImage out;
  std::string refusal;
  Step step;
  std::string message;
  if (format == Format::png) {
    if (auto size = png_ihdr(bytes)) {
      if (header_only) return RgbaImage{size->width, size->height, {}};
      if (admit && *admit) {
        if (auto refused = (*admit)(*size)) return fail(std::move(*refused));
      }
    }
    // Without a readable IHDR libpng fails on its own, before any pixel.
    PngContext ctx;
    ctx.input = bytes;
    std::vector<png_bytep> rows;
    step = png_decode_into(&ctx, nullptr, &refusal, &out, &rows, header_only);
    message = ctx.message;
  } else {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    ScanLimit limit{};
    step = jpeg_decode_into(&cinfo, &err, &limit, bytes, admit, &refusal, &out, header_only);
    message = err.message;
  }
  if (step == Step::refused) return fail(std::move(refusal));
  if (step == Step::failed) return fail(image_error_text(ImageError{format, false, std::move(message)}));
  return out;
}

}  // namespace

nlohmann::ordered_json ClipboardImagePayload::to_json() const {
  nlohmann::ordered_json j;
  j["format"] = format;
  j["data"] = data;
  j["fingerprint"] = fingerprint;
  j["wireFingerprint"] = wire_fingerprint;
  return j;
}

std::string image_fingerprint(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> pixels) {
  std::array<std::uint8_t, 24> head{};
  const std::uint64_t fields[3] = {width, height, pixels.size()};
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < 8; ++i) head[static_cast<std::size_t>(f * 8 + i)] = static_cast<std::uint8_t>(fields[f] >> (8 * i));
  }
  platform::SipHasher h(0, 0, 1, 3);
  h.update(head);
  h.update(pixels);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h.finish()));
  return text;
}

bool is_wire_copy(std::string_view fingerprint, const ClipboardImagePayload& payload) {
  return payload.wire_fingerprint == fingerprint;
}

std::string image_error_text(const ImageError& error) {
  std::string out = error.format == Format::png ? "PNG " : "JPEG ";
  out += error.encoding ? "encoding failed: " : "decoding failed: ";
  out += error.message.empty() ? "unknown error" : error.message;
  return out;
}

Dimensions fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t bound) {
  if (width <= bound && height <= bound) return {width, height};
  const double factor = std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
  auto side = [factor](std::uint32_t s) {
    return static_cast<std::uint32_t>(std::max(1LL, std::llround(static_cast<double>(s) * factor)));
  };
  return {side(width), side(height)};
}

namespace {

// The horizontal pass of one row, with the channel count known to the compiler.
template <int Ch>
void sample_row(const Taps& horizontal, const float* blend, std::uint32_t width, std::uint8_t* dst) {
  for (std::uint32_t x = 0; x < width; ++x) {
    float acc[Ch] = {};
    const float* weights = horizontal.weights.data() + horizontal.offset[x];
    const float* src = blend + std::size_t{horizontal.first[x]} * Ch;
    for (std::uint32_t k = 0; k < horizontal.count[x]; ++k) {
      for (int c = 0; c < Ch; ++c) acc[c] += weights[k] * src[std::size_t{k} * Ch + c];
    }
    for (int c = 0; c < Ch; ++c) dst[std::size_t{x} * Ch + c] = to_byte(acc[c]);
  }
}

}  // namespace

// GCC vectorises the row loops with the dynamic cost model (the -O2 model leaves them
// scalar): in the clipboard image benchmark's profile this function went from 32 % of
// the samples to 19-20 %. Each value is still summed in the same order, so the pixels
// are the same.
#if defined(__GNUC__) && !defined(__clang__)
#define VELTO_VECTORISED [[gnu::optimize("vect-cost-model=dynamic")]]
#else
#define VELTO_VECTORISED
#endif
VELTO_VECTORISED Plane resample(const PlaneView& image, Dimensions size) {
  const int ch = image.channels;
  Plane out{size.width, size.height, ch, {}};
  out.pixels.resize(std::size_t{size.width} * size.height * static_cast<std::size_t>(ch));
  const Taps vertical = triangle_taps(image.height, size.height);
  const Taps horizontal = triangle_taps(image.width, size.width);
  const std::size_t in_row = std::size_t{image.width} * static_cast<std::size_t>(ch);
  // One output row at a time: the sources' rows blended vertically, then the blend
  // sampled horizontally, so no whole intermediate image is held.
  std::vector<float> blend(in_row);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    std::fill(blend.begin(), blend.end(), 0.0f);
    for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
      const float w = vertical.weights[vertical.offset[y] + k];
      if (w == 0.0f) continue;
      const std::uint8_t* src = image.pixels.data() + std::size_t{vertical.first[y] + k} * in_row;
      for (std::size_t i = 0; i < in_row; ++i) blend[i] += w * static_cast<float>(src[i]);
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * size.width * static_cast<std::size_t>(ch);
    switch (ch) {
      case 1: sample_row<1>(horizontal, blend.data(), size.width, dst); break;
      case 2: sample_row<2>(horizontal, blend.data(), size.width, dst); break;
      case 3: sample_row<3>(horizontal, blend.data(), size.width, dst); break;
      default: sample_row<4>(horizontal, blend.data(), size.width, dst); break;
    }
  }
  return out;
}

namespace {

// The PNG of `rgba`, or nothing once its bytes pass `limit`: the attempt stops there
// instead of compressing the rest of the image.
Result<std::optional<std::vector<std::uint8_t>>> encode_png_within(const PlaneView& rgba, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  PngContext ctx;
  ctx.output = &bytes;
  ctx.limit = limit;
  std::vector<png_bytep> rows(rgba.height);
  for (std::uint32_t y = 0; y < rgba.height; ++y) {
    rows[y] = const_cast<png_bytep>(rgba.pixels.data() + std::size_t{y} * rgba.width * 4);
  }
  if (!png_encode_into(&ctx, &rgba, &rows)) {
    if (ctx.over) return std::optional<std::vector<std::uint8_t>>();
    return fail(image_error_text(ImageError{Format::png, true, ctx.message}));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const PlaneView& rgba) {
  auto bytes = encode_png_within(rgba, SIZE_MAX);
  if (!bytes) return bytes.failure();
  std::vector<std::uint8_t> out;
  if (*bytes) out.swap(**bytes);  // always present: there is no limit to pass
  return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const PlaneView& rgb) {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = jpeg_encode_into(&cinfo, &err, &rgb, &buffer, &size);
  std::vector<std::uint8_t> bytes;
  if (ok) bytes.assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok) return fail(image_error_text(ImageError{Format::jpeg, true, err.message}));
  return bytes;
}

Result<Dimensions> read_dimensions(Format format, std::span<const std::uint8_t> bytes) {
  VELTO_TRY_ASSIGN(RgbaImage header, decode(format, bytes, nullptr, true));
  return Dimensions{header.width, header.height};
}

Result<RgbaImage> decode_image(Format format, std::span<const std::uint8_t> bytes, const AdmitDimensions& admit) {
  return decode(format, bytes, &admit, false);
}

Result<std::optional<ClipboardImagePayload>> encode_clipboard_image(const RgbaImage& image) {
  using Out = std::optional<ClipboardImagePayload>;
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (image.width == 0 || image.height == 0 || pixels > kMaxPixels || image.pixels.size() != pixels * 4) return Out();
  ClipboardImagePayload payload;
  payload.fingerprint = fingerprint_of(image);

  const PlaneView given{image.width, image.height, 4, image.pixels};
  Plane scaled;
  PlaneView fitted = given;
  if (image.width > kFirstBound || image.height > kFirstBound) {
    scaled = resample(given, fitted_size(image.width, image.height, kFirstBound));
    fitted = scaled.view();
  }
  VELTO_TRY_ASSIGN(auto lossless, encode_png_within(fitted, kMaxEncodedBytes));
  std::vector<std::uint8_t> encoded;
  Format format = Format::png;
  if (lossless) {
    encoded = std::move(*lossless);
  } else {
    // The colour values stay as they are; alpha is dropped, not blended.
    Plane rgb{fitted.width, fitted.height, 3, {}};
    rgb.pixels.resize(std::size_t{fitted.width} * fitted.height * 3);
    for (std::size_t i = 0, n = std::size_t{fitted.width} * fitted.height; i < n; ++i) {
      std::memcpy(rgb.pixels.data() + i * 3, fitted.pixels.data() + i * 4, 3);
    }
    scaled = Plane{};  // the RGBA copy is no longer needed
    if (rgb.width > kJpegBound || rgb.height > kJpegBound) {
      rgb = resample(rgb.view(), fitted_size(rgb.width, rgb.height, kJpegBound));
    }
    VELTO_TRY_ASSIGN(encoded, encode_jpeg(rgb.view()));
    if (encoded.size() > kMaxEncodedBytes) return Out();
    format = Format::jpeg;
  }
  auto decoded = decode(format, encoded, nullptr, false);
  if (!decoded) return fail(kImageInvalid);
  payload.format = format == Format::png ? "png" : "jpeg";
  payload.wire_fingerprint = fingerprint_of(*decoded);
  payload.data = base64_encode(encoded);
  return Out(std::move(payload));
}

}  // namespace velto::clipboard_image
