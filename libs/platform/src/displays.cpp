#include "velto/platform/displays.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "velto/platform/portal_access.h"
#include "velto/platform/siphash.h"

namespace velto::platform {
namespace {

constexpr uint32_t kMaxMonitorSide = 8192;
constexpr int64_t kMaxVirtualSide = 16384;
constexpr int64_t kMaxVirtualArea = 33554432;
constexpr size_t kMaxMembers = 16;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

std::string size_name(const char* prefix, uint32_t width, uint32_t height) {
  // U+00D7 MULTIPLICATION SIGN between the sizes.
  return std::string(prefix) + std::to_string(width) + " \xC3\x97 " + std::to_string(height);
}

// The monitor question, sent; none when the server has no RandR.
std::optional<xcb_randr_get_monitors_cookie_t> ask_monitors(const X11Connection& conn) {
  xcb_connection_t* c = conn.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return std::nullopt;
  return xcb_randr_get_monitors(c, conn.root(), 1);
}

std::vector<DisplayInfo> monitors_answer(const X11Connection& conn,
                                         std::optional<xcb_randr_get_monitors_cookie_t> question) {
  std::vector<DisplayInfo> out;
  if (!question) return out;
  xcb_connection_t* c = conn.get();
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(c, *question, &error));
  std::free(error);
  if (!reply) return out;
  const std::string root = std::to_string(conn.root());
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (m->width < 1 || m->width > kMaxMonitorSide || m->height < 1 || m->height > kMaxMonitorSide) continue;
    DisplayInfo d;
    d.id = "x11:" + root + ":" + std::to_string(m->name);
    d.name = size_name("X11 ", m->width, m->height);
    d.x = m->x;
    d.y = m->y;
    d.width = m->width;
    d.height = m->height;
    d.is_primary = m->primary != 0;
    out.push_back(std::move(d));
  }
  return out;
}

// Whether a connection the caller holds can be asked at all.
bool askable(const X11Connection& conn) { return conn.screen() && !conn.broken(); }

// The display list from the monitor answer (the question was sent on a usable connection).
Result<std::vector<DisplayInfo>> randr_answer(const X11Connection& conn,
                                              std::optional<xcb_randr_get_monitors_cookie_t> question) {
  const xcb_screen_t* screen = conn.screen();
  std::vector<DisplayInfo> list = monitors_answer(conn, question);
  // A server lost during the question leaves no monitors either: that is no answer.
  if (conn.broken()) return fail("linux_x11_unavailable");
  if (list.empty()) {
    DisplayInfo d;
    d.id = "x11:" + std::to_string(screen->root) + ":root";
    d.name = size_name("X11 ", screen->width_in_pixels, screen->height_in_pixels);
    d.width = screen->width_in_pixels;
    d.height = screen->height_in_pixels;
    d.is_primary = true;
    list.push_back(std::move(d));
  }
  if (std::none_of(list.begin(), list.end(), [](const DisplayInfo& d) { return d.is_primary; })) {
    list.front().is_primary = true;
  }
  return list;
}

void append_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string hex16(uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[i] = digits[v & 0xF];
  return s;
}

