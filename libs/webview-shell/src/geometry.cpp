// Where a window is and which monitors it sees, in physical pixels.

#include <climits>
#include <cstring>

#include "core.h"
#include "x11_monitors.h"

namespace velto::shell {

Json MonitorInfo::to_json() const {
  return Json{{"name", name},
              {"x", geometry.x},
              {"y", geometry.y},
              {"width", geometry.width},
              {"height", geometry.height},
              {"scaleFactor", scale_factor},
              {"workArea", {{"x", work_area.x}, {"y", work_area.y}, {"width", work_area.width}, {"height", work_area.height}}}};
}

namespace detail {

namespace {

PhysicalRect scaled(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

MonitorInfo info_of(GdkMonitor* m) {
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(m);
  info.name = model ? model : "";
  info.scale_factor = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  info.geometry = scaled(g, info.scale_factor);
  info.work_area = scaled(w, info.scale_factor);
  return info;
}

// The monitors as the display lists them: RandR's own list on X11, GDK's elsewhere.
std::vector<std::pair<MonitorInfo, bool>> monitors_of(GtkWidget* window) {
  std::vector<std::pair<MonitorInfo, bool>> out;
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!display) return out;
  int scale = gtk_widget_get_scale_factor(window);
  for (X11Monitor& m : x11_monitors(display)) {
    MonitorInfo info;
    info.name = std::move(m.name);
    info.geometry = {m.geometry.x, m.geometry.y, m.geometry.width, m.geometry.height};
    info.work_area = {m.work_area.x, m.work_area.y, m.work_area.width, m.work_area.height};
    info.scale_factor = scale;  // X11 scales every monitor alike
    out.emplace_back(std::move(info), m.primary);
  }
  if (!out.empty()) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.emplace_back(info_of(m), m == primary);
  return out;
}

long long overlap(const PhysicalRect& a, const PhysicalRect& b) {
  long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

long long distance2(const PhysicalRect& r, long long x, long long y) {
  long long dx = x < r.x ? r.x - x : (x >= r.x + r.width ? x - (r.x + r.width - 1) : 0);
  long long dy = y < r.y ? r.y - y : (y >= r.y + r.height ? y - (r.y + r.height - 1) : 0);
  return dx * dx + dy * dy;
}

// The frame rectangle in logical pixels: GDK reads the manager's _NET_FRAME_EXTENTS, or
// the window itself for one without a frame.
GdkRectangle frame_of(GtkWidget* window) {
  GdkRectangle r{0, 0, 0, 0};
  GdkWindow* g = gtk_widget_get_window(window);
  if (g) gdk_window_get_frame_extents(g, &r);
  return r;
}

}  // namespace

bool is_wayland(GdkDisplay* display) {
  return display && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
}

Result<PhysicalPosition> outer_position_of(GtkWidget* window) {
  if (is_wayland(gtk_widget_get_display(window))) return fail("window_position_unavailable");
  int scale = gtk_widget_get_scale_factor(window);
  if (!gtk_widget_get_realized(window)) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    return PhysicalPosition{x * scale, y * scale};
  }
  GdkRectangle r = frame_of(window);
  return PhysicalPosition{r.x * scale, r.y * scale};
}

Result<PhysicalSize> outer_size_of(GtkWidget* window) {
  int scale = gtk_widget_get_scale_factor(window);
  if (!gtk_widget_get_realized(window)) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return PhysicalSize{w * scale, h * scale};
  }
  GdkRectangle r = frame_of(window);
  return PhysicalSize{r.width * scale, r.height * scale};
}

Result<PhysicalSize> inner_size_of(GtkWidget* window) {
  int scale = gtk_widget_get_scale_factor(window);
  GdkWindow* g = gtk_widget_get_window(window);
  if (!g) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return PhysicalSize{w * scale, h * scale};
  }
  return PhysicalSize{gdk_window_get_width(g) * scale, gdk_window_get_height(g) * scale};
}

std::pair<int, int> frame_offset_of(GtkWidget* window) {
  GdkWindow* g = gtk_widget_get_window(window);
  if (!g) return {0, 0};
  GdkRectangle frame;
  gdk_window_get_frame_extents(g, &frame);
  int x = 0, y = 0;
  gdk_window_get_origin(g, &x, &y);
  return {x - frame.x, y - frame.y};
}

std::optional<MonitorInfo> current_monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* g = gtk_widget_get_window(window);
  if (is_wayland(display)) {
    // Only the compositor knows where the window is; GDK hears which outputs it entered.
    GdkMonitor* m = g ? gdk_display_get_monitor_at_window(display, g) : gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return info_of(m);
  }
  auto monitors = monitors_of(window);
  if (monitors.empty()) return std::nullopt;
  PhysicalRect frame;
  auto pos = outer_position_of(window);
  auto size = outer_size_of(window);
  if (pos && size) frame = {pos->x, pos->y, size->width, size->height};
  const MonitorInfo* best = nullptr;
  long long best_area = 0;
  for (auto& [m, primary] : monitors) {
    long long a = overlap(frame, m.geometry);
    if (a > best_area) best_area = a, best = &m;
  }
  if (!best) {
    // Off every monitor (or where it is cannot be known): the one nearest its centre.
    long long cx = frame.x + frame.width / 2, cy = frame.y + frame.height / 2, best_d = LLONG_MAX;
    for (auto& [m, primary] : monitors) {
      long long d = distance2(m.geometry, cx, cy);
      if (d < best_d) best_d = d, best = &m;
    }
  }
  return *best;
}

std::optional<MonitorInfo> primary_monitor_of(GtkWidget* window) {
  auto monitors = monitors_of(window);
  if (monitors.empty()) return std::nullopt;
  for (auto& [m, primary] : monitors)
    if (primary) return m;
  return monitors.front().first;
}

}  // namespace detail
}  // namespace velto::shell
