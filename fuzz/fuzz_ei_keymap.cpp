// fuzz-deps: velto_input-control
// Keymap bytes as the EI server hands them over (a descriptor and a size) through the
// loader, then a keymap built from the same bytes through the XKB compiler and
// build_keysym_table. Properties: it never crashes, every refusal is
// "input_wayland_unavailable", accepted text holds no NUL, and every table entry names
// an evdev code the keymap has.
//
// libxkbcommon 1.5's text parser itself dereferences null on some malformed keymaps (a
// key code above the declared maximum is one), so raw bytes never reach it here: the
// compiled keymap is always well formed, with its keys, levels, symbols, modifier
// mappings and group state chosen by the input.
//
// Input: byte 0 and 1 pick the modifier state (group, locked), the rest is the keymap
// text for the loader and the choices for the built keymap.
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "velto/input/ei_keymap.h"

// libxkbcommon 1.5 leaks parser nodes on some keymaps; that is the library's, not the
// loader's, so only leaks from inside it are waived.
extern "C" const char* __lsan_default_suppressions() { return "leak:libxkbcommon.so"; }

namespace {
void require(bool holds) {
  if (!holds) std::abort();
}

constexpr const char* kSyms[] = {"a", "A", "b", "B", "1", "exclam", "at", "EuroSign", "space", "Return",
                                 "Shift_L", "ISO_Level3_Shift", "Caps_Lock", "adiaeresis", "Adiaeresis",
                                 "ssharp", "dead_acute", "NoSymbol", "0x100263A", "Multi_key"};

// A well-formed keymap: up to 24 keys with codes 9..255 and four levels of symbols.
std::string built_keymap(const std::uint8_t* data, std::size_t size) {
  std::string codes, symbols;
  std::set<unsigned> used;
  bool shift_key = false, altgr_key = false;
  for (std::size_t i = 0; i + 4 < size && used.size() < 24; i += 5) {
    const unsigned code = 9 + data[i] % 247;
    if (!used.insert(code).second) continue;
    const std::string name = "K" + std::to_string(code);
    codes += "<" + name + "> = " + std::to_string(code) + ";\n";
    const bool four = data[i + 1] & 1;
    symbols += "key <" + name + "> { type = \"" + std::string(four ? "FOUR_LEVEL" : "TWO_LEVEL") + "\", [ ";
    for (int l = 0; l < (four ? 4 : 2); ++l) {
      symbols += (l ? ", " : "");
      symbols += kSyms[data[i + 1 + l] % std::size(kSyms)];
    }
    symbols += " ] };\n";
    if (data[i + 1] & 2 && !shift_key) {
      symbols += "modifier_map Shift { <" + name + "> };\n";
      shift_key = true;
    }
    if (data[i + 1] & 4 && !altgr_key) {
      symbols += "modifier_map Mod5 { <" + name + "> };\n";
      altgr_key = true;
    }
  }
  if (size > 0 && data[0] & 0x40) {
    codes += "<LFSH> = 50;\n";
    symbols += "key <LFSH> { [ Shift_L ] };\n";
  }
  return "xkb_keymap {\n"
         "xkb_keycodes { minimum = 8; maximum = 255;\n" + codes + "};\n"
         "xkb_types {\n"
         "type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2; };\n"
         "type \"FOUR_LEVEL\" { modifiers = Shift+Mod5; map[Shift] = Level2; map[Mod5] = Level3;\n"
         "  map[Shift+Mod5] = Level4; };\n"
         "};\n"
         "xkb_compatibility { };\n"
         "xkb_symbols {\n" + symbols + "};\n"
         "};\n";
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
  } else {
    require(text->find('\0') == std::string::npos);
  }

  auto km = compile_keymap(built_keymap(data + 2, n));
  if (!km) return 0;
  auto codes = build_keysym_table(km.get(), data[0] & 3, 0, data[1]);
  xkb_keycode_t hi = xkb_keymap_max_keycode(km.get());
  for (const auto& [sym, e] : codes.table) require(e.key + 8 <= hi);
  return 0;
}
