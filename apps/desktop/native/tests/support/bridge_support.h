#pragma once
// Ends every "/input" bridge and lets go of them while their runtime still runs, so no
// endpoint outlives the io_context its sockets belong to.

#include "host_input_bridge/input_bridge.h"

namespace velto::host_input_bridge {

void wait_for_bridges_to_end(HostInputBridgeState& bridges);

}  // namespace velto::host_input_bridge
