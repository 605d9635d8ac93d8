#pragma once
// The displays of the desktop: which there are, under which ids, where each lies in
// the desktop's coordinate space and which one is primary. Nothing is cached: every
// call asks the desktop afresh, so callers on the async runtime use the blocking pool.
// Callers that already hold an X connection (capture, injection) may ask on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velto/common/result.h"
#include "velto/platform/x11_connection.h"

namespace velto::platform {

struct DisplayInfo {
  std::string id;
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_primary = false;

  bool operator==(const DisplayInfo&) const = default;
};

// The id prefix of the virtual display that spans every real display.
inline constexpr std::string_view kAllDisplaysPrefix = "all-displays:";

bool is_virtual_display(std::string_view id);

// WAYLAND_DISPLAY set (any value), or XDG_SESSION_TYPE exactly "wayland".
bool is_wayland_session();

// A new connection to the server named by DISPLAY, or "linux_wayland_host_unsupported"
// (no attempt is made under Wayland) or "linux_x11_unavailable".
Result<X11Connection> open_x11_connection();

// The RandR monitors of the default screen, or the whole screen when the server has no
// usable monitor list. Never empty; at least one entry is primary.
Result<std::vector<DisplayInfo>> randr_displays();
// The same on a connection the caller holds ("linux_x11_unavailable" once it broke).
Result<std::vector<DisplayInfo>> randr_displays(const X11Connection& connection);

// Real displays in their source's order, then the virtual display when there are 2 to 16.
Result<std::vector<DisplayInfo>> list_displays();
// Under X11 asked on `connection` instead of a connection of its own.
Result<std::vector<DisplayInfo>> list_displays(const X11Connection& connection);

// The virtual display over the real displays of `list`, or none when they are too few,
// too many, repeated, or too large.
std::optional<DisplayInfo> all_displays_entry(const std::vector<DisplayInfo>& list);

// "primary" finds the first primary display; any other id must match exactly.
// "display_not_found" only when the listing itself succeeded.
Result<DisplayInfo> find_display(std::string_view id);
Result<DisplayInfo> find_display(const X11Connection& connection, std::string_view id);

// A find_display on a connection the caller holds, in two steps: the question is queued
// when this is made (it leaves with the caller's next flush or wait), and find() waits
// for its answer. Requests the caller sends in between are answered after it, so one
// wait can cover them all and the answer describes the desktop as it was before them.
// An answer never read is thrown away. The connection must outlive this.
class PendingDisplayLookup {
 public:
  explicit PendingDisplayLookup(const X11Connection& connection);
  ~PendingDisplayLookup();
  PendingDisplayLookup(const PendingDisplayLookup&) = delete;
  PendingDisplayLookup& operator=(const PendingDisplayLookup&) = delete;

  // What find_display(connection, id) would have answered; once only.
  Result<DisplayInfo> find(std::string_view id);

 private:
  const X11Connection* connection_;
  bool wayland_ = false;
  bool usable_ = false;      // the connection could be asked at all
  bool asked_ = false;       // a monitor question is out and unread
  unsigned int sequence_ = 0;
};

// Same id, position and size; the name and the primary flag do not count.
bool same_display(const DisplayInfo& a, const DisplayInfo& b);

struct LocatedPoint {
  DisplayInfo display;
  float x = 0;  // 0..1 across the display found
  float y = 0;
};

// Maps a point given in 0..1 on the virtual display to the real display of `list` that
// holds it; none when the point is out of range or falls where no display lies.
std::optional<LocatedPoint> locate_point(const DisplayInfo& virtual_display,
                                         const std::vector<DisplayInfo>& list, float px, float py);

// The front end's view of the list: {"id","left","top","width","height","is_primary","name"}.
nlohmann::ordered_json host_displays_json(const std::vector<DisplayInfo>& list);

// Body of the command get_host_displays; the command runs it on the blocking pool and
// answers kDisplayInventoryUnavailable when that task ends without a result.
Result<nlohmann::ordered_json> get_host_displays(std::string_view window_label);
inline constexpr const char* kDisplayInventoryUnavailable = "display_inventory_unavailable";

}  // namespace velto::platform
