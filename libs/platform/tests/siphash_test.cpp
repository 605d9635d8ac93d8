#include "velto/platform/siphash.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace velto::platform {
namespace {

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> m(n);
  std::iota(m.begin(), m.end(), uint8_t{0});
  return m;
}

// The published SipHash-2-4 vectors (key 00..0f, message 00..len-1) check the rounds,
// the block loading and the length byte; the rounds counts are what 1-3 changes.
TEST(SipHash, PublishedTwoFourVectors) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case { size_t len; uint64_t hash; } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
      {63, 0x958a324ceb064572ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash(counting(c.len), k0, k1, 2, 4), c.hash) << c.len;
}

// SipHash-1-3 under the zero key, as the reference implementation computes it.
TEST(SipHash, OneThreeZeroKeyVectors) {
  struct Case { size_t len; uint64_t hash; } cases[] = {
      {0, 0xd1fba762150c532cULL}, {1, 0x68a914128e01e473ULL}, {7, 0x2f098ab0c751325aULL},
      {8, 0xead411e67ebe2eeaULL}, {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(counting(c.len)), c.hash) << c.len;
}

// Fed in chunks, whatever their lengths, the hash is that of the whole message.
TEST(SipHash, ChunksHashAsTheWholeMessage) {
  const std::vector<uint8_t> m = counting(61);
  const uint64_t whole = siphash13(m);
  for (size_t a = 0; a <= m.size(); a += 3) {
    for (size_t b = a; b <= m.size(); b += 5) {
      SipHasher h(0, 0, 1, 3);
      h.update(std::span(m).subspan(0, a));
      h.update(std::span(m).subspan(a, b - a));
      h.update(std::span(m).subspan(b));
      ASSERT_EQ(h.finish(), whole) << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace velto::platform
