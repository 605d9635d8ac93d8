#include "velto/common/encoding.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid_hex");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid_hex");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::size_t base64_encoded_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step with SSSE3 (the shuffle-and-multiply way
// of splitting 6-bit groups, then one table look-up of the offset per character). Only
// the first twelve of the sixteen bytes loaded are used: callers keep four to spare.
__attribute__((target("ssse3"))) std::size_t base64_encode_ssse3(const std::uint8_t* in, std::size_t n,
                                                                  char* out) noexcept {
  std::size_t done = 0;
  const __m128i shuffle = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  while (n - done >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    v = _mm_shuffle_epi8(v, shuffle);
    const __m128i t0 = _mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00));
    const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
    const __m128i t2 = _mm_and_si128(v, _mm_set1_epi32(0x003f03f0));
    const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(t1, t3);
    __m128i pick = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    const __m128i letters = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
    pick = _mm_or_si128(pick, _mm_and_si128(letters, _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, pick), indices);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
    done += 12;
    out += 16;
  }
  return done;
}

// The same with AVX2, twenty-four bytes to thirty-two characters per step: each
// 128-bit lane takes twelve bytes and works as above. Callers keep four bytes to spare
// past the last twelve, as for SSSE3.
__attribute__((target("avx2"))) std::size_t base64_encode_avx2(const std::uint8_t* in, std::size_t n,
                                                                char* out) noexcept {
  std::size_t done = 0;
  const __m256i shuffle = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 10, 11, 9, 10, 7, 8, 6,
                                          7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  while (n - done >= 28) {
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12)), 1);
    v = _mm256_shuffle_epi8(v, shuffle);
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(t1, t3);
    __m256i pick = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i letters = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    pick = _mm256_or_si256(pick, _mm256_and_si256(letters, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, pick), indices);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    done += 24;
    out += 32;
  }
  return done;
}
#endif

#if defined(__x86_64__)
namespace {

// Thirty-two characters to twenty-four bytes per step with AVX2, for as long as every
// character of a step is in the alphabet; answers how many characters it took (a
// multiple of 32), leaving the step with an outsider, "=" included, and all after it
// to the scalar decoder. Each character's high and low nibble pick two bit sets from
// small tables that share a bit only for bytes outside the alphabet; a third table,
// picked by the high nibble ("/" apart), gives the offset from character to 6-bit value.
// The values are then packed four to three bytes by two multiply-adds and a shuffle.
__attribute__((target("avx2"))) std::size_t base64_decode_avx2(const char* in, std::size_t n,
                                                                std::uint8_t* out) noexcept {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                        9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  while (n - done >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo_nibbles = _mm256_and_si256(v, nibble);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i slash = _mm256_cmpeq_epi8(v, nibble);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nibbles));
    const __m256i values = _mm256_add_epi8(v, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    done += 32;
    out += 24;
  }
  return done;
}

// Characters at the start of `text` that the fast decoder took, their bytes written at
// `out` (which has room for three per four of them).
std::size_t base64_decode_fast(std::string_view text, std::uint8_t* out) noexcept {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && text.size() >= 32 ? base64_decode_avx2(text.data(), text.size(), out) : 0;
}

}  // namespace
#else
namespace {
std::size_t base64_decode_fast(std::string_view, std::uint8_t*) noexcept { return 0; }
}  // namespace
#endif

