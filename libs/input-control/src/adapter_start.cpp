#include "velto/input/input_adapter.h"
#include "velto/input/wayland_adapter.h"
#include "velto/input/x11_injection.h"
#include "velto/platform/displays.h"

namespace velto::input {

// The back end follows the session type at this moment; a Wayland session never falls
// back to X11.
AdapterResult start_input_adapter() {
  if (platform::is_wayland_session()) return start_wayland_adapter();
  return start_x11_adapter();
}

}  // namespace velto::input
