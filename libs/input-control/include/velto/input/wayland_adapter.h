#pragma once
// The Wayland back end of InputAdapter: injection through the portal session's EIS
// connection.

#include "velto/input/input_adapter.h"

namespace velto::input {

// A Wayland adapter on the current portal session's EIS connection (connect_eis).
AdapterResult start_wayland_adapter();

}  // namespace velto::input
