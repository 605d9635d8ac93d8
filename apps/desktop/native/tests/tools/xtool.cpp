// velto_xtool: what the shell tests need of an X display when no driver can attach to the
// program (the release executable refuses automation).
//
//   velto_xtool shot <png> [<label> [<rrggbb>]]
//   velto_xtool close <label>
//
// Writes a PNG of the window whose WM_WINDOW_ROLE is <label> (the shell sets a window's
// role to its label; its title follows the page's language), or of the whole screen
// without a label, and prints "<width>x<height> <hash> <coloured>": a hash of the
// pixels (a test sees the picture change) and the number of clearly coloured pixels
// (not grey: a page that painted its header has them, a blank window none); with a
// colour, also the number of pixels of exactly that colour (a status light that lit). The window is found among the window manager's client list and the
// root's own children, as the tests' key input finds it. Exit status 0 on success, 1
// when the window is not there or not viewable, 2 on a usage or display error.
//
// "close" asks the window whose WM_WINDOW_ROLE is <label> to close as a window manager
// does: a WM_DELETE_WINDOW client message. The program decides what happens next; exit
// status 0 when the message was sent, 1 when the window is not there.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

std::optional<std::string> text_property(Display* dpy, Window w, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (data && format == 8) out = std::string(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

std::vector<Window> candidates(Display* dpy, Window root) {
  std::vector<Window> out;
  std::set<Window> seen;
  auto add = [&](Window w) {
    if (w != root && seen.insert(w).second) out.push_back(w);
  };
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", True);
  if (list != None &&
      XGetWindowProperty(dpy, root, list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) add(static_cast<Window>(ids[i]));
  }
  if (data) XFree(data);
  Window parent = 0, top = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, root, &top, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) add(children[i]);
    if (children) XFree(children);
  }
  return out;
}

std::optional<Window> by_role(Display* dpy, Window root, const std::string& role) {
  Atom name = XInternAtom(dpy, "WM_WINDOW_ROLE", True);
  if (name == None) return std::nullopt;
  for (Window w : candidates(dpy, root)) {
    if (text_property(dpy, w, name) == role) return w;
  }
  return std::nullopt;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Saved {
  bool ok = false;
  std::uint64_t hash = 1469598103934665603ull;
  std::size_t coloured = 0;
  std::size_t matching = 0;
};

Saved save(XImage* img, int width, int height, const char* path, long colour) {
  Saved out;
  std::vector<unsigned char> rgb;
  rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  const int rs = __builtin_ctzl(img->red_mask), gs = __builtin_ctzl(img->green_mask), bs = __builtin_ctzl(img->blue_mask);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      rgb.push_back(static_cast<unsigned char>((p & img->red_mask) >> rs));
      rgb.push_back(static_cast<unsigned char>((p & img->green_mask) >> gs));
      rgb.push_back(static_cast<unsigned char>((p & img->blue_mask) >> bs));
    }
  }
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    for (std::size_t k = 0; k < 3; ++k) out.hash = (out.hash ^ rgb[i + k]) * 1099511628211ull;
    const int hi = std::max({rgb[i], rgb[i + 1], rgb[i + 2]});
    const int lo = std::min({rgb[i], rgb[i + 1], rgb[i + 2]});
    if (hi - lo > 96) ++out.coloured;
    if (colour >= 0 && ((long(rgb[i]) << 16) | (long(rgb[i + 1]) << 8) | long(rgb[i + 2])) == colour) ++out.matching;
  }
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
  if (!pb) return out;
  GError* error = nullptr;
  out.ok = gdk_pixbuf_save(pb, path, "png", &error, nullptr);
  if (error) {
    std::fprintf(stderr, "velto_xtool: %s\n", error->message);
    g_error_free(error);
  }
  g_object_unref(pb);
  return out;
}

int shot(const char* path, const char* role, long colour) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "velto_xtool: cannot open the display\n");
    return 2;
  }
  // A window can go away between the lookup and the picture: that is "not there".
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(dpy);
  Window target = root;
  if (role) {
    auto found = by_role(dpy, root, role);
    if (!found) {
      std::fprintf(stderr, "velto_xtool: no window with the role \"%s\"\n", role);
      XCloseDisplay(dpy);
      return 1;
    }
    target = *found;
  }
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, target, &attrs) || attrs.map_state != IsViewable || attrs.width <= 0 || attrs.height <= 0) {
    std::fprintf(stderr, "velto_xtool: the window is not viewable\n");
    XCloseDisplay(dpy);
    return 1;
  }
  XImage* img = XGetImage(dpy, target, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                          AllPlanes, ZPixmap);
  if (!img) {
    std::fprintf(stderr, "velto_xtool: the window's picture could not be read\n");
    XCloseDisplay(dpy);
    return 1;
  }
  const Saved saved = save(img, attrs.width, attrs.height, path, colour);
  XDestroyImage(img);
  XCloseDisplay(dpy);
  if (!saved.ok) return 2;
  std::printf("%dx%d %016llx %zu", attrs.width, attrs.height, static_cast<unsigned long long>(saved.hash), saved.coloured);
  if (colour >= 0) std::printf(" %zu", saved.matching);
  std::printf("\n");
  return 0;
}

int close_window(const char* role) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "velto_xtool: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  auto found = by_role(dpy, DefaultRootWindow(dpy), role);
  if (!found) {
    std::fprintf(stderr, "velto_xtool: no window with the role \"%s\"\n", role);
    XCloseDisplay(dpy);
    return 1;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *found;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, *found, False, NoEventMask, &ev);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && argc <= 5 && std::strcmp(argv[1], "shot") == 0) {
    long colour = -1;
    if (argc == 5) {
      char* end = nullptr;
      colour = std::strtol(argv[4], &end, 16);
      if (std::strlen(argv[4]) != 6 || !end || *end != '\0') colour = -2;
    }
    if (colour != -2) return shot(argv[2], argc >= 4 ? argv[3] : nullptr, colour);
  }
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return close_window(argv[2]);
  std::fprintf(stderr, "usage: velto_xtool shot <png> [<label> [<rrggbb>]] | close <label>\n");
  return 2;
}
