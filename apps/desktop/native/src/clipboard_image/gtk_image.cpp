#include "clipboard_image/gtk_image.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "velto/common/oneshot.h"

namespace velto::clipboard_image {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> gtk_read_busy{false};
std::atomic<bool> gtk_write_busy{false};
std::atomic<long long> g_wait_ms{2000};

std::chrono::milliseconds main_thread_wait() { return std::chrono::milliseconds(g_wait_ms.load()); }

// Main-thread state: the display opened for images and its CLIPBOARD object.
GdkDisplay* g_display = nullptr;
GtkClipboard* g_clipboard = nullptr;

bool on_gtk_main_thread() {
  return gdk_display_get_default() != nullptr && g_main_context_is_owner(g_main_context_default());
}

// What the main thread sends back for a read: the PNG bytes, or none.
using PngAnswer = Result<std::optional<std::string>>;

struct ReadRequest {
  OneshotSender<PngAnswer> answer;
  std::shared_ptr<std::atomic<bool>> waiting;
  Clock::time_point deadline;

  bool wanted() const { return waiting->load() && Clock::now() <= deadline; }
  ~ReadRequest() { gtk_read_busy.store(false, std::memory_order_release); }
};

struct WriteRequest {
  OneshotSender<Status> answer;
  std::shared_ptr<std::atomic<bool>> waiting;
  Clock::time_point deadline;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  bool wanted() const { return waiting->load() && Clock::now() <= deadline; }
  ~WriteRequest() { gtk_write_busy.store(false, std::memory_order_release); }
};

// GTK's answer to the "image/png" request; ends the read whatever it holds.
void receive_gtk_image(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<ReadRequest> request(static_cast<ReadRequest*>(user));
  if (!request->wanted()) return;  // the waiter gave up: the answer is dropped
  const gint length = data ? gtk_selection_data_get_length(data) : -1;
  if (length < 0) {
    (void)request->answer.send(std::optional<std::string>());
    return;
  }
  const guchar* bytes = gtk_selection_data_get_data(data);
  (void)request->answer.send(std::optional<std::string>(std::string(reinterpret_cast<const char*>(bytes),
                                                                    static_cast<std::size_t>(length))));
}

gboolean request_clipboard_image_on_main(gpointer user) {
  std::unique_ptr<ReadRequest> request(static_cast<ReadRequest*>(user));
  if (!request->wanted()) return G_SOURCE_REMOVE;
  if (!on_gtk_main_thread()) {
    (void)request->answer.send(fail(kClipboardUnavailable));
    return G_SOURCE_REMOVE;
  }
  auto clipboard = gtk_clipboard();
  if (!clipboard) {
    (void)request->answer.send(std::move(clipboard).failure());
    return G_SOURCE_REMOVE;
  }
  // The busy flag stays set until GTK has called back.
  gtk_clipboard_request_contents(*clipboard, gdk_atom_intern_static_string("image/png"), receive_gtk_image,
                                 request.release());
  return G_SOURCE_REMOVE;
}

void free_pixels(gpointer pixels) { delete static_cast<std::vector<std::uint8_t>*>(pixels); }

gboolean set_clipboard_image_on_main(gpointer user) {
  std::unique_ptr<WriteRequest> request(static_cast<WriteRequest*>(user));
  if (!request->wanted()) return G_SOURCE_REMOVE;  // nobody waits for it: nothing is written
  if (!on_gtk_main_thread()) {
    (void)request->answer.send(fail(kClipboardUnavailable));
    return G_SOURCE_REMOVE;
  }
  auto* pixels = new std::vector<std::uint8_t>(std::move(request->pixels));
  GBytes* bytes = g_bytes_new_with_free_func(pixels->data(), pixels->size(), free_pixels, pixels);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(request->width),
                                                static_cast<int>(request->height),
                                                static_cast<int>(request->width * 4));
  auto clipboard = gtk_clipboard();
  if (!clipboard) {
    (void)request->answer.send(std::move(clipboard).failure());
  } else {
    gtk_clipboard_set_image(*clipboard, pixbuf);
    (void)request->answer.send(Status{});
  }
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
  return G_SOURCE_REMOVE;
}

// Clears the waiting flag when the waiter leaves, however it leaves.
struct StopWaiting {
  std::shared_ptr<std::atomic<bool>> waiting;
  ~StopWaiting() { waiting->store(false); }
};

}  // namespace

void set_main_thread_wait(std::chrono::milliseconds wait) { g_wait_ms.store(wait.count()); }

Result<GtkClipboard*> gtk_clipboard() {
  if (g_clipboard) return g_clipboard;
  const char* name = std::getenv("DISPLAY");
  if (!name || !g_utf8_validate(name, -1, nullptr)) return fail(kClipboardUnavailable);
  GdkDisplay* display = gdk_display_open(name);
  if (!display) return fail(kClipboardUnavailable);
  if (std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) {
    gdk_display_close(display);
    return fail(kClipboardUnavailable);
  }
  g_display = display;
  g_clipboard = GTK_CLIPBOARD(g_object_ref(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD)));
  return g_clipboard;
}

Result<std::optional<RgbaImage>> request_gtk_image() {
  bool expected = false;
  if (!gtk_read_busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return fail(kClipboardBusy);
  auto [tx, rx] = make_oneshot<PngAnswer>();
  auto waiting = std::make_shared<std::atomic<bool>>(true);
  StopWaiting stop{waiting};
  const auto wait = main_thread_wait();
  auto* request = new ReadRequest{std::move(tx), waiting, Clock::now() + wait};
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, request_clipboard_image_on_main, request, nullptr);
  auto answer = rx.wait_for(wait);
  if (!answer) return fail(kClipboardUnavailable);
  PngAnswer png = std::move(answer).value();
  if (!png) return std::move(png).failure();
  if (!*png) return std::optional<RgbaImage>();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>((*png)->data()), (*png)->size());
  // The header is checked before any pixel is decoded: any X11 client can offer a PNG.
  auto size = read_dimensions(Format::png, bytes);
  if (!size) return std::optional<RgbaImage>();  // GTK would find no image in it either
  if (size->width == 0 || size->height == 0 || std::uint64_t{size->width} * size->height > kMaxPixels) {
    return fail(kImageTooLarge);
  }
  auto image = decode_image(Format::png, bytes, {});
  if (!image) return std::optional<RgbaImage>();
  return std::optional<RgbaImage>(std::move(*image));
}

Status set_gtk_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (width == 0 || height == 0 || pixels > kMaxPixels || rgba.size() != pixels * 4) return fail(kImageInvalid);
  bool expected = false;
  if (!gtk_write_busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return fail(kClipboardBusy);
  auto [tx, rx] = make_oneshot<Status>();
  auto waiting = std::make_shared<std::atomic<bool>>(true);
  StopWaiting stop{waiting};
  const auto wait = main_thread_wait();
  auto* request = new WriteRequest{std::move(tx), waiting, Clock::now() + wait, width, height, std::move(rgba)};
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, set_clipboard_image_on_main, request, nullptr);
  auto answer = rx.wait_for(wait);
  if (!answer) return fail(kClipboardUnavailable);
  return std::move(answer).value();
}

}  // namespace velto::clipboard_image