void base64_encode_to(std::span<const std::uint8_t> bytes, char* o) noexcept {
  std::size_t i = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (avx2 && bytes.size() >= 28) {
    i = base64_encode_avx2(bytes.data(), bytes.size(), o);
    o += i / 3 * 4;
  }
  if (ssse3 && bytes.size() - i >= 16) {
    const std::size_t more = base64_encode_ssse3(bytes.data() + i, bytes.size() - i, o);
    i += more;
    o += more / 3 * 4;
  }
#endif
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t n = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    o[0] = kBase64[n >> 18 & 63];
    o[1] = kBase64[n >> 12 & 63];
    o[2] = kBase64[n >> 6 & 63];
    o[3] = kBase64[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t n = std::uint32_t(bytes[i]) << 16 | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
    o[0] = kBase64[n >> 18 & 63];
    o[1] = kBase64[n >> 12 & 63];
    o[2] = rest == 2 ? kBase64[n >> 6 & 63] : '=';
    o[3] = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Written through a pointer into the sized text: frames of a megabyte go through here
  // many times a second.
  std::string out(base64_encoded_size(bytes.size()), '=');
  base64_encode_to(bytes, out.data());
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid_base64");
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  // The last four characters may hold the padding: they are always read below.
  std::size_t i = text.size() >= 4 ? base64_decode_fast(text.substr(0, text.size() - 4), out.data()) : 0;
  std::size_t o = i / 4 * 3;
  for (; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t used = last ? 4 - pad : 4;  // characters that carry bits
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < used) {
        v = base64_value(text[i + j]);
        if (v < 0) return fail("invalid_base64");
      }
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    out[o++] = static_cast<std::uint8_t>(n >> 16);
    if (used >= 3) out[o++] = static_cast<std::uint8_t>(n >> 8);
    if (used == 4) out[o++] = static_cast<std::uint8_t>(n);
    // The bits below the last whole byte must be zero, or two texts would decode alike.
    if (used == 2 && (n & 0xFFFF) != 0) return fail("invalid_base64");
    if (used == 3 && (n & 0xFF) != 0) return fail("invalid_base64");
  }
  out.resize(o);
  return out;
}

namespace {

// 0-63 for the alphabet, 64 for "=", 255 for any other byte.
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 255;
  for (int c = 0; c < 256; ++c) {
    const int v = base64_value(static_cast<char>(c));
    if (v >= 0) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(v);
  }
  t[static_cast<unsigned char>('=')] = 64;
  return t;
}();

Failure<std::string> symbol_error(const char* what, char c, std::size_t offset) {
  return fail(std::string(what) + " " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
              std::to_string(offset) + ".");
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode_detailed(std::string_view text) {
  // Where the padding starts: the data symbols are all before it. Chunks of a received
  // file come through here, so the look-up is one table read per byte.
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  std::vector<std::uint8_t> out(data / 4 * 3 + (data % 4 == 0 ? 0 : (data % 4) - 1));
  auto v = [&](std::size_t i) { return kBase64Values[static_cast<unsigned char>(text[i])]; };
  std::size_t i = base64_decode_fast(text.substr(0, data), out.data());
  std::uint8_t* o = out.data() + i / 4 * 3;
  std::uint8_t bad = 0;  // any symbol outside the alphabet sets a bit of 64 or more
  for (; i + 4 <= data; i += 4, o += 3) {
    const std::uint8_t a = v(i), b = v(i + 1), c = v(i + 2), d = v(i + 3);
    bad |= static_cast<std::uint8_t>(a | b | c | d);
    const std::uint32_t n = std::uint32_t(a & 63) << 18 | std::uint32_t(b & 63) << 12 | std::uint32_t(c & 63) << 6 |
                            std::uint32_t(d & 63);
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
  }
  for (std::size_t j = i; j < data; ++j) bad |= v(j);
  if (bad >= 64) {
    // Find the first offending byte: outside the alphabet, or a "=" with data after it.
    for (std::size_t j = 0; j < data; ++j) {
      const std::uint8_t x = v(j);
      if (x == 255) return symbol_error("Invalid symbol", text[j], j);
      if (x == 64) return symbol_error("Invalid symbol", '=', j);
    }
  }
  if (data % 4 == 1) return fail("Invalid input length: " + std::to_string(data));
  if (text.size() - data != (4 - data % 4) % 4) return fail("Invalid padding");
  const std::size_t rest = data - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(v(i)) << 18 | std::uint32_t(v(i + 1)) << 12;
    if (rest == 3) n |= std::uint32_t(v(i + 2)) << 6;
    // Unused bits must be zero, or two texts would decode alike.
    if ((rest == 2 && (n & 0xFFFF) != 0) || (rest == 3 && (n & 0xFF) != 0)) {
      return symbol_error("Invalid last symbol", text[data - 1], data - 1);
    }
    o[0] = static_cast<std::uint8_t>(n >> 16);
    if (rest == 3) o[1] = static_cast<std::uint8_t>(n >> 8);
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, sixteen or eight bytes at a time: bodies of megabytes are checked
    // whole.
#if defined(__SSE2__)
    while (text.size() - i >= 16 &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i))) == 0) {
      i += 16;
    }
#endif
    while (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace velto
