#pragma once
// Small helpers for byte literals in tests.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "velto/common/encoding.h"

namespace velto::crypto::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) throw std::invalid_argument("bad hex in a test vector");
  return std::move(*bytes);
}

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != N) throw std::invalid_argument("wrong length");
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

}  // namespace velto::crypto::testing
