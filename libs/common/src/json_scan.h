#pragma once
// The inner loop of the JSON readers: where a run of string bytes that need no
// attention ends. Frames, file chunks and wire texts inside bodies are megabytes of
// such runs.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto::json::detail {

// From `at`, the index of the first quote, backslash or control byte (or the end).
// `high` is set when the run held a byte above ASCII.
inline std::size_t plain_run_end(std::string_view text, std::size_t at, bool& high) {
#if defined(__SSE2__)
  // Sixteen bytes a step where the machine allows.
  while (text.size() - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
    const int mask = _mm_movemask_epi8(special);
    high |= _mm_movemask_epi8(v) != 0;
    if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    at += 16;
  }
#endif
  // Eight bytes at a time while none of them is a quote, a backslash or a control byte.
  while (text.size() - at >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    auto has_zero = [](std::uint64_t x) { return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull; };
    const std::uint64_t below_space = (w - 0x2020202020202020ull) & ~w & 0x8080808080808080ull;
    if (below_space | has_zero(w ^ 0x2222222222222222ull) | has_zero(w ^ 0x5c5c5c5c5c5c5c5cull)) break;
    high |= (w & 0x8080808080808080ull) != 0;
    at += 8;
  }
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c >= 0x80;
    ++at;
  }
  return at;
}

}  // namespace velto::json::detail
