#include "clipboard_image/image_commands.h"

#include <atomic>
#include <memory>

#include "clipboard_image/gtk_image.h"
#include "commands.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/common/runtime.h"
#include "velto/platform/x11_clipboard.h"

namespace velto::clipboard_image {
namespace {

namespace x11_clipboard = platform::x11_clipboard;

std::atomic<bool> image_read_pending{false};

// Clears the pending flag when the read job ends, also when it throws or is dropped
// unrun: the flag belongs to the blocking read, not to the task that waits for it.
struct PendingRead {
  PendingRead() = default;
  PendingRead(const PendingRead&) = delete;
  PendingRead& operator=(const PendingRead&) = delete;
  ~PendingRead() { image_read_pending.store(false, std::memory_order_release); }
};

std::optional<std::string> within_limits(const Dimensions& size) {
  if (size.width == 0 || size.height == 0 || std::uint64_t{size.width} * size.height > kMaxPixels) {
    return std::string(kDimensionsExceedLimit);
  }
  return std::nullopt;
}

using shell::Invocation;

boost::asio::awaitable<void> get_clipboard_image(Runtime& runtime, Invocation inv) {
  bool expected = false;
  if (!image_read_pending.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    inv.reject(nlohmann::json(kReadPending));
    co_return;
  }
  // The job is started in a statement of its own: GCC 12 destroys a non-trivial
  // temporary of a co_await's full expression twice.
  auto job = runtime.run_blocking([pending = std::make_shared<PendingRead>()]() mutable {
    auto held = std::move(pending);
    return read_clipboard_image();
  });
  auto outcome = co_await std::move(job);
  if (!outcome) {
    inv.reject(nlohmann::json(outcome.error() == kJoinFailed ? std::string(kReadFailed) : outcome.error()));
    co_return;
  }
  auto& payload = *outcome;
  if (!payload) {
    inv.resolve(nullptr);
  } else {
    inv.responder().resolve_text(json::write_ordered(payload->to_json()));
  }
}

boost::asio::awaitable<void> set_clipboard_image(Runtime& runtime, Invocation inv) {
  const commands::Args args = commands::args_of(inv);
  auto format = args.text("format");
  if (!format) {
    inv.reject(nlohmann::json(format.error()));
    co_return;
  }
  auto data = args.text("data");
  if (!data) {
    inv.reject(nlohmann::json(data.error()));
    co_return;
  }
  auto job = runtime.run_blocking([format = std::move(*format), data = std::move(*data)] {
    return write_clipboard_image(format, data);
  });  // see get_clipboard_image on GCC 12
  auto outcome = co_await std::move(job);
  if (!outcome) {
    inv.reject(nlohmann::json(outcome.error() == kJoinFailed ? std::string(kWriteFailed) : outcome.error()));
    co_return;
  }
  inv.resolve(nlohmann::json(*outcome));
}

}  // namespace

Result<std::optional<ClipboardImagePayload>> payload_from_png(std::span<const std::uint8_t> png) {
  using Out = std::optional<ClipboardImagePayload>;
  // Any X11 client can offer a PNG: an image over the limit is refused from its header,
  // before its pixels are allocated.
  bool too_large = false;
  auto image = decode_image(Format::png, png, [&too_large](const Dimensions& size) -> std::optional<std::string> {
    if (within_limits(size)) {
      too_large = true;
      return std::string("too large");
    }
    return std::nullopt;
  });
  if (too_large) return Out();
  if (!image) return fail(std::string(x11_clipboard::kConversionFailure));
  return encode_clipboard_image(*image);
}

Result<std::optional<ClipboardImagePayload>> read_clipboard_image() {
  using Out = std::optional<ClipboardImagePayload>;
  auto png = x11_clipboard::read_png();
  if (!png) {
    if (png.error() == x11_clipboard::kContentNotAvailable) return Out();
    return std::move(png).failure();
  }
  return payload_from_png(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
}

Result<RgbaImage> decode_payload(const std::string& format, const std::string& data) {
  if ((format != "png" && format != "jpeg") || data.size() > kMaxPayloadChars) return fail(kInvalidPayload);
  VELTO_TRY_ASSIGN(std::vector<std::uint8_t> bytes, base64_decode_detailed(data));
  if (bytes.size() > kMaxPayloadBytes) return fail(kPayloadTooLarge);
  return decode_image(format == "png" ? Format::png : Format::jpeg, bytes, within_limits);
}

Result<std::string> write_clipboard_image(const std::string& format, const std::string& data) {
  VELTO_TRY_ASSIGN(RgbaImage image, decode_payload(format, data));
  std::string fp = image_fingerprint(image.width, image.height, image.pixels);
  // Echo check: an image that is already on the clipboard, or whose travelled copy
  // this payload is, is not written back over itself.
  VELTO_TRY_ASSIGN(std::optional<RgbaImage> current, request_gtk_image());
  if (current) {
    if (image_fingerprint(current->width, current->height, current->pixels) == fp) return fp;
    VELTO_TRY_ASSIGN(auto payload, encode_clipboard_image(*current));
    if (payload && is_wire_copy(fp, *payload)) return fp;
  }
  VELTO_TRY(set_gtk_image(image.width, image.height, std::move(image.pixels)));
  return fp;
}

void register_clipboard_image_commands(commands::Router& router) {
  Runtime& runtime = router.runtime();
  router.add_async("get_clipboard_image",
                   [&runtime](Invocation inv) { return get_clipboard_image(runtime, std::move(inv)); });
  router.add_async("set_clipboard_image",
                   [&runtime](Invocation inv) { return set_clipboard_image(runtime, std::move(inv)); });
}

}  // namespace velto::clipboard_image
