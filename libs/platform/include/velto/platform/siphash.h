#pragma once
// SipHash with a chosen number of compression and finalisation rounds. The display
// inventory derives the virtual display's id with SipHash-1-3 under a zero key, so
// that the id is stable across runs and machines.

#include <cstdint>
#include <span>

namespace velto::platform {

uint64_t siphash(std::span<const uint8_t> message, uint64_t k0, uint64_t k1,
                 int compression_rounds, int finalisation_rounds);

inline uint64_t siphash13(std::span<const uint8_t> message, uint64_t k0 = 0, uint64_t k1 = 0) {
  return siphash(message, k0, k1, 1, 3);
}

}  // namespace velto::platform
