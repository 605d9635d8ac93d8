/*
 * Converts diagnostic records between structs, JSON values and log text, and holds the rules a
 * record must meet. One set of put_ templates describes the written form; a Writer turns it into
 * JSON and a Measure merely adds up its length, so text and size come from the same field list.
 * Reading runs the other way through Fields and the enum text tables, and checks names and types
 * but not the ranges, which validate_diagnostic_record covers separately. Times are milliseconds
 * since a process-wide epoch that is fixed on first use.
 */
#include "session_log/diagnostic_record.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "session_log/json_fields.h"
#include "velto/common/json.h"
#include "velto/common/uuid.h"

namespace velto::session_log {
namespace {

// In each of these tables the position of a text is the numeric value of its enumerator, so both
// must be kept in the same order. The declared size must equal the number of texts: a larger one
// compiles and leaves empty entries at the end, which an empty input string would then match.
constexpr std::array<std::string_view, 4> kOrigins = {"host_native", "host_js", "controller_js",
                                                      "controller_native"};
constexpr std::array<std::string_view, 12> kStages = {
    "send", "received", "queued", "started", "applied", "error",
    "heartbeat", "grant", "release", "clipboard", "drag", "frame"};
constexpr std::array<std::string_view, 7> kOperations = {
    "inject", "release", "status", "secure_attention", "elevate", "restart", "bridge"};
constexpr std::array<std::string_view, 12> kNativeErrors = {
    "injection_failed", "desktop_unavailable", "elevation_required", "session_expired",
    "worker_unavailable", "queue_full", "helper_unavailable", "helper_protocol_invalid",
    "helper_identity_invalid", "event_invalid", "previous_session_stopping", "other"};
constexpr std::array<std::string_view, 5> kBoundaries = {"viewport", "viewer", "main", "outgoing",
                                                         "transport"};
constexpr std::array<std::string_view, 7> kEventKinds = {
    "mouse_move", "mouse_button_down", "mouse_button_up", "mouse_wheel", "key_down", "key_up", "text"};
constexpr std::array<std::string_view, 2> kBackends = {"ordinary", "elevated_helper"};
constexpr std::array<std::string_view, 20> kCodes = {
    "ok", "input_session_expired", "input_desktop_unavailable", "input_elevation_required",
    "input_injection_failed", "input_injection_timeout", "input_queue_full", "input_queue_stale",
    "drag_active", "gesture_ended", "clipboard_unavailable", "clipboard_busy",
    "clipboard_unsupported", "clipboard_limit", "clipboard_empty", "cancelled", "send_failed",
    "receive_failed", "expired", "stopped"};

// Ties an enum type to its table at compile time. The primary template has no definition, so using
// text_of or enum_from_text with an enum that lacks a specialisation does not compile.
template <class E>
struct Texts;
template <> struct Texts<DiagnosticOrigin> { static constexpr auto& v = kOrigins; };
template <> struct Texts<DiagnosticStage> { static constexpr auto& v = kStages; };
template <> struct Texts<InputOperation> { static constexpr auto& v = kOperations; };
template <> struct Texts<NativeInputError> { static constexpr auto& v = kNativeErrors; };
template <> struct Texts<InputBoundary> { static constexpr auto& v = kBoundaries; };
template <> struct Texts<InputEventKind> { static constexpr auto& v = kEventKinds; };
template <> struct Texts<InputExecutionBackend> { static constexpr auto& v = kBackends; };
template <> struct Texts<DiagnosticCode> { static constexpr auto& v = kCodes; };

// A direct index without a bounds check: the value must be an enumerator that has an entry in its
// table. The view points into static storage and stays valid for the life of the program.
template <class E>
std::string_view text_of(E value) {
  return Texts<E>::v[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive search; the index of the match becomes the enumerator. On a miss it
// returns false and leaves out as it was.
template <class E>
bool enum_from_text(std::string_view s, E& out) {
  const auto& texts = Texts<E>::v;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == s) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

// Found by the strict reader through argument-dependent lookup.
static bool value_from_text(std::string_view s, DiagnosticOrigin& out) { return enum_from_text(s, out); }
// These overloads stand outside the unnamed namespace on purpose of lookup: argument-dependent
// lookup ignores using directives, including the implicit one that makes an unnamed namespace
// visible. A new enum field needs an overload here as well as a table.
static bool value_from_text(std::string_view s, DiagnosticStage& out) { return enum_from_text(s, out); }
static bool value_from_text(std::string_view s, InputOperation& out) { return enum_from_text(s, out); }
static bool value_from_text(std::string_view s, NativeInputError& out) { return enum_from_text(s, out); }
static bool value_from_text(std::string_view s, InputBoundary& out) { return enum_from_text(s, out); }
static bool value_from_text(std::string_view s, InputEventKind& out) { return enum_from_text(s, out); }
static bool value_from_text(std::string_view s, InputExecutionBackend& out) { return enum_from_text(s, out); }
static bool value_from_text(std::string_view s, DiagnosticCode& out) { return enum_from_text(s, out); }

namespace {

using detail::Fields;

// 2^53 - 1, the end of the range in which a double, and so a JavaScript number, holds each integer
// exactly.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// ---- writing ------------------------------------------------------------------------

// Builds the record as a JSON value of type J: with ordered_json the keys keep the
// declared order, with json they come out sorted; numbers and escapes are the same.
template <class J>
struct Writer {
  // Starts as an empty object, so a value with no fields would be written as {} and not as null.
  J obj = J::object();

  void text(const char* key, std::string_view v) { obj[key] = std::string(v); }
  template <class T>
  void value(const char* key, const T& v) { obj[key] = v; }
  // An absent value leaves the key out altogether; opt_or_null below keeps the key and writes
  // null. Which of the two a field uses is part of the written format, and Measure has to make the
  // same choice.
  template <class T>
  void opt(const char* key, const std::optional<T>& v) {
    if (v) obj[key] = *v;
  }
  template <class T>
  void opt_or_null(const char* key, const std::optional<T>& v) {
    if (v) obj[key] = *v; else obj[key] = nullptr;
  }
  template <class E>
  void opt_enum(const char* key, const std::optional<E>& v) {
    if (v) text(key, text_of(*v));
  }
  template <class F>
  void object(const char* key, F&& fill) {
    // The inner writer has the same J as the outer one, so nested objects follow the same key
    // order rule.
    Writer inner;
    fill(inner);
    obj[key] = std::move(inner.obj);
  }
};

// Counts the bytes the compact text of what a Writer would build takes, without
// building or writing it. Keys are plain ASCII names, written without escapes.
struct Measure {
  // The members mirror those of Writer one for one, because the put_ templates call either type.
  // For {"origin":"host_js"} the count is 2 for the braces, 6 + 3 for the key and 7 + 2 for the
  // text, 20 bytes in all.
  std::size_t size = 2;  // the braces
  bool first = true;

  void key(const char* k) {
    // The comma is counted with the key that follows it, so the first key has none: "atMs" costs 7
    // bytes as the first key and 8 later on.
    size += (first ? 0 : 1) + std::char_traits<char>::length(k) + 3;  // comma, quotes, colon
    first = false;
  }
  // The lengths of true and false. bool also satisfies std::unsigned_integral, but this plain
  // overload is preferred to the template, which would count a single digit.
  static std::size_t scalar(bool v) { return v ? 4 : 5; }
  static std::size_t scalar(double v) { return json::written_size(v); }
  // Strings are measured by the JSON helper because escapes can make them longer than their own
  // size; a record may be measured before its UUID fields are validated.
  static std::size_t scalar(const std::string& v) { return json::written_size(std::string_view(v)); }
  template <std::unsigned_integral T>
  static std::size_t scalar(T v) {
    // Starts at one so that 0 counts as one digit. 256 passes the loop twice, as 256 and 25, and
    // gives 3.
    std::size_t digits = 1;
    for (std::uint64_t u = v; u >= 10; u /= 10) ++digits;
    return digits;
  }

  // Only the names of enumerators come here: plain ASCII, written without escapes.
  void text(const char* k, std::string_view v) {
    key(k);
    size += v.size() + 2;
  }
  template <class T>
  void value(const char* k, const T& v) {
    key(k);
    size += scalar(v);
  }
  template <class T>
  void opt(const char* k, const std::optional<T>& v) {
    if (v) value(k, *v);
  }
  template <class T>
  void opt_or_null(const char* k, const std::optional<T>& v) {
    // The 4 bytes are the word null.
    if (v) value(k, *v); else { key(k); size += 4; }
  }
  template <class E>
  void opt_enum(const char* k, const std::optional<E>& v) {
    if (v) text(k, text_of(*v));
  }
  template <class F>
  void object(const char* k, F&& fill) {
    key(k);
    // A fresh Measure brings its own two braces and its own first flag, so the first key inside
    // the nested object is counted without a comma.
    Measure inner;
    fill(inner);
    size += inner.size;
  }
};

// The optional fields here become null when absent, so a written context has the same set of keys
// each time.
template <class W>
void put_context(W& w, const InputContext& c) {
  w.value("senderThreadId", c.sender_thread_id);
  w.opt_or_null("desktopMatches", c.desktop_matches);
  w.opt_or_null("inputDesktopAllowed", c.input_desktop_allowed);
  w.opt_or_null("foregroundThreadId", c.foreground_thread_id);
  w.opt_or_null("foregroundGuiFlags", c.foreground_gui_flags);
  w.opt_or_null("foregroundCapture", c.foreground_capture);
  w.opt_or_null("pointerThreadId", c.pointer_thread_id);
  w.opt_or_null("pointerGuiFlags", c.pointer_gui_flags);
  w.opt_or_null("pointerCapture", c.pointer_capture);
  w.value("ownedKeys", c.owned_keys);
  w.value("ownedButtons", c.owned_buttons);
}

// Mixes both forms of absence: senderElevated is null when unknown, while the context, the helper
// generation and the results of a send are left out.
template <class W>
void put_execution(W& w, const InputExecution& e) {
  if (e.context) w.object("context", [&](W& inner) { put_context(inner, *e.context); });
  w.text("backend", text_of(e.backend));
  w.value("senderPid", e.sender_pid);
  w.opt_or_null("senderElevated", e.sender_elevated);
  w.value("helperReply", e.helper_reply);
  w.opt("helperGeneration", e.helper_generation);
  w.opt("sendRequested", e.send_requested);
  w.opt("sendInserted", e.send_inserted);
  w.opt("win32Error", e.win32_error);
  w.opt("cursorPositionFallback", e.cursor_position_fallback);
}

template <class W>
void put_keyboard(W& w, const ControllerKeyboardStatus& k) {
  w.value("generation", k.generation);
  w.value("running", k.running);
  w.value("foreground", k.foreground);
  w.value("leaseLive", k.lease_live);
  w.value("seen", k.seen);
  w.value("ignoredInjected", k.ignored_injected);
  w.value("ignoredFocus", k.ignored_focus);
  w.value("ignoredExpired", k.ignored_expired);
  w.value("queued", k.queued);
  w.value("emitted", k.emitted);
  w.value("emitFailed", k.emit_failed);
}

// The order of these calls is the key order of the ordered text. A new field needs a line here,
// and its key and a read in read_diagnostic_record, or a written record would not come back
// complete. Measure follows by itself as long as it has a scalar overload for the type.
template <class W>
void put_record(W& w, const DiagnosticRecord& r) {
  w.text("origin", text_of(r.origin));
  w.value("atMs", r.at_ms);
  w.text("stage", text_of(r.stage));
  w.opt_enum("inputOperation", r.input_operation);
  if (r.input_execution) w.object("inputExecution", [&](W& inner) { put_execution(inner, *r.input_execution); });
  w.opt("workerGeneration", r.worker_generation);
  w.opt("recoveryRequestId", r.recovery_request_id);
  w.opt_enum("nativeInputError", r.native_input_error);
  w.opt_enum("inputBoundary", r.input_boundary);
  w.opt("pointerCaptured", r.pointer_captured);
  w.opt("pointerTargetSequence", r.pointer_target_sequence);
  w.opt("pointerTargetMatched", r.pointer_target_matched);
  w.opt("pointerTargetAgeMs", r.pointer_target_age_ms);
  w.opt("pointerObservedAtUtcMs", r.pointer_observed_at_utc_ms);
  w.opt("sequence", r.sequence);
  w.opt_enum("eventKind", r.event_kind);
  w.opt("elapsedMs", r.elapsed_ms);
  w.opt("frameAgeMs", r.frame_age_ms);
  w.opt("ackAgeMs", r.ack_age_ms);
  w.opt("queueDepth", r.queue_depth);
  w.opt("leaseMs", r.lease_ms);
  w.opt("count", r.count);
  w.opt("hidden", r.hidden);
  w.opt("minimized", r.minimized);
  w.opt("focused", r.focused);
  w.opt("inputAvailable", r.input_available);
  w.opt("elevationRequired", r.elevation_required);
  w.opt_enum("code", r.code);
  if (r.keyboard) w.object("keyboard", [&](W& inner) { put_keyboard(inner, *r.keyboard); });
}

template <class J>
J record_json(const DiagnosticRecord& r) {
  Writer<J> w;
  put_record(w, r);
  // The move is written out because a returned member, unlike a local variable, would otherwise be
  // copied.
  return std::move(w.obj);
}

// ---- reading ------------------------------------------------------------------------

Result<InputContext> read_context(const nlohmann::json& v) {
  // The results of the single reads are not tested one by one; f remembers a failure, and the
  // check of f.failed() before the return keeps a partly filled struct from getting out. The other
  // readers work the same way.
  Fields f(v, "struct InputContext",
           {"senderThreadId", "desktopMatches", "inputDesktopAllowed", "foregroundThreadId",
            "foregroundGuiFlags", "foregroundCapture", "pointerThreadId", "pointerGuiFlags",
            "pointerCapture", "ownedKeys", "ownedButtons"});
  InputContext c;
  f.req("senderThreadId", c.sender_thread_id);
  f.opt("desktopMatches", c.desktop_matches);
  f.opt("inputDesktopAllowed", c.input_desktop_allowed);
  f.opt("foregroundThreadId", c.foreground_thread_id);
  f.opt("foregroundGuiFlags", c.foreground_gui_flags);
  f.opt("foregroundCapture", c.foreground_capture);
  f.opt("pointerThreadId", c.pointer_thread_id);
  f.opt("pointerGuiFlags", c.pointer_gui_flags);
  f.opt("pointerCapture", c.pointer_capture);
  f.req("ownedKeys", c.owned_keys);
  f.req("ownedButtons", c.owned_buttons);
  if (f.failed()) return fail(std::move(f.error()));
  return c;
}

Result<InputExecution> read_execution(const nlohmann::json& v) {
  Fields f(v, "struct InputExecution",
           {"context", "backend", "senderPid", "senderElevated", "helperReply", "helperGeneration",
            "sendRequested", "sendInserted", "win32Error", "cursorPositionFallback"});
  InputExecution e;
  // A nested object is read by its own reader with its own key list. Its failure is returned at
  // once, ahead of the final check of f.
  if (const auto* c = f.find("context")) {
    auto ctx = read_context(*c);
    if (!ctx) return ctx.failure();
    e.context = std::move(*ctx);
  }
  f.req("backend", e.backend);
  f.req("senderPid", e.sender_pid);
  f.opt("senderElevated", e.sender_elevated);
  f.req("helperReply", e.helper_reply);
  f.opt("helperGeneration", e.helper_generation);
  f.opt("sendRequested", e.send_requested);
  f.opt("sendInserted", e.send_inserted);
  f.opt("win32Error", e.win32_error);
  f.opt("cursorPositionFallback", e.cursor_position_fallback);
  if (f.failed()) return fail(std::move(f.error()));
  return e;
}

// Each field is required, matching put_keyboard, which writes them unconditionally; a missing
// counter is an error and is not taken for zero.
Result<ControllerKeyboardStatus> read_keyboard(const nlohmann::json& v) {
  Fields f(v, "struct ControllerKeyboardStatus",
           {"generation", "running", "foreground", "leaseLive", "seen", "ignoredInjected",
            "ignoredFocus", "ignoredExpired", "queued", "emitted", "emitFailed"});
  ControllerKeyboardStatus k;
  f.req("generation", k.generation);
  f.req("running", k.running);
  f.req("foreground", k.foreground);
  f.req("leaseLive", k.lease_live);
  f.req("seen", k.seen);
  f.req("ignoredInjected", k.ignored_injected);
  f.req("ignoredFocus", k.ignored_focus);
  f.req("ignoredExpired", k.ignored_expired);
  f.req("queued", k.queued);
  f.req("emitted", k.emitted);
  f.req("emitFailed", k.emit_failed);
  if (f.failed()) return fail(std::move(f.error()));
  return k;
}

// ---- validation ---------------------------------------------------------------------

// Admits 0 and -0; refuses NaN, the infinities and anything below zero.
bool finite_non_negative_at_most(double v, double bound) {
  return std::isfinite(v) && !(v < 0) && v <= bound;
}

// An absent value passes. Integer fields are compared as doubles, which loses nothing here:
// rounding begins only above 2^53, far beyond the bounds passed in.
template <class T>
bool opt_within(const std::optional<T>& v, double bound) {
  return !v || finite_non_negative_at_most(*v, bound);
}

// Checks the optional context first, then the sender, then the send results as a group. The ranges
// are inclusive.
bool valid_execution(const InputExecution& e) {
  if (e.context) {
    const auto& c = *e.context;
    if (c.sender_thread_id == 0 || c.owned_keys > 256 || c.owned_buttons > 3) return false;
    // At most 31 means that only the five lowest bits may be set. An absent value is accepted,
    // since it is written as null.
    if (c.foreground_gui_flags && *c.foreground_gui_flags > 31) return false;
    if (c.pointer_gui_flags && *c.pointer_gui_flags > 31) return false;
  }
  if (e.sender_pid == 0) return false;
  if (e.helper_generation && !is_uuid_text(*e.helper_generation)) return false;
  // Without a requested count nothing may claim a result of sending. With one, the inserted count
  // and the error value must both be present, while the cursor fallback stays optional.
  if (!e.send_requested) {
    return !e.send_inserted && !e.win32_error && !e.cursor_position_fallback;
  }
  if (!e.send_inserted || !e.win32_error) return false;
  if (*e.send_requested < 1 || *e.send_requested > 65536) return false;
  // A partial send is valid: 4 requested and 2 inserted passes, 5 inserted does not.
  return *e.send_inserted <= *e.send_requested;
}

// The rules fall into groups, each tying a set of optional fields to the origin that may carry
// them. The tests for those groups ask whether a field is present, so a value of false counts as
// much as true.
bool valid(const DiagnosticRecord& r) {
  if (!finite_non_negative_at_most(r.at_ms, static_cast<double>(kMaxSafeInteger))) return false;

  // The four pointer target fields are not in this group; they have a stricter rule of their own
  // further down.
  bool native_group = r.input_operation || r.input_execution || r.worker_generation ||
                      r.recovery_request_id || r.native_input_error;
  if (native_group) {
    if (r.origin != DiagnosticOrigin::host_native) return false;
    if (r.worker_generation && !is_uuid_text(*r.worker_generation)) return false;
    if (r.recovery_request_id && !is_uuid_text(*r.recovery_request_id)) return false;
    if (r.input_execution && !valid_execution(*r.input_execution)) return false;
  }

  // Sequences start at 1, so a present 0 is refused; a record without a sequence is fine.
  if (r.sequence && (*r.sequence < 1 || *r.sequence > kMaxSafeInteger)) return false;

  // The bounds are inclusive: a queue depth of 256 passes and 257 fails. These fields are open to
  // any origin.
  if (!opt_within(r.elapsed_ms, 120000) || !opt_within(r.frame_age_ms, 120000) ||
      !opt_within(r.ack_age_ms, 120000) || !opt_within(r.queue_depth, 256) ||
      !opt_within(r.lease_ms, 35000) || !opt_within(r.count, 1000000)) {
    return false;
  }

  if ((r.input_boundary || r.pointer_captured) && r.origin != DiagnosticOrigin::controller_js) {
    return false;
  }

  // The four fields describe one observation and come together or not at all; three of them
  // without the fourth are refused.
  int pointer_fields = (r.pointer_target_sequence ? 1 : 0) + (r.pointer_target_matched ? 1 : 0) +
                       (r.pointer_target_age_ms ? 1 : 0) + (r.pointer_observed_at_utc_ms ? 1 : 0);
  if (pointer_fields != 0) {
    if (pointer_fields != 4) return false;
    if (r.origin != DiagnosticOrigin::host_native || r.stage != DiagnosticStage::heartbeat) {
      return false;
    }
    // Dereferencing is allowed only because the count above has shown that all four are present,
    // so these range checks must stay after it.
    if (*r.pointer_target_sequence < 1 || *r.pointer_target_sequence > kMaxSafeInteger) return false;
    if (*r.pointer_target_age_ms < 50 || *r.pointer_target_age_ms > 35000) return false;
    if (*r.pointer_observed_at_utc_ms < 1 || *r.pointer_observed_at_utc_ms > kMaxSafeInteger) {
      return false;
    }
  }

  if (r.keyboard) {
    if (r.origin != DiagnosticOrigin::controller_native) return false;
    const auto& k = *r.keyboard;
    // The braced list compiles only while the listed fields share one type. A counter added to the
    // struct must be added here too, or it goes unchecked. Exactly 1000000 still passes.
    for (std::uint64_t counter : {k.generation, k.seen, k.ignored_injected, k.ignored_focus,
                                  k.ignored_expired, k.queued, k.emitted, k.emit_failed}) {
      if (counter > 1000000) return false;
    }
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// The first caller fixes the zero point for the whole process, and later callers get the same one.
Clock::time_point diagnostic_epoch() {
  // A function-local static is initialised once even under concurrent first use.
  static const Clock::time_point epoch = Clock::now();
  return epoch;
}

}  // namespace

// Called early, this puts the zero near the start of the process. Otherwise the first timestamp
// request would set it and report a time close to 0.
void force_diagnostic_epoch() { (void)diagnostic_epoch(); }

double diagnostic_now_ms() {
  // The epoch is fetched before the clock is read. In the opposite order the very first call would
  // read a time earlier than the epoch it then creates.
  auto epoch = diagnostic_epoch();
  auto now = Clock::now();
  if (now < epoch) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch).count();
  // Whole seconds and the remainder are converted apart, which keeps the fraction of a
  // millisecond: 1234567890 ns becomes 1 * 1000.0 + 234.56789 = 1234.56789.
  return static_cast<double>(ns / 1000000000) * 1000.0 +
         static_cast<double>(ns % 1000000000) / 1e6;
}

// Sets the three fields that a record must have and leaves the optional ones to the caller. The
// origin is host_native, which validation demands for the native input and pointer target fields.
DiagnosticRecord new_diagnostic_record(DiagnosticStage stage) {
  DiagnosticRecord r;
  r.origin = DiagnosticOrigin::host_native;
  r.at_ms = diagnostic_now_ms();
  r.stage = stage;
  return r;
}

// Whichever rule is broken, the error text is the same, so a caller cannot tell from it which
// field was at fault.
Status validate_diagnostic_record(const DiagnosticRecord& record) {
  if (valid(record)) return {};
  return fail(std::string(kInvalidDiagnosticMetadata));
}

// Appends to out and keeps what is already there. It does not validate; that is up to the caller.
void serialize_diagnostic_record(const DiagnosticRecord& record, std::string& out) {
  out += json::write_ordered(record_json<nlohmann::ordered_json>(record));
}

// Goes through the same put_record as the serialiser, so no text has to be built just to learn its
// length.
std::size_t diagnostic_record_text_size(const DiagnosticRecord& record) {
  Measure m;
  put_record(m, record);
  return m.size;
}

// Uses the plain json type, so the keys come out sorted here, unlike in the serialised text.
nlohmann::json diagnostic_record_json(const DiagnosticRecord& record) {
  return record_json<nlohmann::json>(record);
}

// Accepts a record whose names and types fit, even when its values break the rules: a sequence of
// 0 is read here and refused later by validate_diagnostic_record.
Result<DiagnosticRecord> read_diagnostic_record(const nlohmann::json& value) {
  // Batches of them arrive from the page: the list is not copied for each record.
  static constexpr std::array<std::string_view, 29> kKeys = {
      "origin", "atMs", "stage", "inputOperation", "inputExecution", "workerGeneration",
      "recoveryRequestId", "nativeInputError", "inputBoundary", "pointerCaptured",
      "pointerTargetSequence", "pointerTargetMatched", "pointerTargetAgeMs",
      "pointerObservedAtUtcMs", "sequence", "eventKind", "elapsedMs", "frameAgeMs",
      "ackAgeMs", "queueDepth", "leaseMs", "count", "hidden", "minimized", "focused",
      "inputAvailable", "elevationRequired", "code", "keyboard"};
  // The key list is passed as a span, a view without ownership; the static array behind it
  // outlives f.
  Fields f(value, "struct DiagnosticRecord", std::span<const std::string_view>(kKeys));
  DiagnosticRecord r;
  f.req("origin", r.origin);
  f.req("atMs", r.at_ms);
  f.req("stage", r.stage);
  f.opt("inputOperation", r.input_operation);
  if (const auto* e = f.find("inputExecution")) {
    auto exec = read_execution(*e);
    if (!exec) return exec.failure();
    r.input_execution = std::move(*exec);
  }
  f.opt("workerGeneration", r.worker_generation);
  f.opt("recoveryRequestId", r.recovery_request_id);
  f.opt("nativeInputError", r.native_input_error);
  f.opt("inputBoundary", r.input_boundary);
  f.opt("pointerCaptured", r.pointer_captured);
  f.opt("pointerTargetSequence", r.pointer_target_sequence);
  f.opt("pointerTargetMatched", r.pointer_target_matched);
  f.opt("pointerTargetAgeMs", r.pointer_target_age_ms);
  f.opt("pointerObservedAtUtcMs", r.pointer_observed_at_utc_ms);
  f.opt("sequence", r.sequence);
  f.opt("eventKind", r.event_kind);
  f.opt("elapsedMs", r.elapsed_ms);
  f.opt("frameAgeMs", r.frame_age_ms);
  f.opt("ackAgeMs", r.ack_age_ms);
  f.opt("queueDepth", r.queue_depth);
  f.opt("leaseMs", r.lease_ms);
  f.opt("count", r.count);
  f.opt("hidden", r.hidden);
  f.opt("minimized", r.minimized);
  f.opt("focused", r.focused);
  f.opt("inputAvailable", r.input_available);
  f.opt("elevationRequired", r.elevation_required);
  f.opt("code", r.code);
  // As with inputExecution, a missing key leaves the optional empty, and a bad nested object ends
  // the read immediately.
  if (const auto* k = f.find("keyboard")) {
    auto kb = read_keyboard(*k);
    if (!kb) return kb.failure();
    r.keyboard = std::move(*kb);
  }
  // Has to come before the return: up to here r may hold defaults where a required field was
  // missing or malformed.
  if (f.failed()) return fail(std::move(f.error()));
  return r;
}

std::string_view diagnostic_origin_text(DiagnosticOrigin origin) { return text_of(origin); }
std::string_view diagnostic_stage_text(DiagnosticStage stage) { return text_of(stage); }
std::string_view diagnostic_code_text(DiagnosticCode code) { return text_of(code); }

// Lets six known codes through unchanged and turns anything else into input_injection_failed. So
// "input_queue_full" is kept, while "drag_active" or an unknown text is not, although the former
// has an enumerator of its own.
DiagnosticCode diagnostic_code_for_input_error(std::string_view code) {
  static constexpr std::array<DiagnosticCode, 6> kPassed = {
      DiagnosticCode::input_session_expired, DiagnosticCode::input_desktop_unavailable,
      DiagnosticCode::input_elevation_required, DiagnosticCode::input_injection_timeout,
      DiagnosticCode::input_queue_full, DiagnosticCode::input_queue_stale};
  for (auto c : kPassed) {
    if (text_of(c) == code) return c;
  }
  return DiagnosticCode::input_injection_failed;
}

// Strips the prefix and looks the rest up in kNativeErrors: "input_queue_full" gives queue_full.
// "input_injection_timeout" has no match there and becomes other, though
// diagnostic_code_for_input_error keeps it.
NativeInputError native_input_error_for_code(std::string_view code) {
  constexpr std::string_view prefix = "input_";
  // substr(0, n) shortens itself for a text of fewer than n characters, so short or empty codes
  // just fail the comparison. The second substr is reached only once the prefix is known to be
  // there.
  if (code.substr(0, prefix.size()) == prefix) {
    std::string_view rest = code.substr(prefix.size());
    for (std::size_t i = 0; i < kNativeErrors.size(); ++i) {
      auto e = static_cast<NativeInputError>(i);
      if (e != NativeInputError::other && kNativeErrors[i] == rest) return e;
    }
  }
  return NativeInputError::other;
}

// The accepted forms are exactly those that Uuid::parse takes; the parsed value itself is dropped.
bool is_uuid_text(std::string_view t) { return Uuid::parse(t).ok(); }

}  // namespace velto::session_log
