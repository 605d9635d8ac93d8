#include "host_input/session.h"

#include <array>

#include <sodium.h>

namespace velto::host_input {
namespace {

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace

const std::string& SessionCounters::worker_generation() {
  std::call_once(generation_once_, [this] { generation_ = random_uuid_v4(); });
  return generation_;
}

void decrement_pending(std::atomic<std::uint64_t>& pending) {
  auto value = pending.load(std::memory_order_relaxed);
  while (value > 0 && !pending.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace velto::host_input
