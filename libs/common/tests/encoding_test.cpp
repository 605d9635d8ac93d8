#include "velto/common/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velto {
namespace {

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Hex, EncodeLowerDecodeEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x01, 0xab, 0xff, 0x7f};
  EXPECT_EQ(hex_encode(bytes), "0001abff7f");
  EXPECT_EQ(hex_decode("0001abff7f").value(), bytes);
  EXPECT_EQ(hex_decode("0001ABFF7F").value(), bytes);
  EXPECT_EQ(hex_decode("").value().size(), 0u);
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "+1", "0x00", "\xff\xff"}) {
    auto r = hex_decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "invalid_hex") << bad;
  }
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded);
    EXPECT_EQ(text_of(base64_decode(c.encoded).value()), c.plain);
  }
  const std::vector<std::uint8_t> all_high{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(all_high), "+/+/");
  EXPECT_EQ(base64_decode("+/+/").value(), all_high);
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 260; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes) << n;
    bytes.push_back(static_cast<std::uint8_t>(n * 7 + 3));
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* bad[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Zg===",     // bad length
      "Zh==",      // non-zero padding bits (1 byte)
      "Zm9=",      // non-zero padding bits (2 bytes)
      "Z===",      // one data character cannot hold a byte
      "====",
      "Zg==Zg==",  // padding inside
      "Zm=v",
      "Zm9v\n",
      "Zm9 v",
      "Zm9v YmFy",
      "Zm9-",      // URL-safe alphabet
      "Zm9_",
      "Zm9v====",
      "\xc3\xa9\xc3\xa9",
  };
  for (const char* b : bad) {
    auto r = base64_decode(b);
    ASSERT_FALSE(r.ok()) << b;
    EXPECT_EQ(r.error(), "invalid_base64") << b;
  }
}

TEST(Base64, DetailedDecoderSaysWhatIsWrong) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"\xc3\xa9\xc3\xa9", "Invalid symbol 195, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_detailed(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    EXPECT_FALSE(base64_decode(c.text).ok()) << c.text;
  }
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    EXPECT_EQ(base64_decode_detailed(base64_encode(bytes)).value(), bytes) << n;
  }
}

// Long texts go through a vector decoder in steps of 32 characters: every byte value at
// a place inside the first step, inside a later one and in the last characters must be
// judged as a character-by-character reading would.
TEST(Base64, LongTextsDecodeAsShortOnes) {
  std::vector<std::uint8_t> bytes(3000);
  std::uint32_t x = 7;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(base64_decode(text).value(), bytes);
  EXPECT_EQ(base64_decode_detailed(text).value(), bytes);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const std::size_t at : {std::size_t{5}, std::size_t{31}, std::size_t{32}, std::size_t{1000}, text.size() - 9}) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      const auto value = kAlphabet.find(static_cast<char>(c));
      if (value == std::string_view::npos) {
        auto r = base64_decode_detailed(changed);
        ASSERT_FALSE(r.ok()) << at << " " << c;
        EXPECT_EQ(r.error(), "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(at) + ".");
        EXPECT_FALSE(base64_decode(changed).ok()) << at << " " << c;
        continue;
      }
      // The reference: the changed character's six bits put in place of the old ones.
      std::vector<std::uint8_t> expected = bytes;
      const std::size_t bit = at / 4 * 24 + at % 4 * 6;
      for (int k = 0; k < 6; ++k) {
        const std::size_t b = bit + static_cast<std::size_t>(k);
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (b % 8));
        if ((value >> (5 - k)) & 1) expected[b / 8] |= mask;
        else expected[b / 8] &= static_cast<std::uint8_t>(~mask);
      }
      EXPECT_EQ(base64_decode(changed).value(), expected) << at << " " << c;
      EXPECT_EQ(base64_decode_detailed(changed).value(), expected) << at << " " << c;
    }
  }
}

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xED\x9F\xBF", true},          // U+D7FF
      {std::string("\0", 1), true},
      {"\x80", false},
      {"\xC3", false},
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x9F\xBF", false},         // overlong
      {"\xF0\x8F\xBF\xBF", false},     // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},
      {"\xE2\x28\xA1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// The encoder takes long inputs in wide steps: every length and alignment agrees with
// the plain three-bytes-at-a-time definition.
TEST(Base64, LongInputsMatchThePlainDefinition) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto plain = [](std::span<const std::uint8_t> b) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
      const std::size_t k = std::min<std::size_t>(3, b.size() - i);
      std::uint32_t n = std::uint32_t(b[i]) << 16;
      if (k > 1) n |= std::uint32_t(b[i + 1]) << 8;
      if (k > 2) n |= b[i + 2];
      out += table[n >> 18 & 63];
      out += table[n >> 12 & 63];
      out += k > 1 ? table[n >> 6 & 63] : '=';
      out += k > 2 ? table[n & 63] : '=';
    }
    return out;
  };
  std::vector<std::uint8_t> bytes(70000);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  for (std::size_t start : {0, 1, 5}) {
    for (std::size_t n = 0; n < 200; ++n) {
      auto part = std::span<const std::uint8_t>(bytes).subspan(start, n);
      ASSERT_EQ(base64_encode(part), plain(part)) << start << "+" << n;
    }
  }
  EXPECT_EQ(base64_encode(bytes), plain(bytes));
  std::vector<std::uint8_t> every(256 * 3);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i / 3 ^ (i % 3) * 85);
  EXPECT_EQ(base64_encode(every), plain(every));
}

}  // namespace
}  // namespace velto
