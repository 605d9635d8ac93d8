// fuzz-deps: velto_platform
// The reader of `ip -j -4 address show up` output behind LAN address listing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velto/platform/lan_addresses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = velto::platform::lan_ipv4_addresses_from_output(text, "/nonexistent-sys-class-net");
  if (r) {
    for (const auto& a : *r) {
      if (a.size() > 15) __builtin_trap();
    }
  }
  return 0;
}
