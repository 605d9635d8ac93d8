#pragma once
// One diagnostic observation of the input path: the record type shared by host input,
// the input bridge, the front end and crash reports, its JSON forms and its validation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velto/common/result.h"

namespace velto::session_log {

enum class DiagnosticOrigin : std::uint8_t { host_native, host_js, controller_js, controller_native };
enum class DiagnosticStage : std::uint8_t {
  send, received, queued, started, applied, error, heartbeat, grant, release, clipboard, drag, frame
};
enum class InputOperation : std::uint8_t {
  inject, release, status, secure_attention, elevate, restart, bridge
};
enum class NativeInputError : std::uint8_t {
  injection_failed, desktop_unavailable, elevation_required, session_expired, worker_unavailable,
  queue_full, helper_unavailable, helper_protocol_invalid, helper_identity_invalid, event_invalid,
  previous_session_stopping, other
};
enum class InputBoundary : std::uint8_t { viewport, viewer, main, outgoing, transport };
enum class InputEventKind : std::uint8_t {
  mouse_move, mouse_button_down, mouse_button_up, mouse_wheel, key_down, key_up, text
};
enum class InputExecutionBackend : std::uint8_t { ordinary, elevated_helper };
enum class DiagnosticCode : std::uint8_t {
  ok, input_session_expired, input_desktop_unavailable, input_elevation_required,
  input_injection_failed, input_injection_timeout, input_queue_full, input_queue_stale,
  drag_active, gesture_ended, clipboard_unavailable, clipboard_busy, clipboard_unsupported,
  clipboard_limit, clipboard_empty, cancelled, send_failed, receive_failed, expired, stopped
};

struct InputContext {
  std::uint32_t sender_thread_id = 0;
  std::optional<bool> desktop_matches;
  std::optional<bool> input_desktop_allowed;
  std::optional<std::uint32_t> foreground_thread_id;
  std::optional<std::uint32_t> foreground_gui_flags;
  std::optional<bool> foreground_capture;
  std::optional<std::uint32_t> pointer_thread_id;
  std::optional<std::uint32_t> pointer_gui_flags;
  std::optional<bool> pointer_capture;
  std::uint32_t owned_keys = 0;
  std::uint32_t owned_buttons = 0;
  bool operator==(const InputContext&) const = default;
};

struct InputExecution {
  std::optional<InputContext> context;
  InputExecutionBackend backend = InputExecutionBackend::ordinary;
  std::uint32_t sender_pid = 0;
  std::optional<bool> sender_elevated;
  bool helper_reply = false;
  std::optional<std::string> helper_generation;
  std::optional<std::uint32_t> send_requested;
  std::optional<std::uint32_t> send_inserted;
  std::optional<std::uint32_t> win32_error;
  std::optional<bool> cursor_position_fallback;
  bool operator==(const InputExecution&) const = default;
};

struct ControllerKeyboardStatus {
  std::uint64_t generation = 0;
  bool running = false;
  bool foreground = false;
  bool lease_live = false;
  std::uint64_t seen = 0;
  std::uint64_t ignored_injected = 0;
  std::uint64_t ignored_focus = 0;
  std::uint64_t ignored_expired = 0;
  std::uint64_t queued = 0;
  std::uint64_t emitted = 0;
  std::uint64_t emit_failed = 0;
  bool operator==(const ControllerKeyboardStatus&) const = default;
};

// Field order is the order of the keys in the declared-order JSON form.
struct DiagnosticRecord {
  DiagnosticOrigin origin = DiagnosticOrigin::host_native;
  double at_ms = 0;
  DiagnosticStage stage = DiagnosticStage::send;
  std::optional<InputOperation> input_operation;
  std::optional<InputExecution> input_execution;
  std::optional<std::string> worker_generation;
  std::optional<std::string> recovery_request_id;
  std::optional<NativeInputError> native_input_error;
  std::optional<InputBoundary> input_boundary;
  std::optional<bool> pointer_captured;
  std::optional<std::uint64_t> pointer_target_sequence;
  std::optional<bool> pointer_target_matched;
  std::optional<std::uint64_t> pointer_target_age_ms;
  std::optional<std::uint64_t> pointer_observed_at_utc_ms;
  std::optional<std::uint64_t> sequence;
  std::optional<InputEventKind> event_kind;
  std::optional<double> elapsed_ms;
  std::optional<double> frame_age_ms;
  std::optional<double> ack_age_ms;
  std::optional<double> queue_depth;
  std::optional<double> lease_ms;
  std::optional<double> count;
  std::optional<bool> hidden;
  std::optional<bool> minimized;
  std::optional<bool> focused;
  std::optional<bool> input_available;
  std::optional<bool> elevation_required;
  std::optional<DiagnosticCode> code;
  std::optional<ControllerKeyboardStatus> keyboard;
  bool operator==(const DiagnosticRecord&) const = default;
};

inline constexpr std::string_view kInvalidDiagnosticMetadata = "Invalid diagnostic metadata";

// Milliseconds on the monotonic clock since the process-wide diagnostic epoch, which
// is fixed by the first call (the set-up hook makes that call early).
double diagnostic_now_ms();
void force_diagnostic_epoch();

// A record of origin host_native observed now at `stage`, every optional field absent.
DiagnosticRecord new_diagnostic_record(DiagnosticStage stage);

// Success or "Invalid diagnostic metadata"; never says which rule failed.
Status validate_diagnostic_record(const DiagnosticRecord& record);

// Appends the compact declared-order JSON object (a text that is not UTF-8 is written
// with replacement characters).
void serialize_diagnostic_record(const DiagnosticRecord& record, std::string& out);
// How many bytes serialize_diagnostic_record appends for `record`, counted without
// writing them.
std::size_t diagnostic_record_text_size(const DiagnosticRecord& record);

// The record as a generic JSON value whose object keys are kept sorted (log lines).
nlohmann::json diagnostic_record_json(const DiagnosticRecord& record);

// Strict reader: unknown keys, missing required fields, wrong types and unknown
// value-set texts are errors; null means absent. Checks form only, not the value rules.
Result<DiagnosticRecord> read_diagnostic_record(const nlohmann::json& value);

std::string_view diagnostic_origin_text(DiagnosticOrigin origin);
std::string_view diagnostic_stage_text(DiagnosticStage stage);
std::string_view diagnostic_code_text(DiagnosticCode code);

DiagnosticCode diagnostic_code_for_input_error(std::string_view code);
NativeInputError native_input_error_for_code(std::string_view code);

// UUID text in one of its four accepted forms: 32 hex digits, hyphenated 8-4-4-4-12,
// that form in braces, or that form after "urn:uuid:". Hex digits of either case.
bool is_uuid_text(std::string_view text);

}  // namespace velto::session_log
