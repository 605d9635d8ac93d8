#pragma once
// Text (and the PNG of an image) on the X11 CLIPBOARD selection, over XCB. In a Wayland session it goes through
// the session's X11 display (DISPLAY); where no X server is reachable the calls fail
// with kNotSupported. Every call blocks, so callers keep it off the GTK main thread.
//
// Failures are the display texts below, which reach the page unchanged.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "velto/common/result.h"

namespace velto::platform::x11_clipboard {

inline constexpr std::string_view kContentNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kOccupied =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kConversionFailure =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
// "Unknown error while interacting with the clipboard: " + description.
std::string other_error(std::string_view description);

// Reads the selection's text on a connection of its own, asking for UTF-8 targets
// first and then for Latin-1 STRING (widened to UTF-8). Large answers in INCR steps
// are followed. An owner that does not answer within `timeout` fails with other_error.
Result<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The selection's "image/png" bytes, read the same way; kContentNotAvailable when the
// selection has no owner or the owner offers no PNG. The bytes are not checked here.
Result<std::string> read_png(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Owns the selection and serves its text from a thread of its own ("velto-clipboard")
// for as long as it lives, so text stays available after set_text has returned.
class ClipboardOwner {
 public:
  static Result<std::unique_ptr<ClipboardOwner>> create();
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  // Takes the selection with this text and returns without waiting for any reader.
  // kOccupied when the server did not give us the selection; other_error once the
  // connection or the serving thread is gone.
  Status set_text(std::string text);

  struct Impl;

 private:
  explicit ClipboardOwner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::platform::x11_clipboard
