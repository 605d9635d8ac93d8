// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "session_log/log_commands.h"

#include "commands.h"
#include "host_input/session_commands.h"
#include "host_input/state.h"
#include "session_log/diagnostic_batch.h"
#include "session_log/session_event.h"

namespace velto::session_log {
namespace {

using Json = nlohmann::json;
using shell::Invocation;

// Runs on the GTK main thread and may wait there for the log lock; its holders only
// ever rotate and append one short line under it.
void write_session_event_command(Invocation& inv) {
  // The checks run in a fixed order: the argument must be present, then decode as an event, and
  // only then is the window looked at. A bad event is therefore reported as such even when the
  // call comes from another window. The trailing void() lets each rejection and its return share
  // one statement.
  commands::Args args = commands::args_of(inv);
  auto value = args.value("event");
  if (!value) return inv.reject(Json(value.error())), void();
  auto event = read_session_event(*value);
  if (!event) return inv.reject(Json(args.record_error("event", event.error()).error)), void();
  if (auto window = commands::require_main(inv, kMainWindowOnly); !window) {
    return inv.reject(Json(window.error())), void();
  }
  commands::answer(inv, append_session_event(*event));
}

// The invocation is taken by value so that the coroutine frame owns it. Asio starts an awaitable
// lazily, so a reference could outlive its target before the body first runs.
boost::asio::awaitable<void> write_session_diagnostics_command(Invocation inv) {
  // This only resolves the calling window. Whether it is the main one is decided in
  // write_session_diagnostics, after the arguments have been decoded, so a malformed batch is
  // answered with its decoding error first.
  auto window = inv.window();
  if (!window) {
    inv.reject(Json(window.error()));
    co_return;
  }
  commands::Args args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  if (!session_id) {
    inv.reject(Json(session_id.error()));
    co_return;
  }
  auto value = args.value_ref("records");
  if (!value) {
    inv.reject(Json(value.error()));
    co_return;
  }
  auto records = read_diagnostic_batch(**value);
  if (!records) {
    inv.reject(Json(args.record_error("records", records.error()).error));
    co_return;
  }
  commands::answer(inv, write_session_diagnostics(window->label(), *session_id, std::move(records).value(),
                                                  diagnostics_sink()));
}

boost::asio::awaitable<void> drain_session_diagnostics_command(Invocation inv) {
  auto window = inv.window();
  if (!window) {
    inv.reject(Json(window.error()));
    co_return;
  }
  auto state = inv.state<host_input::HostInputState>("state");
  if (!state) {
    inv.reject(Json(state.error()));
    co_return;
  }
  auto session_id = commands::args_of(inv).text("sessionId");
  if (!session_id) {
    inv.reject(Json(session_id.error()));
    co_return;
  }
  // The label, state and take function are handed over as arguments; this lambda is what ties the
  // drain to the process's own ring.
  auto drained = drain_session_diagnostics(window->label(), **state, *session_id,
                                           [](std::string_view id) { return take_session_diagnostics(id); });
  if (!drained) {
    inv.reject(Json(drained.error()));
    co_return;
  }
  // The answer is already finished JSON text, so it is passed on as it stands instead of being
  // parsed into a Json value and written out again.
  inv.responder().resolve_text(std::move(drained).value());
}

}  // namespace

void register_session_log_commands(commands::Router& router) {
  router.add_sync("write_session_event", write_session_event_command);
  router.add_async("write_session_diagnostics", write_session_diagnostics_command);
  router.add_async("drain_session_diagnostics", drain_session_diagnostics_command);
}

Status write_session_diagnostics(std::string_view window_label, const std::string& session_id,
                                 std::vector<DiagnosticRecord> records, DiagnosticsSink& sink) {
  if (window_label != "main") return fail(std::string(kMainWindowOnly));
  // The whole batch is checked before the first record is sent, so a refused batch leaves none of
  // its records with the writer.
  VELTO_TRY(check_diagnostic_batch(session_id, records));
  // Straight to the writer: the ring holds only what the native input path observed.
  for (auto& record : records) sink.send_to_writer(session_id, std::move(record));
  return {};
}

// Two records A and B with 3 lost give {"records":[A,B],"dropped":3}, and an empty take with no
// loss gives {"records":[],"dropped":0}. The serializer appends to the same string, so the
// separating comma must be in place before each record but the first.
std::string drain_answer_text(const TakenDiagnostics& taken) {
  std::string text = R"({"records":[)";
  for (std::size_t i = 0; i < taken.records.size(); ++i) {
    if (i > 0) text.push_back(',');
    serialize_diagnostic_record(taken.records[i], text);
  }
  text += R"(],"dropped":)";
  text += std::to_string(taken.dropped_or_lost);
  text.push_back('}');
  return text;
}

Result<std::string> drain_session_diagnostics(std::string_view window_label, host_input::HostInputState& state,
                                              const std::string& session_id, const DiagnosticTake& take) {
  if (window_label != "main") return fail(std::string(kMainWindowOnly));
  // This has to come before the take. Taking removes the records from the ring, so a request that
  // fails the session check must not get that far.
  VELTO_TRY(host_input::check_host_input_session(state, session_id));
  TakenDiagnostics taken = take(session_id);
  // A session that ended while the ring was read loses what was taken for it: the
  // records are not handed to a page that no longer serves it, nor put back.
  VELTO_TRY(host_input::check_host_input_session(state, session_id));
  return drain_answer_text(taken);
}

}  // namespace velto::session_log
