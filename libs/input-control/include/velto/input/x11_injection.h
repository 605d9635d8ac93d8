#pragma once
// The X11 back end of the input adapter: fake input through the XTEST extension on the
// root window of the default screen, text through libxdo. Every event first checks that
// the desktop is unlocked and that the bound display still has its place and size.

#include <cstdint>
#include <optional>
#include <string_view>

#include "velto/input/input_adapter.h"

namespace velto::input {

// The X11 keysym of a Windows virtual-key code; none outside the table (the keypad
// codes among them).
std::optional<std::uint32_t> vk_to_keysym(std::uint8_t code);

// At most 512 Unicode scalar values and no control character (below U+0020, U+007F to
// U+009F); else "input_text_invalid". Expects well-formed UTF-8.
Status check_text_entry(std::string_view text);

// Connects to the server named by DISPLAY, checks XTEST and binds to the primary
// display; every failure is "input_x11_unavailable".
AdapterResult start_x11_adapter();

// libxdo decodes text by the process's LC_CTYPE and sets that category from the
// environment on every call: the program settles a UTF-8 character type in its
// environment before any thread starts (the desktop application's process entry).

}  // namespace velto::input
