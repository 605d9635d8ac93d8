#include "x11_monitors.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace velto::shell::detail {

namespace {

// The current desktop's work area, when the window manager publishes one.
bool work_area(Display* dpy, ::Window root, X11Rect& out) {
  auto cardinals = [&](const char* name, long want, std::vector<long>& values) {
    Atom prop = XInternAtom(dpy, name, True);
    if (prop == 0) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, prop, 0, want, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success ||
        !data) {
      return false;
    }
    bool ok = type == XA_CARDINAL && format == 32;
    if (ok) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
    return ok;
  };
  std::vector<long> desktop, areas;
  long current = 0;
  if (cardinals("_NET_CURRENT_DESKTOP", 1, desktop) && !desktop.empty()) current = desktop[0];
  if (current < 0 || current > 1024) current = 0;
  if (!cardinals("_NET_WORKAREA", 4 * (current + 1), areas)) return false;
  size_t at = static_cast<size_t>(current) * 4;
  if (areas.size() < at + 4) {
    if (areas.size() < 4) return false;
    at = 0;  // a manager that publishes one area for all desktops
  }
  out = {static_cast<int>(areas[at]), static_cast<int>(areas[at + 1]), static_cast<int>(areas[at + 2]),
         static_cast<int>(areas[at + 3])};
  return out.width > 0 && out.height > 0;
}

X11Rect intersect(const X11Rect& a, const X11Rect& b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::vector<X11Monitor> x11_monitors(GdkDisplay* display) {
  std::vector<X11Monitor> out;
  if (!display || !GDK_IS_X11_DISPLAY(display)) return out;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  ::Window root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor)) return out;
  if (major < 1 || (major == 1 && minor < 5)) return out;
  gdk_x11_display_error_trap_push(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
  X11Rect area;
  bool have_area = work_area(dpy, root, area);
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (m.width <= 0 || m.height <= 0) continue;
    X11Monitor mon;
    if (char* name = m.name ? XGetAtomName(dpy, m.name) : nullptr) {
      mon.name = name;
      XFree(name);
    }
    mon.geometry = {m.x, m.y, m.width, m.height};
    mon.primary = m.primary != 0;
    mon.work_area = mon.geometry;
    if (have_area) {
      X11Rect inside = intersect(mon.geometry, area);
      if (inside.width > 0) mon.work_area = inside;
    }
    out.push_back(std::move(mon));
  }
  if (monitors) XRRFreeMonitors(monitors);
  gdk_x11_display_error_trap_pop_ignored(display);
  return out;
}

}  // namespace velto::shell::detail
