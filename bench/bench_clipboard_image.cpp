// Cost of fitting a large clipboard image into its payload: encode_clipboard_image of a
// 4000 x 4000 photograph (the fingerprint, the triangle-filter fit into 1600 x 1600, the
// PNG attempt, the fit into 1280 x 1280 and the JPEG, the decoding again for the wire
// fingerprint, base64), next to one TurboJPEG compression of the same pixels at quality
// 76 without chroma subsampling, in the same run.
//
//   ratio clipboard_image_encode_vs_tjcompress <ours/reference>
//   figure clipboard_image_encode_4000 <ms> ms
//   figure clipboard_image_tjcompress_4000 <ms> ms

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clipboard_image/image_codec.h"
#include "collect_times.h"

namespace {

using velto::clipboard_image::RgbaImage;

const RgbaImage& photograph() {
  static const RgbaImage img = [] {
    constexpr std::uint32_t side = 4000;
    RgbaImage out{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
    // Texture at the scale of a few pixels, which survives the fit into 1600 x 1600
    // as a photograph's detail does, over smooth colours and a fine grain.
    constexpr std::uint32_t block = 5, blocks = side / block;
    std::vector<int> texture(std::size_t{blocks} * blocks * 3);
    std::uint32_t seed = 2024;
    auto next = [&seed](int spread) {
      seed = seed * 1103515245u + 12345u;
      return static_cast<int>((seed >> 16) % static_cast<std::uint32_t>(2 * spread + 1)) - spread;
    };
    for (int& t : texture) t = next(40);
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        std::uint8_t* p = out.pixels.data() + (std::size_t{y} * side + x) * 4;
        const int base[3] = {static_cast<int>(x * 200 / side), static_cast<int>(y * 180 / side),
                             static_cast<int>((x + y) * 120 / (2 * side)) + 60};
        const int* t = texture.data() + (std::size_t{y / block} * blocks + x / block) * 3;
        for (int c = 0; c < 3; ++c) {
          p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + 40 + t[c] + next(12), 0, 255));
        }
        p[3] = 255;
      }
    }
    return out;
  }();
  return img;
}

std::size_t g_payload_chars = 0;
std::size_t g_tj_bytes = 0;
std::string g_format;

void BM_EncodeClipboardImage(benchmark::State& state) {
  const RgbaImage& img = photograph();
  for (auto _ : state) {
    auto payload = velto::clipboard_image::encode_clipboard_image(img);
    if (!payload || !*payload) {
      state.SkipWithError("no payload");
      return;
    }
    g_payload_chars = (*payload)->data.size();
    g_format = (*payload)->format;
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_EncodeClipboardImage)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TjCompress(benchmark::State& state) {
  const RgbaImage& img = photograph();
  tjhandle tj = tjInitCompress();
  for (auto _ : state) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, img.pixels.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), TJPF_RGBA,
                    &jpeg, &size, TJSAMP_444, 76, 0) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
    g_tj_bytes = size;
    tjFree(jpeg);
  }
  tjDestroy(tj);
}
BENCHMARK(BM_TjCompress)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velto::bench::CollectTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double ours = times.at("BM_EncodeClipboardImage");
  const double reference = times.at("BM_TjCompress");
  std::printf("figure clipboard_image_encode_4000 %.1f ms\n", ours);
  std::printf("figure clipboard_image_tjcompress_4000 %.1f ms\n", reference);
  std::printf("figure clipboard_image_payload_4000 %zu chars (%s)\n", g_payload_chars, g_format.c_str());
  if (reference > 0) std::printf("ratio clipboard_image_encode_vs_tjcompress %.3f\n", ours / reference);
  return 0;
}
