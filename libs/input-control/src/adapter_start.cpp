#include "velto/input/input_adapter.h"

namespace velto::input {

// No injection back end is built into this program yet: every start answers the code
// of an X11 start that found no usable server.
AdapterResult start_input_adapter() { return fail("input_x11_unavailable"); }

}  // namespace velto::input
