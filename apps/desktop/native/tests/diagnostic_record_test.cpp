/*
 * Pins down the rules for diagnostic records: which values are valid, how a record is written as
 * JSON, and how JSON is read back. Small builders make a valid record, and tests change parts of
 * it before handing it to the validator, the serializer or the reader. These three work
 * independently: the serializer writes records the validator refuses, and the reader accepts
 * values that only the validator rejects. Further tests cover the mapping of input error text to
 * codes and the time stamps of new records.
 */
#include "session_log/diagnostic_record.h"

#include "velto/common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace velto::session_log {
namespace {

using nlohmann::json;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The default origin matters: the execution cases start from host_native because input execution
// is refused on host_js. The time 12.5 has a fraction, so its text does not depend on the rule
// that whole doubles are written with .0.
DiagnosticRecord base(DiagnosticOrigin origin = DiagnosticOrigin::host_native,
                      DiagnosticStage stage = DiagnosticStage::queued) {
  DiagnosticRecord r;
  r.origin = origin;
  r.at_ms = 12.5;
  r.stage = stage;
  return r;
}

// Sets the sender fields and leaves the rest at their defaults, so tests can add the send
// counters, helper generation or context one by one. The elevation stays unset, which the
// serializer writes as null.
InputExecution execution() {
  InputExecution e;
  e.sender_pid = 4242;
  e.helper_reply = false;
  return e;
}

InputContext context() {
  InputContext c;
  c.sender_thread_id = 7;
  return c;
}

// The validator refuses this group of four pointer fields when one is missing, on stage queued and
// on host_js, so the builder sets all four on a host_native heartbeat. An age from 50 to 35000 is
// valid.
DiagnosticRecord pointer_heartbeat(std::uint64_t age) {
  auto r = base(DiagnosticOrigin::host_native, DiagnosticStage::heartbeat);
  r.pointer_target_sequence = 1;
  r.pointer_target_matched = true;
  r.pointer_target_age_ms = age;
  r.pointer_observed_at_utc_ms = 1700000000000;
  return r;
}

struct Case {
  const char* name;
  std::function<DiagnosticRecord()> make;
  bool valid;
};

TEST(DiagnosticRecordValidation, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto with = [](DiagnosticRecord r, auto f) { f(r); return r; };
  // Changes the execution first and assigns it to the record last, since the record holds its own
  // copy; a change to e after the assignment would not reach it.
  auto with_exec = [&](auto f) {
    auto r = base();
    auto e = execution();
    f(e);
    r.input_execution = e;
    return r;
  };
  // Nests one level deeper: f changes the context, the context is stored in the execution, and
  // with_exec stores that in a record.
  auto with_ctx = [&](auto f) {
    return with_exec([&](InputExecution& e) {
      auto c = context();
      f(c);
      e.context = c;
    });
  };
  auto sent = [](std::uint32_t requested, std::uint32_t inserted) {
    // Captures by value because the returned function runs after sent has returned, when its
    // parameters are gone. win32_error is set to 0 because the three send fields are required
    // together, and a present zero differs from an unset field.
    return [=](InputExecution& e) {
      e.send_requested = requested;
      e.send_inserted = inserted;
      e.win32_error = 0;
    };
  };
  auto keyboard = [&](DiagnosticOrigin o, std::uint64_t emitted) {
    auto r = base(o);
    ControllerKeyboardStatus k;
    k.emitted = emitted;
    r.keyboard = k;
    return r;
  };

  // Many bounds are tested in pairs, the last accepted value and the first refused one, such as
  // count 1000000 against 1000001. The limit for atMs and sequence is 2^53-1; from 2^53 on, a
  // double cannot tell each integer from its neighbour. Negative zero passes since it compares
  // equal to 0. NaN needs its own case because it is neither below nor above a number, so a check
  // that refused only values below 0 or above the limit would let it through.
  const std::vector<Case> cases = {
      {"required fields only", [&] { return base(); }, true},
      {"atMs negative zero", [&] { return with(base(), [](auto& r) { r.at_ms = -0.0; }); }, true},
      {"atMs 2^53-1", [&] { return with(base(), [](auto& r) { r.at_ms = 9007199254740991.0; }); }, true},
      {"atMs NaN", [&] { return with(base(), [&](auto& r) { r.at_ms = nan; }); }, false},
      {"atMs infinity", [&] { return with(base(), [&](auto& r) { r.at_ms = inf; }); }, false},
      {"atMs -1", [&] { return with(base(), [](auto& r) { r.at_ms = -1; }); }, false},
      {"atMs 2^53", [&] { return with(base(), [](auto& r) { r.at_ms = 9007199254740992.0; }); }, false},
      {"elapsedMs 120000", [&] { return with(base(), [](auto& r) { r.elapsed_ms = 120000; }); }, true},
      {"elapsedMs 120000.5", [&] { return with(base(), [](auto& r) { r.elapsed_ms = 120000.5; }); }, false},
      {"frameAgeMs NaN", [&] { return with(base(), [&](auto& r) { r.frame_age_ms = nan; }); }, false},
      {"ackAgeMs -0.1", [&] { return with(base(), [](auto& r) { r.ack_age_ms = -0.1; }); }, false},
      {"queueDepth 256", [&] { return with(base(), [](auto& r) { r.queue_depth = 256; }); }, true},
      {"queueDepth 256.5", [&] { return with(base(), [](auto& r) { r.queue_depth = 256.5; }); }, false},
      {"leaseMs 35000", [&] { return with(base(), [](auto& r) { r.lease_ms = 35000; }); }, true},
      {"leaseMs 35000.01", [&] { return with(base(), [](auto& r) { r.lease_ms = 35000.01; }); }, false},
      {"count 1000000", [&] { return with(base(), [](auto& r) { r.count = 1000000; }); }, true},
      {"count 1000001", [&] { return with(base(), [](auto& r) { r.count = 1000001; }); }, false},
      {"sequence 0", [&] { return with(base(), [](auto& r) { r.sequence = 0; }); }, false},
      {"sequence 1", [&] { return with(base(), [](auto& r) { r.sequence = 1; }); }, true},
      {"sequence 2^53-1", [&] { return with(base(), [](auto& r) { r.sequence = 9007199254740991ULL; }); }, true},
      {"sequence 2^53", [&] { return with(base(), [](auto& r) { r.sequence = 9007199254740992ULL; }); }, false},
      {"send 65536 of 65536", [&] { return with_exec(sent(65536, 65536)); }, true},
      {"send 65537", [&] { return with_exec(sent(65537, 1)); }, false},
      {"send 0 requested", [&] { return with_exec(sent(0, 0)); }, false},
      {"inserted above requested", [&] { return with_exec(sent(2, 3)); }, false},
      {"requested without win32Error", [&] {
         return with_exec([](InputExecution& e) { e.send_requested = 2; e.send_inserted = 2; });
       }, false},
      {"requested without inserted", [&] {
         return with_exec([](InputExecution& e) { e.send_requested = 2; e.win32_error = 0; });
       }, false},
      {"fallback with requested", [&] {
         return with_exec([&](InputExecution& e) { sent(2, 2)(e); e.cursor_position_fallback = true; });
       }, true},
      {"fallback without requested", [&] {
         // The flag is false but present, and presence alone is what demands a send request.
         return with_exec([](InputExecution& e) { e.cursor_position_fallback = false; });
       }, false},
      {"inserted without requested", [&] {
         return with_exec([](InputExecution& e) { e.send_inserted = 1; });
       }, false},
      {"senderPid 0", [&] { return with_exec([](InputExecution& e) { e.sender_pid = 0; }); }, false},
      {"helperGeneration braced", [&] {
         return with_exec([](InputExecution& e) { e.helper_generation = std::string("{") + kUuid + "}"; });
       }, true},
      {"helperGeneration not uuid", [&] {
         return with_exec([](InputExecution& e) { e.helper_generation = "helper"; });
       }, false},
      {"context ownedKeys 256", [&] { return with_ctx([](InputContext& c) { c.owned_keys = 256; }); }, true},
      {"context ownedKeys 257", [&] { return with_ctx([](InputContext& c) { c.owned_keys = 257; }); }, false},
      {"context ownedButtons 3", [&] { return with_ctx([](InputContext& c) { c.owned_buttons = 3; }); }, true},
      {"context ownedButtons 4", [&] { return with_ctx([](InputContext& c) { c.owned_buttons = 4; }); }, false},
      {"context pointerGuiFlags 31", [&] { return with_ctx([](InputContext& c) { c.pointer_gui_flags = 31; }); }, true},
      {"context pointerGuiFlags 32", [&] { return with_ctx([](InputContext& c) { c.pointer_gui_flags = 32; }); }, false},
      {"context foregroundGuiFlags 32", [&] { return with_ctx([](InputContext& c) { c.foreground_gui_flags = 32; }); }, false},
      {"context senderThreadId 0", [&] { return with_ctx([](InputContext& c) { c.sender_thread_id = 0; }); }, false},
      {"inputOperation on host_js", [&] {
         // The same operation on host_native passes validation in NestedNullsAndDeclaredOrder, so
         // the origin is what fails here.
         return with(base(DiagnosticOrigin::host_js), [](auto& r) { r.input_operation = InputOperation::inject; });
       }, false},
      {"nativeInputError on controller_native", [&] {
         return with(base(DiagnosticOrigin::controller_native),
                     [](auto& r) { r.native_input_error = NativeInputError::other; });
       }, false},
      {"inputExecution on host_js", [&] {
         return with(base(DiagnosticOrigin::host_js), [&](auto& r) { r.input_execution = execution(); });
       }, false},
      {"workerGeneration hyphenated", [&] { return with(base(), [](auto& r) { r.worker_generation = kUuid; }); }, true},
      {"workerGeneration braced", [&] {
         return with(base(), [](auto& r) { r.worker_generation = std::string("{") + kUuid + "}"; });
       }, true},
      {"workerGeneration urn", [&] {
         return with(base(), [](auto& r) { r.worker_generation = std::string("urn:uuid:") + kUuid; });
       }, true},
      {"workerGeneration 32 digits", [&] {
         // Hex digits may be upper case and the hyphens may be left out. The upper-case URN prefix
         // further down is refused, so letter case is free in the digits but not in the prefix.
         return with(base(), [](auto& r) { r.worker_generation = "0F8FAD5BD9CB469FA16570867728950E"; });
       }, true},
      {"workerGeneration one digit short", [&] {
         return with(base(), [](auto& r) { r.worker_generation = std::string(kUuid).substr(1); });
       }, false},
      {"workerGeneration upper-case URN prefix", [&] {
         return with(base(), [](auto& r) { r.worker_generation = std::string("URN:UUID:") + kUuid; });
       }, false},
      {"recoveryRequestId not uuid", [&] {
         return with(base(), [](auto& r) { r.recovery_request_id = "x"; });
       }, false},
      {"inputBoundary on controller_js", [&] {
         return with(base(DiagnosticOrigin::controller_js), [](auto& r) { r.input_boundary = InputBoundary::viewer; });
       }, true},
      {"inputBoundary on host_js", [&] {
         return with(base(DiagnosticOrigin::host_js), [](auto& r) { r.input_boundary = InputBoundary::viewer; });
       }, false},
      {"pointerCaptured on controller_native", [&] {
         return with(base(DiagnosticOrigin::controller_native), [](auto& r) { r.pointer_captured = true; });
       }, false},
      {"pointer target age 50", [&] { return pointer_heartbeat(50); }, true},
      {"pointer target age 35000", [&] { return pointer_heartbeat(35000); }, true},
      {"pointer target age 49", [&] { return pointer_heartbeat(49); }, false},
      {"pointer target age 35001", [&] { return pointer_heartbeat(35001); }, false},
      {"pointer target on stage queued", [&] {
         return with(pointer_heartbeat(50), [](auto& r) { r.stage = DiagnosticStage::queued; });
       }, false},
      {"pointer target on host_js", [&] {
         return with(pointer_heartbeat(50), [](auto& r) { r.origin = DiagnosticOrigin::host_js; });
       }, false},
      {"three of four pointer fields", [&] {
         // Unsetting one field leaves a partial group, which is refused even though the remaining
         // three values are in range.
         return with(pointer_heartbeat(50), [](auto& r) { r.pointer_target_matched.reset(); });
       }, false},
      {"pointer target sequence 0", [&] {
         return with(pointer_heartbeat(50), [](auto& r) { r.pointer_target_sequence = 0; });
       }, false},
      {"pointer observed at 0", [&] {
         return with(pointer_heartbeat(50), [](auto& r) { r.pointer_observed_at_utc_ms = 0; });
       }, false},
      {"keyboard emitted 1000000", [&] { return keyboard(DiagnosticOrigin::controller_native, 1000000); }, true},
      {"keyboard emitted 1000001", [&] { return keyboard(DiagnosticOrigin::controller_native, 1000001); }, false},
      {"keyboard on host_js", [&] { return keyboard(DiagnosticOrigin::host_js, 0); }, false},
      {"window booleans and code on any origin", [&] {
         // These fields are accepted on controller_native, an origin that is refused with
         // native_input_error or pointer_captured. False values are used as well as true ones,
         // since both count as present.
         return with(base(DiagnosticOrigin::controller_native), [](auto& r) {
           r.hidden = true; r.minimized = false; r.focused = true; r.code = DiagnosticCode::stopped;
           r.event_kind = InputEventKind::text; r.input_available = true; r.elevation_required = false;
         });
       }, true},
  };

  for (const auto& c : cases) {
    auto result = validate_diagnostic_record(c.make());
    EXPECT_EQ(result.ok(), c.valid) << c.name;
    if (!result.ok()) {
      // One fixed text covers the refusals in the table and does not tell which rule failed, so
      // the case name has to identify it.
      EXPECT_EQ(result.error(), "Invalid diagnostic metadata") << c.name;
    }
  }
}

TEST(DiagnosticRecordSerializer, RequiredFieldsOnly) {
  // The prefix must survive, because the serializer appends to the string and does not clear it.
  // Callers that reuse a buffer have to clear it themselves.
  std::string out = "prefix:";
  serialize_diagnostic_record(base(), out);
  EXPECT_EQ(out, R"(prefix:{"origin":"host_native","atMs":12.5,"stage":"queued"})");
}

TEST(DiagnosticRecordSerializer, WholeDoublesKeepFraction) {
  auto r = base(DiagnosticOrigin::controller_js, DiagnosticStage::frame);
  // A whole double keeps .0, so 1500 becomes 1500.0 and a count of 3 becomes 3.0, which keeps them
  // apart from integer fields such as sequence; 0.1 is written in its short form.
  r.at_ms = 1500;
  r.frame_age_ms = 0.1;
  r.count = 3;
  std::string out;
  serialize_diagnostic_record(r, out);
  EXPECT_EQ(out, R"({"origin":"controller_js","atMs":1500.0,"stage":"frame","frameAgeMs":0.1,"count":3.0})");
}

// Unset values are treated in two ways. Unset top-level fields are left out, while unset context
// fields and senderElevated are written as null, so a context object keeps its keys.
TEST(DiagnosticRecordSerializer, NestedNullsAndDeclaredOrder) {
  auto r = base();
  auto e = execution();
  auto c = context();
  c.desktop_matches = true;
  c.pointer_gui_flags = 5;
  e.context = c;
  e.helper_generation = kUuid;
  e.send_requested = 2;
  e.send_inserted = 1;
  e.win32_error = 0;
  r.input_execution = e;
  // Assigned after the execution but written before it: the output order is fixed by the
  // serializer, not by the order of assignment.
  r.input_operation = InputOperation::inject;
  r.worker_generation = kUuid;
  r.native_input_error = NativeInputError::queue_full;
  r.sequence = 9;
  r.code = DiagnosticCode::input_queue_full;
  std::string out;
  serialize_diagnostic_record(r, out);
  EXPECT_EQ(out,
            std::string(R"({"origin":"host_native","atMs":12.5,"stage":"queued","inputOperation":"inject",)") +
                R"("inputExecution":{"context":{"senderThreadId":7,"desktopMatches":true,)" +
                R"("inputDesktopAllowed":null,"foregroundThreadId":null,"foregroundGuiFlags":null,)" +
                R"("foregroundCapture":null,"pointerThreadId":null,"pointerGuiFlags":5,)" +
                R"("pointerCapture":null,"ownedKeys":0,"ownedButtons":0},"backend":"ordinary",)" +
                R"("senderPid":4242,"senderElevated":null,"helperReply":false,)" +
                R"("helperGeneration":")" + kUuid + R"(","sendRequested":2,"sendInserted":1,"win32Error":0},)" +
                R"("workerGeneration":")" + kUuid + R"(","nativeInputError":"queue_full","sequence":9,)" +
                R"("code":"input_queue_full"})");
  EXPECT_TRUE(validate_diagnostic_record(r));
}

TEST(DiagnosticRecordSerializer, AbsentContextLeftOutOfExecution) {
  auto r = base();
  r.input_execution = execution();
  std::string out;
  serialize_diagnostic_record(r, out);
  // No context key appears, not even as null, and the unset send fields and helper generation are
  // left out the same way. senderElevated is the exception in this object.
  EXPECT_EQ(out, R"({"origin":"host_native","atMs":12.5,"stage":"queued","inputExecution":)"
                 R"({"backend":"ordinary","senderPid":4242,"senderElevated":null,"helperReply":false}})");
}

TEST(DiagnosticRecordSerializer, KeyboardAndTextEscapes) {
  auto r = base(DiagnosticOrigin::controller_native, DiagnosticStage::heartbeat);
  ControllerKeyboardStatus k;
  k.generation = 3;
  k.running = true;
  // The status has no absent form for its members: once the keyboard object is present, untouched
  // counters are written as 0 and untouched flags as false.
  k.emit_failed = 1;
  r.keyboard = k;
  r.recovery_request_id = "a\"b\\c\n";  // invalid as a value, still writable
  std::string out;
  serialize_diagnostic_record(r, out);
  EXPECT_EQ(out, R"({"origin":"controller_native","atMs":12.5,"stage":"heartbeat",)"
                 R"("recoveryRequestId":"a\"b\\c\n","keyboard":{"generation":3,"running":true,)"
                 R"("foreground":false,"leaseLive":false,"seen":0,"ignoredInjected":0,"ignoredFocus":0,)"
                 R"("ignoredExpired":0,"queued":0,"emitted":0,"emitFailed":1}})");
}

TEST(DiagnosticRecordSerializer, TextThatIsNotUtf8StaysValidJson) {
  auto r = base();
  // A lone 0xFF byte is not UTF-8. It is written as the replacement character U+FFFD, bytes EF BF
  // BD, so the text differs from the stored value but a JSON parser accepts the line.
  r.worker_generation = std::string("a\xff");
  std::string out;
  serialize_diagnostic_record(r, out);
  EXPECT_EQ(out, "{\"origin\":\"host_native\",\"atMs\":12.5,\"stage\":\"queued\",\"workerGeneration\":\"a\xEF\xBF\xBD\"}");
}

TEST(DiagnosticRecordSerializer, SortedFormForLogLines) {
  auto r = base();
  r.ack_age_ms = 2;
  r.worker_generation = kUuid;
  auto e = execution();
  e.context = context();
  r.input_execution = e;
  // Keys are sorted by name inside each nested object as well, so backend now comes before
  // context. The null and left-out rules and the .0 for whole doubles stay the same as in the
  // declared order.
  EXPECT_EQ(velto::json::write_sorted(diagnostic_record_json(r)),
            std::string(R"({"ackAgeMs":2.0,"atMs":12.5,"inputExecution":{"backend":"ordinary",)") +
                R"("context":{"desktopMatches":null,"foregroundCapture":null,"foregroundGuiFlags":null,)" +
                R"("foregroundThreadId":null,"inputDesktopAllowed":null,"ownedButtons":0,"ownedKeys":0,)" +
                R"("pointerCapture":null,"pointerGuiFlags":null,"pointerThreadId":null,"senderThreadId":7},)" +
                R"("helperReply":false,"senderElevated":null,"senderPid":4242},"origin":"host_native",)" +
                R"("stage":"queued","workerGeneration":")" + kUuid + R"("})");
}

// The counted size has to match the real output for values the validator would refuse too, since a
// record can be written without being validated. The first change does nothing and covers the
// plain record.
TEST(DiagnosticRecordSerializer, CountedSizeIsTheWrittenLength) {
  std::vector<std::function<void(DiagnosticRecord&)>> changes = {
      [](auto&) {},
      [](auto& r) {
        // These doubles take differing text forms: a whole number, a short fraction, a very large
        // value, negative zero, the smallest positive double and a value that JSON has no number
        // for.
        r.at_ms = 1500;
        r.frame_age_ms = 0.1;
        r.count = 1e21;
        r.lease_ms = -0.0;
        r.ack_age_ms = 5e-324;
        r.queue_depth = std::numeric_limits<double>::quiet_NaN();
      },
      [](auto& r) { r.at_ms = std::numeric_limits<double>::infinity(); },
      [](auto& r) {
        auto e = execution();
        auto c = context();
        c.desktop_matches = false;
        c.pointer_gui_flags = 4294967295u;
        e.context = c;
        e.helper_generation = kUuid;
        e.win32_error = 0;
        r.input_execution = e;
        r.input_operation = InputOperation::secure_attention;
        r.sequence = 18446744073709551615ull;
        r.pointer_target_age_ms = 0;
        r.code = DiagnosticCode::receive_failed;
      },
      [](auto& r) {
        ControllerKeyboardStatus k;
        k.generation = 1234567;
        k.lease_live = true;
        r.keyboard = k;
        // The length of 14 counts the 13 written bytes and the literal's closing zero, so the
        // string also contains a NUL. With it come characters that need escapes, a valid two-byte
        // character, a stray 0xFF and a three-byte character cut after two bytes, so the stored
        // length cannot stand in for the written one.
        r.recovery_request_id = std::string("a\"b\\c\n\x01\x7f\xc3\xa9\xff\xe2\x82", 14);
        r.worker_generation = "";
        r.hidden = false;
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto r = base(DiagnosticOrigin::controller_js, DiagnosticStage::frame);
    changes[i](r);
    std::string out;
    serialize_diagnostic_record(r, out);
    EXPECT_EQ(diagnostic_record_text_size(r), out.size()) << "case " << i << ": " << out;
  }
}

TEST(DiagnosticRecordReader, RoundTripsEveryField) {
  auto r = pointer_heartbeat(60);
  auto e = execution();
  auto c = context();
  c.desktop_matches = false;
  c.input_desktop_allowed = true;
  c.foreground_thread_id = 1;
  c.foreground_gui_flags = 2;
  c.foreground_capture = true;
  c.pointer_thread_id = 3;
  c.pointer_gui_flags = 4;
  c.pointer_capture = false;
  c.owned_keys = 5;
  c.owned_buttons = 1;
  e.context = c;
  e.backend = InputExecutionBackend::elevated_helper;
  e.sender_elevated = true;
  e.helper_reply = true;
  e.helper_generation = kUuid;
  e.send_requested = 3;
  e.send_inserted = 3;
  e.win32_error = 87;
  e.cursor_position_fallback = true;
  r.input_execution = e;
  r.input_operation = InputOperation::secure_attention;
  r.worker_generation = kUuid;
  r.recovery_request_id = kUuid;
  r.native_input_error = NativeInputError::previous_session_stopping;
  r.sequence = 44;
  r.event_kind = InputEventKind::mouse_wheel;
  r.elapsed_ms = 1.25;
  r.frame_age_ms = 33.3;
  r.ack_age_ms = 0;
  r.queue_depth = 4;
  r.lease_ms = 35000;
  r.count = 7;
  r.hidden = false;
  r.minimized = true;
  r.focused = false;
  r.input_available = true;
  r.elevation_required = false;
  r.code = DiagnosticCode::gesture_ended;
  ControllerKeyboardStatus k;
  // The numbers run from 1 to 8 without repeats, so two counters swapped by the writer or the
  // reader would break the equality below.
  k.generation = 1; k.running = true; k.foreground = true; k.lease_live = true; k.seen = 2;
  k.ignored_injected = 3; k.ignored_focus = 4; k.ignored_expired = 5; k.queued = 6;
  k.emitted = 7; k.emit_failed = 8;
  r.keyboard = k;

  std::string text;
  serialize_diagnostic_record(r, text);
  auto back = read_diagnostic_record(json::parse(text));
  ASSERT_TRUE(back) << back.error();
  // Compares the complete record, so doubles such as 33.3 must come back to exactly the same
  // value, not just a near one.
  EXPECT_EQ(*back, r);
  // The sorted log form reads back to the same record too.
  auto sorted = read_diagnostic_record(json::parse(velto::json::write_sorted(diagnostic_record_json(r))));
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(*sorted, r);
}

TEST(DiagnosticRecordReader, RefusesWhatIsNotTheRecord) {
  struct Bad { const char* text; const char* error_has; };
  // Each text is well-formed JSON, so the refusal comes from the reader and not from the parser.
  // Names are matched by exact letter case, null in a required field counts as missing, and
  // unknown fields are refused in nested objects too. Two numbers sit one past their type:
  // 4294967296 is 2^32 for senderPid and 18446744073709551616 is 2^64 for sequence.
  const Bad cases[] = {
      {R"({"origin":"host_js","atMs":1,"stage":"send","extra":1})", "unknown field `extra`"},
      {R"({"origin":"HOST_JS","atMs":1,"stage":"send"})", "HOST_JS"},
      {R"({"origin":"host_js","atMs":1})", "missing field `stage`"},
      {R"({"atMs":1,"stage":"send"})", "missing field `origin`"},
      {R"({"origin":"host_js","atMs":null,"stage":"send"})", "missing field `atMs`"},
      {R"({"origin":"host_js","atMs":"1","stage":"send"})", "atMs"},
      {R"({"origin":"host_js","atMs":1,"stage":"send","sequence":1.5})", "sequence"},
      {R"({"origin":"host_js","atMs":1,"stage":"send","sequence":-1})", "sequence"},
      {R"({"origin":"host_js","atMs":1,"stage":"send","sequence":18446744073709551616})", "sequence"},
      {R"({"origin":"host_js","atMs":1,"stage":"send","hidden":1})", "hidden"},
      {R"({"origin":"host_js","atMs":1,"stage":"send","code":"OK"})", "OK"},
      {R"({"origin":"host_js","atMs":1,"stage":"send","eventKind":"text_input"})", "text_input"},
      {R"({"origin":"host_native","atMs":1,"stage":"send","inputExecution":{"backend":"ordinary",)"
       R"("senderPid":4294967296,"helperReply":true}})", "senderPid"},
      {R"({"origin":"host_native","atMs":1,"stage":"send","inputExecution":{"backend":"ordinary",)"
       R"("senderPid":1,"helperReply":true,"other":0}})", "unknown field `other`"},
      {R"({"origin":"host_native","atMs":1,"stage":"send","inputExecution":{"backend":"ordinary",)"
       R"("senderPid":1,"helperReply":true,"context":{"senderThreadId":1,"ownedKeys":0,"x":null}}})",
       "unknown field `x`"},
      {R"({"origin":"host_native","atMs":1,"stage":"send","inputExecution":{"backend":"ordinary",)"
       R"("senderPid":1,"helperReply":true,"context":{"senderThreadId":1,"ownedKeys":0}}})",
       "missing field `ownedButtons`"},
      {R"({"origin":"controller_native","atMs":1,"stage":"send","keyboard":{"generation":1}})",
       "missing field `running`"},
      {R"({"origin":"host_js","atMs":1,"stage":"send","inputExecution":[]})", "array"},
      {R"([1,2,3])", "array"},
  };
  for (const auto& c : cases) {
    auto r = read_diagnostic_record(json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(DiagnosticRecordReader, NullMeansAbsentAndNumbersWiden) {
  // Here null is allowed because these fields are optional, unlike atMs in the refused cases.
  // Members may arrive out of the written order, and the integers 3 and 2 are read into double
  // fields. -0 is accepted for the unsigned sequence, where -1 is refused.
  auto r = read_diagnostic_record(json::parse(
      R"({"stage":"grant","leaseMs":null,"origin":"host_js","atMs":3,"count":2,"sequence":-0,)"
      R"("inputExecution":null,"keyboard":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->lease_ms);
  EXPECT_FALSE(r->input_execution);
  EXPECT_EQ(r->at_ms, 3.0);
  EXPECT_EQ(r->count, 2.0);
  EXPECT_EQ(r->sequence, 0u);  // reads; the value rules refuse it separately
  // The reader checks shape and type, and the validator checks ranges, such as a sequence of at
  // least 1. Code that takes records from JSON and needs valid values therefore has to call both.
  EXPECT_FALSE(validate_diagnostic_record(*r));
}

TEST(DiagnosticRecordMappings, InputErrorCodes) {
  // The two mappings fall back separately. Unmatched text gives input_injection_failed in one and
  // other in the second, and input_worker_unavailable has its own native error although its
  // diagnostic code is the general one.
  EXPECT_EQ(diagnostic_code_for_input_error("input_queue_full"), DiagnosticCode::input_queue_full);
  EXPECT_EQ(native_input_error_for_code("input_queue_full"), NativeInputError::queue_full);
  EXPECT_EQ(diagnostic_code_for_input_error("input_worker_unavailable"),
            DiagnosticCode::input_injection_failed);
  EXPECT_EQ(native_input_error_for_code("input_worker_unavailable"),
            NativeInputError::worker_unavailable);
  EXPECT_EQ(diagnostic_code_for_input_error(""), DiagnosticCode::input_injection_failed);
  EXPECT_EQ(native_input_error_for_code(""), NativeInputError::other);
  EXPECT_EQ(native_input_error_for_code("input_previous_session_stopping"),
            NativeInputError::previous_session_stopping);
  // Matching is exact: upper case, a missing input_ prefix or a trailing space, as in the calls
  // below, leads to the fallback value.
  EXPECT_EQ(native_input_error_for_code("INPUT_QUEUE_FULL"), NativeInputError::other);
  EXPECT_EQ(native_input_error_for_code("queue_full"), NativeInputError::other);
  EXPECT_EQ(diagnostic_code_for_input_error("input_queue_stale "), DiagnosticCode::input_injection_failed);
  EXPECT_EQ(diagnostic_code_text(DiagnosticCode::input_queue_stale), "input_queue_stale");
  EXPECT_EQ(diagnostic_stage_text(DiagnosticStage::frame), "frame");
  EXPECT_EQ(diagnostic_origin_text(DiagnosticOrigin::controller_native), "controller_native");
}

TEST(DiagnosticRecordClock, NativeRecordsStartFromTheEpoch) {
  // Called before the first record is made, so that its time is measured from an epoch already
  // set.
  force_diagnostic_epoch();
  auto a = new_diagnostic_record(DiagnosticStage::received);
  auto b = new_diagnostic_record(DiagnosticStage::applied);
  EXPECT_EQ(a.origin, DiagnosticOrigin::host_native);
  EXPECT_EQ(b.stage, DiagnosticStage::applied);
  EXPECT_GE(a.at_ms, 0.0);
  EXPECT_GE(b.at_ms, a.at_ms);
  EXPECT_TRUE(validate_diagnostic_record(a));
}

}  // namespace
}  // namespace velto::session_log
