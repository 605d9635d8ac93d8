// fuzz-deps: velto_input-control
// Keymap bytes as the EI server hands them over (a descriptor and a size) through the
// loader, the XKB compiler and build_keysym_table. Properties: it never crashes, every
// refusal is "input_wayland_unavailable", accepted text holds no NUL, and every table
// entry names an evdev code the keymap has.
//
// Input: byte 0 and 1 pick the modifier state (group, locked), the rest is the keymap.
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velto/input/ei_keymap.h"

// libxkbcommon 1.5 leaks parser nodes on some malformed keymaps; that is the
// library's, not the loader's, so only leaks from inside it are waived.
extern "C" const char* __lsan_default_suppressions() { return "leak:libxkbcommon.so"; }

namespace {
void require(bool holds) {
  if (!holds) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::input::ei;
  if (size < 2 || size > 65536) return 0;
  int fd = ::memfd_create("keymap", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t n = size - 2;
  if (n > 0 && ::write(fd, data + 2, n) != static_cast<ssize_t>(n)) {
    ::close(fd);
    return 0;
  }
  // Sometimes announce more than was written, as a lying server might.
  auto announced = static_cast<std::uint32_t>(n + (data[0] & 0x80 ? 64 : 0));
  auto text = read_keymap_text(fd, announced);
  ::close(fd);
  if (!text) {
    require(text.error() == "input_wayland_unavailable");
    return 0;
  }
  require(text->find('\0') == std::string::npos);
  auto km = compile_keymap(*text);
  if (!km) return 0;
  auto codes = build_keysym_table(km.get(), data[0] & 3, 0, data[1]);
  xkb_keycode_t hi = xkb_keymap_max_keycode(km.get());
  for (const auto& [sym, e] : codes.table) require(e.key + 8 <= hi);
  return 0;
}
