#pragma once
// The image side of GTK's clipboard: the CLIPBOARD selection of an X11 GDK display
// that this module opens itself from DISPLAY, in X11 and Wayland sessions alike.
// GTK is touched only on the GTK main thread: the two operations below are called off
// it, post their work to the default main context and wait a bounded time for the
// answer. At most one read and one write are in flight in the process; a second one
// is refused with kClipboardBusy, and a busy flag stays set until the main thread has
// finished with the work, also when the waiter has given up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtk/gtk.h>

#include "clipboard_image/image_codec.h"
#include "velto/common/result.h"

namespace velto::clipboard_image {

inline constexpr const char kClipboardUnavailable[] = "clipboard_unavailable";
inline constexpr const char kClipboardBusy[] = "clipboard_busy";
inline constexpr const char kImageTooLarge[] = "clipboard_image_too_large";

// The current image as its owner offers it in "image/png": none when there is no
// owner, no PNG or a PNG that does not decode; kImageTooLarge when its header declares
// more than kMaxPixels. The bytes are checked and decoded on the calling thread.
Result<std::optional<RgbaImage>> request_gtk_image();

// Offers the image (width * height * 4 bytes of RGBA) on the clipboard; the pixels are
// handed to GTK without a copy and stay on offer after the call has returned.
Status set_gtk_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba);

// Main thread only: the clipboard of the image display, opened on first use and kept.
Result<GtkClipboard*> gtk_clipboard();

// How long the operations wait for the main thread (2 s unless a test shortens it).
void set_main_thread_wait(std::chrono::milliseconds wait);

}  // namespace velto::clipboard_image
