#pragma once
// The session log's commands on the router: `write_session_event` (the session event
// log), `write_session_diagnostics` (the front end's diagnostic records, to the log
// file only) and `drain_session_diagnostics` (native records of one live host input
// session, out of the ring). The bodies below take their collaborators as arguments so
// that tests can give them a sink of their own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "session_log/diagnostic_record.h"
#include "session_log/diagnostics_sink.h"
#include "velto/common/result.h"

namespace velto::host_input {
class HostInputState;
}
namespace velto::commands {
class Router;
}

namespace velto::session_log {

void register_session_log_commands(commands::Router& router);

// write_session_diagnostics after its argument decoding: the window, then every check
// of the batch, then each record to the sink's writer in batch order. A writer that
// cannot take a record loses it; the answer is still success.
Status write_session_diagnostics(std::string_view window_label, const std::string& session_id,
                                 std::vector<DiagnosticRecord> records, DiagnosticsSink& sink);

// How the drain takes from the ring: once, never waiting for it.
using DiagnosticTake = std::function<TakenDiagnostics(std::string_view session_id)>;

// drain_session_diagnostics after its argument decoding: the window, the session check,
// the take, the session check again (a failure now discards what was taken). The answer
// is the text {"records":[..],"dropped":n}.
Result<std::string> drain_session_diagnostics(std::string_view window_label, host_input::HostInputState& state,
                                              const std::string& session_id, const DiagnosticTake& take);

// {"records":[..],"dropped":n}, each record as the record writer writes it.
std::string drain_answer_text(const TakenDiagnostics& taken);

}  // namespace velto::session_log
