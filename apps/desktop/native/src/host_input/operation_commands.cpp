// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input/operation_commands.h"

#include "host_input/session_commands.h"
#include "host_input/submit.h"

namespace velto::host_input {

// Checks that need no session run first. A refusal by them returns without a diagnostic record,
// while a refused session is recorded here because the request then never reaches
// submit_to_session.
boost::asio::awaitable<HostInputReply> inject_input(std::string_view window_label, HostInputState& state,
                                                    std::string session_id, input::InputEventDto event,
                                                    std::optional<std::uint64_t> diagnostic_sequence,
                                                    std::optional<std::string> display_id,
                                                    std::optional<std::string> stream_generation) {
  if (window_label != "main") co_return fail("input_main_window_required");
  // An absent number is accepted; a present one must lie from 1 to max_diagnostic_sequence
  // inclusive, so 0 is refused.
  if (diagnostic_sequence && (*diagnostic_sequence < 1 || *diagnostic_sequence > max_diagnostic_sequence)) {
    co_return fail("input_diagnostic_invalid");
  }
  auto context = parse_display_context(display_id, stream_generation);
  if (!context) co_return context.failure();
  auto validated = input::validate_input_event(std::move(event));
  if (!validated) co_return validated.failure();
  if (auto checked = check_host_input_session(state, session_id); !checked) {
    auto record = session_log::new_diagnostic_record(session_log::DiagnosticStage::error);
    record.input_operation = session_log::InputOperation::inject;
    record.sequence = diagnostic_sequence;
    // The variant index is cast straight to the enum, so InputEventKind must list its values in
    // the order of the event variant's alternatives; reordering just one of them would mislabel
    // records.
    record.event_kind = static_cast<session_log::InputEventKind>(validated->index());
    record.code = session_log::diagnostic_code_for_input_error(checked.error());
    record.native_input_error = session_log::native_input_error_for_code(checked.error());
    state.record(session_id, std::move(record));
    co_return checked.failure();
  }
  // The session id, display context and validated event are moved from here on and must not be
  // read afterwards.
  auto submission = submit_to_session(state, std::move(session_id), diagnostic_sequence,
                                      request::InjectBound{std::move(*context), std::nullopt,
                                                           std::move(validated).value()});
  HostInputReply reply = co_await std::move(submission);
  co_return reply;
}

// Unlike inject_input, a refused session is returned without a diagnostic record, and the request
// is submitted with no sequence number. The window is checked before the session, so a wrong
// window learns nothing about the id.
boost::asio::awaitable<HostInputReply> host_input_operation(std::string_view window_label, HostInputState& state,
                                                            std::string session_id, RequestBody request) {
  if (window_label != "main") co_return fail("input_main_window_required");
  if (auto checked = check_host_input_session(state, session_id); !checked) co_return checked.failure();
  auto submission = submit_to_session(state, std::move(session_id), std::nullopt, std::move(request));
  HostInputReply reply = co_await std::move(submission);
  co_return reply;
}

}  // namespace velto::host_input
