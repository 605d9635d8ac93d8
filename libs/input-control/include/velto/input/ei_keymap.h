#pragma once
// The EI server's XKB keymap and the keysym table derived from it: for each keysym,
// the evdev key that produces it and whether Shift and AltGr must be held. Key-by-key
// text typing on Wayland looks characters up here.

#include "velto/common/result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

struct xkb_keymap;

namespace velto::input::ei {

inline constexpr std::uint32_t kMaxKeymapSize = 1048576;

struct KeysymEntry {
  std::uint32_t key = 0;  // evdev code: XKB code minus 8
  bool shift = false;
  bool altgr = false;
  bool operator==(const KeysymEntry&) const = default;
};
using KeysymTable = std::unordered_map<std::uint32_t, KeysymEntry>;

struct KeysymCodes {
  KeysymTable table;
  std::uint32_t left_shift = 0;  // 0: the keymap has no such key
  std::uint32_t right_alt = 0;
};

struct XkbKeymapFree {
  void operator()(xkb_keymap* k) const;
};
using CompiledKeymap = std::unique_ptr<xkb_keymap, XkbKeymapFree>;

// The keymap text behind a descriptor the server sent: `size` must be 1..1 MiB; exactly
// `size` bytes are read from a duplicate at explicit offsets (never through the
// descriptor's offset, which the server shares, and never mapped, since the server may
// shrink the file meanwhile), a file that ends sooner is refused, trailing NULs are
// dropped, and an inner NUL or invalid UTF-8 is refused. Failures:
// "input_wayland_unavailable".
Result<std::string> read_keymap_text(int fd, std::uint32_t size);

// The text compiled as an XKB text keymap; null when it does not compile.
CompiledKeymap compile_keymap(const std::string& text);

// The table for one modifier state: passes with no modifier, Shift, AltGr, then both;
// the first key and pass that gives a keysym wins.
KeysymCodes build_keysym_table(xkb_keymap* keymap, std::uint32_t group, std::uint32_t latched,
                               std::uint32_t locked);

}  // namespace velto::input::ei