int64_t round_saturating(float v) {
  float r = std::round(v);  // half away from zero
  if (r >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace

bool is_virtual_display(std::string_view id) { return id.starts_with(kAllDisplaysPrefix); }

bool is_wayland_session() {
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && std::string_view(type) == "wayland";
}

Result<X11Connection> open_x11_connection() {
  if (is_wayland_session()) return fail("linux_wayland_host_unsupported");
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (!c) return fail("linux_x11_unavailable");
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fail("linux_x11_unavailable");
  }
  X11Connection conn(c, screen);
  if (!conn.screen()) return fail("linux_x11_unavailable");
  return conn;
}

Result<std::vector<DisplayInfo>> randr_displays() {
  auto conn = open_x11_connection();
  if (!conn) return conn.failure();
  return randr_displays(*conn);
}

Result<std::vector<DisplayInfo>> randr_displays(const X11Connection& conn) {
  if (!askable(conn)) return fail("linux_x11_unavailable");
  return randr_answer(conn, ask_monitors(conn));
}

namespace {

Result<std::vector<DisplayInfo>> with_virtual_display(Result<std::vector<DisplayInfo>> listed) {
  if (!listed) return listed.failure();
  std::vector<DisplayInfo> list = std::move(listed).value();
  std::erase_if(list, [](const DisplayInfo& d) { return is_virtual_display(d.id); });
  if (auto all = all_displays_entry(list)) list.push_back(std::move(*all));
  return list;
}

Result<DisplayInfo> find_in(Result<std::vector<DisplayInfo>> list, std::string_view id) {
  if (!list) return list.failure();
  for (const auto& d : *list) {
    if (id == "primary" ? d.is_primary : d.id == id) return d;
  }
  return fail("display_not_found");
}

}  // namespace

Result<std::vector<DisplayInfo>> list_displays() {
  return with_virtual_display(is_wayland_session() ? portal_access()->stream_displays() : randr_displays());
}

Result<std::vector<DisplayInfo>> list_displays(const X11Connection& conn) {
  return with_virtual_display(is_wayland_session() ? portal_access()->stream_displays() : randr_displays(conn));
}

std::optional<DisplayInfo> all_displays_entry(const std::vector<DisplayInfo>& list) {
  std::vector<const DisplayInfo*> members;
  for (const auto& d : list) {
    if (!is_virtual_display(d.id)) members.push_back(&d);
  }
  if (members.size() < 2 || members.size() > kMaxMembers) return std::nullopt;
  std::sort(members.begin(), members.end(), [](const DisplayInfo* a, const DisplayInfo* b) {
    return std::string_view(a->id) < std::string_view(b->id);
  });
  for (size_t i = 1; i < members.size(); ++i) {
    if (members[i]->id == members[i - 1]->id) return std::nullopt;
  }
  int64_t left = std::numeric_limits<int64_t>::max(), top = left;
  int64_t right = std::numeric_limits<int64_t>::min(), bottom = right;
  for (const DisplayInfo* m : members) {
    if (m->width == 0 || m->width > kMaxMonitorSide || m->height == 0 || m->height > kMaxMonitorSide) {
      return std::nullopt;
    }
    left = std::min<int64_t>(left, m->x);
    top = std::min<int64_t>(top, m->y);
    right = std::max<int64_t>(right, int64_t{m->x} + m->width);
    bottom = std::max<int64_t>(bottom, int64_t{m->y} + m->height);
  }
  const int64_t width = right - left, height = bottom - top;
  if (width > kMaxVirtualSide || height > kMaxVirtualSide || width * height > kMaxVirtualArea ||
      right > std::numeric_limits<int32_t>::max() || bottom > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  std::vector<uint8_t> message;
  for (const DisplayInfo* m : members) {
    message.insert(message.end(), m->id.begin(), m->id.end());
    message.push_back(0xFF);
    append_le32(message, static_cast<uint32_t>(m->x));
    append_le32(message, static_cast<uint32_t>(m->y));
    append_le32(message, m->width);
    append_le32(message, m->height);
  }
  DisplayInfo all;
  all.id = std::string(kAllDisplaysPrefix) + hex16(siphash13(message));
  all.name = "all-displays";
  all.x = static_cast<int32_t>(left);
  all.y = static_cast<int32_t>(top);
  all.width = static_cast<uint32_t>(width);
  all.height = static_cast<uint32_t>(height);
  all.is_primary = false;
  return all;
}

Result<DisplayInfo> find_display(std::string_view id) { return find_in(list_displays(), id); }

Result<DisplayInfo> find_display(const X11Connection& conn, std::string_view id) {
  return find_in(list_displays(conn), id);
}

PendingDisplayLookup::PendingDisplayLookup(const X11Connection& connection)
    : connection_(&connection), wayland_(is_wayland_session()) {
  if (wayland_) return;
  usable_ = askable(connection);
  if (!usable_) return;
  if (auto question = ask_monitors(connection)) {
    asked_ = true;
    sequence_ = question->sequence;
  }
}

PendingDisplayLookup::~PendingDisplayLookup() {
  if (asked_) xcb_discard_reply(connection_->get(), sequence_);
}

Result<DisplayInfo> PendingDisplayLookup::find(std::string_view id) {
  if (wayland_) return find_in(with_virtual_display(portal_access()->stream_displays()), id);
  if (!usable_) return fail("linux_x11_unavailable");
  std::optional<xcb_randr_get_monitors_cookie_t> question;
  if (asked_) question = xcb_randr_get_monitors_cookie_t{sequence_};
  asked_ = false;
  usable_ = false;  // the answer is read once
  return find_in(with_virtual_display(randr_answer(*connection_, question)), id);
}

bool same_display(const DisplayInfo& a, const DisplayInfo& b) {
  return a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::optional<LocatedPoint> locate_point(const DisplayInfo& v, const std::vector<DisplayInfo>& list,
                                         float px, float py) {
  if (!std::isfinite(px) || !std::isfinite(py) || px < 0.0f || px > 1.0f || py < 0.0f || py > 1.0f ||
      v.width == 0 || v.height == 0) {
    return std::nullopt;
  }
  int64_t x = round_saturating(px * static_cast<float>(v.width - 1));
  int64_t y = round_saturating(py * static_cast<float>(v.height - 1));
  x += v.x;
  y += v.y;
  for (const auto& d : list) {
    if (is_virtual_display(d.id)) continue;
    const int64_t dx = x - d.x, dy = y - d.y;
    if (dx >= 0 && dx < int64_t{d.width} && dy >= 0 && dy < int64_t{d.height}) {
      LocatedPoint p;
      p.display = d;
      p.x = static_cast<float>(dx) / static_cast<float>(std::max<uint32_t>(d.width - 1, 1));
      p.y = static_cast<float>(dy) / static_cast<float>(std::max<uint32_t>(d.height - 1, 1));
      return p;
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json host_displays_json(const std::vector<DisplayInfo>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : list) {
    nlohmann::ordered_json o;
    o["id"] = d.id;
    o["left"] = d.x;
    o["top"] = d.y;
    o["width"] = d.width;
    o["height"] = d.height;
    o["is_primary"] = d.is_primary;
    o["name"] = d.name;
    out.push_back(std::move(o));
  }
  return out;
}

Result<nlohmann::ordered_json> get_host_displays(std::string_view window_label) {
  if (window_label != "main") return fail("input_main_window_required");
  auto list = list_displays();
  if (!list) return list.failure();
  return host_displays_json(*list);
}

}  // namespace velto::platform
