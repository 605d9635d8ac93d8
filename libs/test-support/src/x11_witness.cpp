#include "velto/test-support/x11_witness.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace velto::testing {

using Clock = std::chrono::steady_clock;

struct X11Witness::Impl {
  Display* display = nullptr;
  Display* marker = nullptr;  // used by the caller's thread only
  int marks = 0;
  Window window = 0;
  int wake_fd = -1;
  std::thread reader;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WitnessEvent> events;

  ~Impl() {
    if (reader.joinable()) {
      std::uint64_t one = 1;
      (void)!write(wake_fd, &one, sizeof one);
      reader.join();
    }
    if (wake_fd >= 0) close(wake_fd);
    if (display) XCloseDisplay(display);
    if (marker) XCloseDisplay(marker);
  }

  // The key's row is asked afresh at the press: text entry binds a spare key code to
  // each character it types for the length of one keystroke, so a mapping read at the
  // mapping change may already be gone.
  std::uint32_t keysym_of(unsigned keycode, unsigned state) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &per);
    if (!syms) return 0;
    KeySym plain = per > 0 ? syms[0] : NoSymbol;
    KeySym shifted = per > 1 ? syms[1] : NoSymbol;
    XFree(syms);
    if (shifted == NoSymbol) {
      KeySym lower = 0, upper = 0;
      XConvertCase(plain, &lower, &upper);
      shifted = upper;
    }
    return static_cast<std::uint32_t>((state & ShiftMask) ? shifted : plain);
  }

  void record(const XEvent& e) {
    WitnessEvent w;
    w.seen = Clock::now();
    switch (e.type) {
      case MotionNotify:
        w.kind = WitnessEvent::Kind::motion;
        w.root_x = e.xmotion.x_root;
        w.root_y = e.xmotion.y_root;
        break;
      case ButtonPress:
      case ButtonRelease:
        w.kind = e.type == ButtonPress ? WitnessEvent::Kind::button_press : WitnessEvent::Kind::button_release;
        w.root_x = e.xbutton.x_root;
        w.root_y = e.xbutton.y_root;
        w.detail = e.xbutton.button;
        break;
      case KeyPress:
      case KeyRelease:
        w.kind = e.type == KeyPress ? WitnessEvent::Kind::key_press : WitnessEvent::Kind::key_release;
        w.root_x = e.xkey.x_root;
        w.root_y = e.xkey.y_root;
        w.detail = e.xkey.keycode;
        w.keysym = keysym_of(e.xkey.keycode, e.xkey.state);
        break;
      default:
        return;
    }
    std::lock_guard lock(mutex);
    events.push_back(w);
    changed.notify_all();
  }

  void read_events() {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
          continue;
        }
        record(e);
      }
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }
};

std::unique_ptr<X11Witness> X11Witness::open(const char* display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name);
  if (!impl->display) return nullptr;
  Display* d = impl->display;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                     StructureNotifyMask;
  impl->window = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                               static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(d, impl->window);
  for (;;) {
    XEvent e;
    XWindowEvent(d, impl->window, StructureNotifyMask, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, impl->window, RevertToParent, CurrentTime);
  XSync(d, False);
  impl->marker = XOpenDisplay(display_name);
  if (!impl->marker) return nullptr;
  impl->wake_fd = eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return nullptr;
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->read_events(); });
  return std::unique_ptr<X11Witness>(new X11Witness(std::move(impl)));
}

X11Witness::X11Witness(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Witness::~X11Witness() = default;

std::vector<WitnessEvent> X11Witness::take(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, limit, [&] { return impl_->events.size() >= count; });
  return std::exchange(impl_->events, {});
}

std::vector<WitnessEvent> X11Witness::until_mark(bool& arrived, std::chrono::milliseconds limit) {
  const int x = 3 + (impl_->marks++ % 2);
  const int y = 2;
  XTestFakeMotionEvent(impl_->marker, DefaultScreen(impl_->marker), x, y, CurrentTime);
  XSync(impl_->marker, False);
  auto is_mark = [&](const WitnessEvent& e) {
    return e.kind == WitnessEvent::Kind::motion && e.root_x == x && e.root_y == y;
  };
  std::unique_lock lock(impl_->mutex);
  arrived = impl_->changed.wait_for(
      lock, limit, [&] { return std::any_of(impl_->events.begin(), impl_->events.end(), is_mark); });
  std::vector<WitnessEvent> before;
  auto& all = impl_->events;
  auto mark = std::find_if(all.begin(), all.end(), is_mark);
  before.assign(all.begin(), mark);
  all.erase(all.begin(), mark == all.end() ? mark : mark + 1);
  return before;
}

bool X11Witness::give_keys(std::u32string_view characters) {
  Display* d = impl_->marker;
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!syms) return false;
  std::vector<int> spare;
  for (int code = max; code >= min; --code) {
    const KeySym* row = syms + static_cast<std::size_t>(code - min) * static_cast<std::size_t>(per);
    if (std::all_of(row, row + per, [](KeySym k) { return k == NoSymbol; })) spare.push_back(code);
  }
  XFree(syms);
  if (spare.size() < characters.size()) return false;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const char32_t c = characters[i];
    KeySym sym = c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000u | c);
    XChangeKeyboardMapping(d, spare[i], 1, &sym, 1);
  }
  XSync(d, False);
  return true;
}

void X11Witness::set_role(std::string_view role) {
  Display* d = impl_->marker;
  const Atom name = XInternAtom(d, "WM_WINDOW_ROLE", False);
  XChangeProperty(d, impl_->window, name, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(role.data()), static_cast<int>(role.size()));
  XSync(d, False);
}

unsigned long X11Witness::window_id() const { return impl_->window; }

std::string X11Witness::typed_text(const std::vector<WitnessEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.kind != WitnessEvent::Kind::key_press) continue;
    char buf[8] = {};
    int n = xkb_keysym_to_utf8(e.keysym, buf, sizeof buf);
    if (n > 1) out.append(buf, static_cast<std::size_t>(n - 1));
  }
  return out;
}

}  // namespace velto::testing
