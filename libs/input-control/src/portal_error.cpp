#include <string_view>

#include "velto/input/input_adapter.h"

namespace velto::input {

std::string map_portal_error(std::string code) {
  if (code == "linux_portal_closed" || code == "linux_portal_denied" ||
      code == "linux_portal_input_denied" || code == "linux_portal_permission_required") {
    return "input_wayland_permission_required";
  }
  if (code == "linux_portal_cancelled") return "input_wayland_cancelled";
  if (code.size() >= 6 && std::string_view(code).substr(0, 6) == "linux_") return "input_wayland_unavailable";
  return code;
}

}  // namespace velto::input
