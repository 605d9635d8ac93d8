#pragma once
// get_clipboard_image and set_clipboard_image: the local clipboard's image as a compact
// payload for the peer, and a payload from the peer put on the local clipboard unless
// it is an echo of the image already there. Reads go through the X11 clipboard layer,
// writes through GTK on the main thread; all decoding and encoding runs on the
// runtime's blocking pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "clipboard_image/image_codec.h"
#include "velto/common/result.h"

namespace velto::commands {
class Router;
}

namespace velto::clipboard_image {

inline constexpr const char kReadPending[] = "Clipboard read already pending";
inline constexpr const char kReadFailed[] = "Clipboard image read failed";
inline constexpr const char kWriteFailed[] = "Clipboard image write failed";
inline constexpr const char kInvalidPayload[] = "Invalid image payload";
inline constexpr const char kPayloadTooLarge[] = "Image payload too large";
inline constexpr const char kDimensionsExceedLimit[] = "Image dimensions exceed limit";

// Blocking bodies. The read is none when the clipboard holds no usable image; the
// write answers the payload image's fingerprint, also when nothing had to be written.
Result<std::optional<ClipboardImagePayload>> read_clipboard_image();
Result<std::string> write_clipboard_image(const std::string& format, const std::string& data);

// The read after the X11 transfer: an owner's PNG bytes into the payload.
Result<std::optional<ClipboardImagePayload>> payload_from_png(std::span<const std::uint8_t> png);

// The payload checks of the write, up to the decoded RGBA image (no clipboard work).
Result<RgbaImage> decode_payload(const std::string& format, const std::string& data);

void register_clipboard_image_commands(commands::Router& router);

}  // namespace velto::clipboard_image
