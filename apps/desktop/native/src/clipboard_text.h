#pragma once
// Clipboard text for the page's commands and for the peer record endpoint. The X11
// calls block, so both operations run on the runtime's blocking pool; at most one read
// is in flight in the whole process, and a second one is refused at once.

#include <string>

#include <utility>  // boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "velto/common/result.h"

namespace velto {
class Runtime;
}

namespace velto::commands {

class Router;

inline constexpr const char kClipboardReadPending[] = "Clipboard read already pending";
inline constexpr const char kClipboardReadFailed[] = "Clipboard read failed";
inline constexpr const char kClipboardWriteFailed[] = "Clipboard write failed";
inline constexpr const char kClipboardUnavailable[] = "clipboard_unavailable";

// The text, or an error text (the X11 layer's own messages pass through unchanged; a
// clipboard without text fails with its "not available" message).
boost::asio::awaitable<Result<std::string>> read_clipboard_text(Runtime& runtime);
// Takes the CLIPBOARD selection with `text`; the process keeps serving it afterwards.
boost::asio::awaitable<Status> write_clipboard_text(Runtime& runtime, std::string text);

// get_clipboard_text (null for an empty or text-less clipboard), set_clipboard_text and
// get_clipboard_sequence.
void register_clipboard_text_commands(Router& router);

}  // namespace velto::commands
