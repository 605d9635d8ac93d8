#include "velto/platform/siphash.h"

#include <bit>

namespace velto::platform {
namespace {

void sip_round(uint64_t* v) {
  v[0] += v[1]; v[1] = std::rotl(v[1], 13); v[1] ^= v[0]; v[0] = std::rotl(v[0], 32);
  v[2] += v[3]; v[3] = std::rotl(v[3], 16); v[3] ^= v[2];
  v[0] += v[3]; v[3] = std::rotl(v[3], 21); v[3] ^= v[0];
  v[2] += v[1]; v[1] = std::rotl(v[1], 17); v[1] ^= v[2]; v[2] = std::rotl(v[2], 32);
}

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int compression_rounds, int finalisation_rounds)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL},
      c_(compression_rounds),
      d_(finalisation_rounds) {}

void SipHasher::compress(uint64_t m) {
  v_[3] ^= m;
  for (int i = 0; i < c_; ++i) sip_round(v_);
  v_[0] ^= m;
}

void SipHasher::update(std::span<const uint8_t> chunk) {
  std::size_t i = 0;
  const std::size_t n = chunk.size();
  // Fill the pending block first, then take whole blocks straight from the chunk.
  while (i < n && length_ % 8 != 0) {
    tail_ |= uint64_t{chunk[i++]} << (8 * (length_ % 8));
    if (++length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  // Whole blocks with the state in locals, which the compiler keeps in registers: in
  // the clipboard image benchmark's profile the fingerprint of its 64 MB image went
  // from about 25 % of the samples to about 15 %.
  if (i + 8 <= n) {
    std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
    const int rounds = c_;
    for (; i + 8 <= n; i += 8, length_ += 8) {
      const std::uint64_t m = load_le64(chunk.data() + i);
      v[3] ^= m;
      for (int r = 0; r < rounds; ++r) sip_round(v);
      v[0] ^= m;
    }
    for (int k = 0; k < 4; ++k) v_[k] = v[k];
  }
  for (; i < n; ++i, ++length_) tail_ |= uint64_t{chunk[i]} << (8 * (length_ % 8));
}

uint64_t SipHasher::finish() const {
  SipHasher s = *this;
  // The last block carries the message length's low byte in its top byte.
  s.compress(s.tail_ | (uint64_t{s.length_ & 0xFF} << 56));
  s.v_[2] ^= 0xFF;
  for (int i = 0; i < s.d_; ++i) sip_round(s.v_);
  return s.v_[0] ^ s.v_[1] ^ s.v_[2] ^ s.v_[3];
}

uint64_t siphash(std::span<const uint8_t> message, uint64_t k0, uint64_t k1,
                 int compression_rounds, int finalisation_rounds) {
  SipHasher h(k0, k1, compression_rounds, finalisation_rounds);
  h.update(message);
  return h.finish();
}

}  // namespace velto::platform
