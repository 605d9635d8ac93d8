#pragma once
// The monitors of an X11 display as RandR lists them, kept apart from the rest of the
// shell because Xlib's macros (Status, None, Bool) would rewrite its types.

#include <string>
#include <vector>

typedef struct _GdkDisplay GdkDisplay;

namespace velto::shell::detail {

struct X11Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct X11Monitor {
  std::string name;
  X11Rect geometry;
  X11Rect work_area;
  bool primary = false;
};

// The RandR monitors of the display's default screen in device pixels, each with its
// share of the current desktop's work area (_NET_WORKAREA); empty when the display is
// not an X11 one or RandR lists no monitor. GDK skips monitors that have no output of
// their own (those made with `xrandr --setmonitor ... none`); RandR does not. Main
// thread only: it talks on GDK's connection.
std::vector<X11Monitor> x11_monitors(GdkDisplay* display);

}  // namespace velto::shell::detail
