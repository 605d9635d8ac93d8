#include "velto/input/input_adapter.h"
#include "velto/input/x11_injection.h"
#include "velto/platform/displays.h"

namespace velto::input {

// The back end follows the session type at this moment; a Wayland session never falls
// back to X11. The emulated-input back end is not part of this program yet, so a Wayland
// start answers what a failed connection to its server would.
AdapterResult start_input_adapter() {
  if (platform::is_wayland_session()) return fail(map_portal_error("linux_eis_unavailable"));
  return start_x11_adapter();
}

}  // namespace velto::input
