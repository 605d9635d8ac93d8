#pragma once
// SipHash with a chosen number of compression and finalisation rounds. The display
// inventory derives the virtual display's id with SipHash-1-3 under a zero key, so
// that the id is stable across runs and machines; clipboard images are fingerprinted
// the same way.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::platform {

// The hash of a message fed in chunks of any length: the same value as siphash() of
// the chunks joined, without joining them.
class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int compression_rounds, int finalisation_rounds);
  void update(std::span<const uint8_t> chunk);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v_[4];
  uint64_t tail_ = 0;       // bytes not yet making a whole block, little-endian
  std::size_t length_ = 0;  // bytes fed so far
  int c_, d_;
};

uint64_t siphash(std::span<const uint8_t> message, uint64_t k0, uint64_t k1,
                 int compression_rounds, int finalisation_rounds);

inline uint64_t siphash13(std::span<const uint8_t> message, uint64_t k0 = 0, uint64_t k1 = 0) {
  return siphash(message, k0, k1, 1, 3);
}

}  // namespace velto::platform
