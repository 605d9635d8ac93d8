// test-env: display bus
// The built executable as a user starts it: the startup window plays (or the fallback
// ends it), then window "main" appears with the real front end, which is photographed
// to build/screenshots/main.png; closing it ends the process with status 0. With
// "--minimized" window "main" starts iconified and no startup window is made.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTitle = std::string("Velto Uzaktan Destek ") + VELTO_VERSION;

struct Found {
  Window window;
  int width, height;
  bool viewable;
};

// Every window with that title, mapped or not.
void find_titled(Display* dpy, Window w, const std::string& title, std::vector<Found>& out) {
  char* name = nullptr;
  XWindowAttributes attrs{};
  if (XFetchName(dpy, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match && XGetWindowAttributes(dpy, w, &attrs))
      out.push_back({w, attrs.width, attrs.height, attrs.map_state == IsViewable});
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) find_titled(dpy, children[i], title, out);
  if (children) XFree(children);
}

std::vector<Found> titled(Display* dpy) {
  std::vector<Found> out;
  find_titled(dpy, DefaultRootWindow(dpy), kTitle, out);
  return out;
}

std::optional<Found> viewable_of_size(Display* dpy, int w, int h) {
  for (const auto& f : titled(dpy))
    if (f.viewable && f.width == w && f.height == h) return f;
  return std::nullopt;
}

// Polls until `probe` gives a value or a generous bound passes; `each` sees every round.
template <class T>
std::optional<T> poll(std::function<std::optional<T>()> probe, std::function<void()> each = {}) {
  for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
    if (each) each();
    if (auto v = probe()) return v;
    std::this_thread::sleep_for(40ms);
  }
  return std::nullopt;
}

class RunningApp {
 public:
  explicit RunningApp(std::vector<std::string> extra) {
    const std::string exe = std::string(VELTO_BINARY_DIR) + "/apps/desktop/native/velto";
    char tmpl[] = "/tmp/velto-app-XXXXXX";
    data_ = mkdtemp(tmpl);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_DATA_HOME", data_.c_str(), 1);
      setenv("HOME", data_.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : extra) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~RunningApp() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(data_);
  }
  pid_t pid() const { return pid_; }
  bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The exit status, or nothing when the process did not end within the bound.
  std::optional<int> wait_exit() {
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  std::string data_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

Shot screenshot(Display* dpy, Window w, int width, int height) {
  Shot s;
  XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!img) return s;
  s.width = width;
  s.height = height;
  s.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      s.rgb.push_back(static_cast<unsigned char>((p & img->red_mask) >> __builtin_ctzl(img->red_mask)));
      s.rgb.push_back(static_cast<unsigned char>((p & img->green_mask) >> __builtin_ctzl(img->green_mask)));
      s.rgb.push_back(static_cast<unsigned char>((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask)));
    }
  }
  XDestroyImage(img);
  return s;
}

std::size_t distinct_colours(const Shot& s) {
  std::set<unsigned> seen;
  for (std::size_t i = 0; i + 2 < s.rgb.size(); i += 3)
    seen.insert((unsigned(s.rgb[i]) << 16) | (unsigned(s.rgb[i + 1]) << 8) | s.rgb[i + 2]);
  return seen.size();
}

// Pixels of a clear colour (not grey): the product mark in the header has them, a
// blank page or a plain-text error answer has none.
std::size_t coloured_pixels(const Shot& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < s.rgb.size(); i += 3) {
    int hi = std::max({s.rgb[i], s.rgb[i + 1], s.rgb[i + 2]});
    int lo = std::min({s.rgb[i], s.rgb[i + 1], s.rgb[i + 2]});
    if (hi - lo > 96) ++n;
  }
  return n;
}

