#pragma once
// The injection back end of one host input session (X11 or Wayland). An adapter is
// owned by one thread, the input executor or a probe's blocking-pool thread, and every
// call is made there. Failures are text codes, normally beginning "input_"; no call
// ends abnormally on bad coordinates, unknown key codes or overlong text.

#include <functional>
#include <memory>
#include <string>

#include "velto/common/result.h"
#include "velto/input/input_event.h"
#include "velto/platform/displays.h"

namespace velto::input {

class InputAdapter {
 public:
  // Destroying an adapter lets go of everything it still holds, ignoring failures, and
  // closes its connection.
  virtual ~InputAdapter() = default;

  // Wayland errors pass through map_portal_error on the executor's release path.
  virtual bool is_wayland() const = 0;

  // Checks readiness itself before the event (desktop unlocked, bound display
  // unchanged). A Text event is typed as given; the executor hands over one character
  // at a time.
  virtual Status inject_event(const InputEvent& event) = 0;

  // Readiness of the back end for status queries and after a binding.
  virtual Status check_ready() = 0;

  // Lets go of every pressed key and button.
  virtual Status release_all() = 0;

  // Binds injected coordinates to `target` after releasing everything held. The target
  // is consumed in every case.
  virtual Status bind_display(platform::DisplayInfo target) = 0;
};

using AdapterResult = Result<std::unique_ptr<InputAdapter>>;
using AdapterStarter = std::function<AdapterResult()>;

// Decides the back end from the session type at this moment and prepares it; may block.
AdapterResult start_input_adapter();

// Portal and EI codes as input codes: the permission family becomes
// "input_wayland_permission_required", a cancel "input_wayland_cancelled", any other
// "linux_" code "input_wayland_unavailable"; everything else is kept.
std::string map_portal_error(std::string code);

}  // namespace velto::input
