#pragma once
// Text entry through libxdo, kept in a file of its own: libxdo's header brings Xlib's
// macros (Status, None, ...), which clash with this program's names.

namespace velto::input {

enum class XdoTextOutcome { typed, no_context, failed };

// A libxdo context on the display named by DISPLAY, made and freed for this one call;
// the text goes to the window that has the focus, `delay_us` between keystrokes.
XdoTextOutcome type_text_into_focus(const char* text, unsigned delay_us);

}  // namespace velto::input