bool save_png(const Shot& s, const fs::path& path) {
  fs::create_directories(path.parent_path());
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(s.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, s.width, s.height, s.width * 3,
                                           nullptr, nullptr);
  if (!pb) return false;
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

void close_like_a_window_manager(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

// Windows come and go while the tree is walked; a window gone in between is no error.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display() {
  XSetErrorHandler(ignore_x_errors);
  return XOpenDisplay(nullptr);
}

TEST(Application, PlaysTheStartupWindowThenShowsTheFrontEndUntilClosed) {
  Display* dpy = open_display();
  ASSERT_NE(dpy, nullptr);
  RunningApp app({});
  bool startup_seen = false;
  auto main = poll<Found>([&] { return viewable_of_size(dpy, 1000, 700); },
                          [&] { startup_seen = startup_seen || viewable_of_size(dpy, 200, 200).has_value(); });
  ASSERT_TRUE(main) << "no viewable 1000x700 window titled " << kTitle;
  // On a loaded machine the page may not report "ready" before the 4 s fallback, which
  // then reveals "main" without the startup window ever showing: both are right.
  std::printf("startup window seen before window \"main\": %s\n", startup_seen ? "yes" : "no (fallback)");

  // The page has rendered once the window shows more than a flat colour and a few
  // anti-aliased glyphs, the coloured product mark among them; a blank page, or the
  // shell's plain "not found" answer, does not.
  Shot shot;
  auto rendered = poll<bool>([&]() -> std::optional<bool> {
    shot = screenshot(dpy, main->window, main->width, main->height);
    if (distinct_colours(shot) >= 64 && coloured_pixels(shot) >= 200) return true;
    return std::nullopt;
  });
  const fs::path png = fs::path(VELTO_BINARY_DIR) / "screenshots" / "main.png";
  EXPECT_TRUE(save_png(shot, png)) << png;
  EXPECT_TRUE(rendered) << "window \"main\" stayed blank; see " << png << " (" << distinct_colours(shot) << " colours, "
                        << coloured_pixels(shot) << " coloured pixels)";
  std::printf("screenshot of window \"main\": %s\n", png.c_str());

  // The animation's end, or at the latest the fallback armed at "ready", closes the
  // startup window; "main" stays.
  auto alone = poll<bool>([&]() -> std::optional<bool> {
    if (titled(dpy).size() == 1) return true;
    return std::nullopt;
  });
  EXPECT_TRUE(alone) << "the startup window is still there";
  EXPECT_TRUE(app.running()) << "the application ended by itself";
  EXPECT_TRUE(viewable_of_size(dpy, 1000, 700));

  close_like_a_window_manager(dpy, main->window);
  auto status = app.wait_exit();
  ASSERT_TRUE(status) << "the application did not exit after its window was closed";
  EXPECT_EQ(*status, 0);
  XCloseDisplay(dpy);
}

bool starts_iconic(Display* dpy, Window w) {
  XWMHints* hints = XGetWMHints(dpy, w);
  if (!hints) return false;
  bool iconic = (hints->flags & StateHint) && hints->initial_state == IconicState;
  XFree(hints);
  return iconic;
}

TEST(Application, MinimizedStartsIconifiedWithoutTheStartupWindow) {
  Display* dpy = open_display();
  ASSERT_NE(dpy, nullptr);
  RunningApp app({"--minimized"});
  bool startup_seen = false;
  auto watch = [&] {
    for (const auto& f : titled(dpy)) startup_seen = startup_seen || (f.width == 200 && f.height == 200);
  };
  // Without a window manager an iconic window is still mapped; what says "minimized"
  // to any window manager is the initial state it asks for.
  auto main = poll<Found>(
      [&]() -> std::optional<Found> {
        for (const auto& f : titled(dpy))
          if (f.width == 1000 && f.height == 700 && f.viewable) return f;
        return std::nullopt;
      },
      watch);
  ASSERT_TRUE(main) << "window \"main\" was never mapped";
  EXPECT_TRUE(starts_iconic(dpy, main->window)) << "window \"main\" was shown without being minimized";
  // Past the point where a startup page would have reported and the fallback fired.
  for (auto end = std::chrono::steady_clock::now() + 6s; std::chrono::steady_clock::now() < end;) {
    watch();
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_FALSE(startup_seen) << "a startup window was created";
  EXPECT_TRUE(app.running());
  close_like_a_window_manager(dpy, main->window);
  auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  XCloseDisplay(dpy);
}

}  // namespace
