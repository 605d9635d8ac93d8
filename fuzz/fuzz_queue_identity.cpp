// fuzz-deps: velto_platform
// The queue identity check that guards every queue the controller side creates or
// removes. An input is the queue name, a NUL byte, then the device URI.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velto/platform/printing.h"

namespace printing = velto::platform::printing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\0');
  const std::string_view name = cut == std::string_view::npos ? text : text.substr(0, cut);
  const std::string_view uri = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  if (!printing::is_valid_queue_identity(name, uri)) return 0;

  // What a passing identity always is.
  if (name.size() < 79 || name.size() > 120 || name.substr(0, 6) != printing::kQueuePrefix) __builtin_trap();
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) __builtin_trap();
  }
  if (uri.substr(0, 16) != "ipp://127.0.0.1:" && uri.substr(0, 17) != "http://127.0.0.1:") __builtin_trap();
  const std::size_t path = uri.find("/velto/");
  if (path == std::string_view::npos || uri.size() - path != 7 + 36 + 1 + 36 + 1 + 32) __builtin_trap();
  // Both ids of the path appear in the name as they are.
  if (name.find(uri.substr(path + 7, 36)) == std::string_view::npos ||
      name.find(uri.substr(path + 44, 36)) == std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
