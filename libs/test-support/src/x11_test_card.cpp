#include "velto/test-support/x11_test_card.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace velto::testing {

namespace {

constexpr int kTickMs = 16;
constexpr int kBarStep = 8;

}  // namespace

struct X11TestCard::Impl {
  Display* display = nullptr;
  Window window = 0;
  // The card is drawn here and copied to the window in one request, so a reader of
  // the window never sees half a frame.
  Pixmap back = 0;
  GC gc = nullptr;
  int width = 0;
  int height = 0;
  bool animate = false;
  int wake_fd = -1;
  std::thread painter;

  // Every Xlib call on `display` is made under this lock: the painter thread and the
  // caller's `jump` share the connection.
  std::mutex mutex;
  int square_x = 0;
  int square_y = 0;
  int bar_x = 0;

  mutable std::mutex frames_mutex;
  mutable std::condition_variable frames_changed;
  std::uint64_t frames = 0;

  ~Impl() {
    if (painter.joinable()) {
      std::uint64_t one = 1;
      (void)!write(wake_fd, &one, sizeof one);
      painter.join();
    }
    if (wake_fd >= 0) close(wake_fd);
    if (gc) XFreeGC(display, gc);
    if (back) XFreePixmap(display, back);
    if (display) XCloseDisplay(display);
  }

  std::unordered_map<std::uint32_t, unsigned long> pixels;

  // Allocated once per colour: an allocation is a round trip to the server.
  unsigned long pixel(std::uint32_t rgb) {
    if (auto it = pixels.find(rgb); it != pixels.end()) return it->second;
    XColor c{};
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    const unsigned long value =
        XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &c) ? c.pixel : 0;
    pixels.emplace(rgb, value);
    return value;
  }

  void fill(std::uint32_t rgb, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    XSetForeground(display, gc, pixel(rgb));
    XFillRectangle(display, back, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  // The whole card, back to front; called with the lock held.
  void paint() {
    const int half_w = width / 2;
    const int half_h = height / 2;
    fill(TestCardColours::top_left, 0, 0, half_w, half_h);
    fill(TestCardColours::top_right, half_w, 0, width - half_w, half_h);
    fill(TestCardColours::bottom_left, 0, half_h, half_w, height - half_h);
    fill(TestCardColours::bottom_right, half_w, half_h, width - half_w, height - half_h);
    const int left = half_w - checker_size / 2;
    const int top = half_h - checker_size / 2;
    for (int row = 0; row < checker_size / checker_cell; ++row) {
      for (int col = 0; col < checker_size / checker_cell; ++col) {
        const bool dark = (row + col) % 2 == 0;
        fill(dark ? TestCardColours::checker_dark : TestCardColours::checker_light, left + col * checker_cell,
             top + row * checker_cell, checker_cell, checker_cell);
      }
    }
    if (animate) fill(TestCardColours::bar, bar_x, 0, bar_width, bar_height);
    fill(TestCardColours::square, square_x - square_size / 2, square_y - square_size / 2, square_size, square_size);
    XCopyArea(display, back, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
  }

  void run() {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      {
        std::lock_guard lock(mutex);
        bool exposed = false;
        while (XPending(display) > 0) {
          XEvent e;
          XNextEvent(display, &e);
          if (e.type == Expose && e.xexpose.count == 0) exposed = true;
        }
        if (exposed) {
          paint();
          XFlush(display);
        }
      }
      const int ready = poll(fds, 2, animate ? kTickMs : -1);
      if (ready < 0) continue;
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
      if (ready == 0 && animate) {
        {
          std::lock_guard lock(mutex);
          bar_x = (bar_x + kBarStep) % std::max(1, width - bar_width);
          paint();
          XSync(display, False);
        }
        std::lock_guard lock(frames_mutex);
        ++frames;
        frames_changed.notify_all();
      }
    }
  }
};

std::unique_ptr<X11TestCard> X11TestCard::open(unsigned long window, const char* display_name, bool animate) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name);
  if (!impl->display) return nullptr;
  impl->window = window;
  impl->animate = animate;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(impl->display, window, &attrs)) return nullptr;
  impl->width = attrs.width;
  impl->height = attrs.height;
  impl->square_x = attrs.width / 2;
  impl->square_y = attrs.height / 2;
  impl->back = XCreatePixmap(impl->display, window, static_cast<unsigned>(attrs.width),
                             static_cast<unsigned>(attrs.height), static_cast<unsigned>(attrs.depth));
  impl->gc = XCreateGC(impl->display, window, 0, nullptr);
  // Expose is the one event several clients may select on a window.
  XSelectInput(impl->display, window, ExposureMask);
  impl->paint();
  XSync(impl->display, False);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return nullptr;
  Impl* raw = impl.get();
  impl->painter = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11TestCard>(new X11TestCard(std::move(impl)));
}

X11TestCard::X11TestCard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11TestCard::~X11TestCard() = default;

void X11TestCard::jump(int x, int y) {
  std::lock_guard lock(impl_->mutex);
  impl_->square_x = x;
  impl_->square_y = y;
  impl_->paint();
  XSync(impl_->display, False);
}

std::uint64_t X11TestCard::frames_after(std::uint64_t after, int limit_ms) const {
  std::unique_lock lock(impl_->frames_mutex);
  impl_->frames_changed.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return impl_->frames > after; });
  return impl_->frames;
}

}  // namespace velto::testing
