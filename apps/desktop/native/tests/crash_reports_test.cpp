// test-env: display bus
// Crash reports: the collection over a fixture lifecycle folder, the payload built
// from fixture logs, the upload through the system's curl to a stand-in HTTPS server on
// 127.0.0.1, and the four commands through the router behind a real shell.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "session_log/crash_reports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "commands.h"
#include "session_log/crash_commands.h"
#include "session_log/diagnostic_record.h"
#include "session_log/diagnostics_sink.h"
#include "session_log/log_files.h"
#include "session_log/session_event.h"
#include "support/session_log_support.h"
#include "velto/common/json.h"
#include "velto/common/runtime.h"
#include "velto/webview-shell/testing.h"

namespace velto::session_log {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempDataHome;

// Two distinct runs: this id belongs to the test process itself, while kId is the earlier run that
// the fixtures present as crashed.
constexpr const char* kCurrent = "9b2f1c3e-4d5a-4b6c-8d7e-0f1a2b3c4d5e";
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A fixed clock in Unix milliseconds for scan_crash_records_at, so that age limits can be tested
// to the millisecond. Tests that call functions without a time argument use unix_time_ms()
// instead.
constexpr std::uint64_t kNow = 1'800'000'000'000ULL;

// The test process's run id: the record of the current run is never a crash.
const bool g_run_id_set = [] {
  set_run_id(kCurrent);
  return true;
}();

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is flushed and closed before the function returns and a scan may follow at once.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A process id that no process has: a child that has been waited for.
std::uint32_t dead_pid() {
  // The child leaves through _exit, which skips exit handlers and does not flush the stdio buffers
  // copied from the parent. Waiting for it matters: an unreaped child remains as a zombie whose
  // process id still exists.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

// Builds an open record, one whose end, kind and exit code are null. Whether it counts as a crash
// then rests on the process id and the marker files; tests that need an ended run fill in the null
// fields.
Json record_json(const std::string& id, std::uint64_t started, std::uint32_t pid) {
  return {{"schemaVersion", 1}, {"instance", id}, {"pid", pid}, {"version", "0.1.165"},
          {"startedAt", started}, {"endedAt", nullptr}, {"kind", nullptr}, {"exitCode", nullptr}};
}

// The number is zero-padded hex in the first and last groups, so text order equals number order,
// which the sorted expectations rely on. For 10 the result is
// 0000000a-0000-4000-8000-00000000000a: 36 characters and a terminator, within the 40-byte buffer.
std::string uuid_n(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

// One row of the scan table. The edit runs on a fresh open record with a dead process id before it
// is written, so a row states just what differs from a run that would be reported as interrupted.
struct CollectionCase {
  const char* name;
  std::function<void(Json&)> edit;
  std::function<void(const fs::path& folder)> setup;  // after the record is written
  const char* kind;                                     // nullptr: not reported
  const char* file_name = nullptr;                      // instead of "<id>.json"
};

TEST(CrashCollection, ClassifiesAndSkipsByTheRecordAndTheFolder) {
  const std::uint32_t dead = dead_pid();
  const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t ninety = kCrashMaxAgeMs;
  // The end lies 10 ms after the start, thus at kNow - 90, inside the accepted times. The returned
  // lambda captures by value because it outlives these parameters.
  auto ended = [](std::optional<const char*> kind, std::optional<std::uint32_t> code) {
    return [=](Json& r) {
      r["endedAt"] = r["startedAt"].get<std::uint64_t>() + 10;
      r["kind"] = kind ? Json(*kind) : Json(nullptr);
      r["exitCode"] = code ? Json(*code) : Json(nullptr);
    };
  };
  // A marker is an empty file beside the record with the same stem. A user or update marker
  // explains an open record whose process is gone, so it is not reported; a panic marker leaves it
  // interrupted.
  auto marker = [](const char* ext) {
    return [=](const fs::path& folder) { write(folder / (std::string(kId) + "." + ext), ""); };
  };
  auto set = [](const char* key, Json value) { return [=](Json& r) { r[key] = value; }; };
  // Exit codes are stored unsigned but judged as signed 32-bit values: 4294967295 is -1, and
  // 2147483648 is the first value with the sign bit set. The rows on end times start from a panic
  // end, which would be reported, so the shifted time alone must exclude them: the start is kNow -
  // 100, and kNow - 101 is one millisecond too early.
  const std::vector<CollectionCase> cases = {
      {"user end, exit 0", ended("user", 0u), {}, nullptr},
      {"user end, negative status", ended("user", 4294967295u), {}, "unexpected"},
      {"status 2147483648 is negative", ended("update", 2147483648u), {}, "unexpected"},
      {"status 2147483647 is not", ended("update", 2147483647u), {}, nullptr},
      {"panic end, negative status", ended("panic", 4294967295u), {}, "panic"},
      {"panic end, exit 0", ended("panic", 0u), {}, "panic"},
      {"unexpected end, no status", ended("unexpected", std::nullopt), {}, "unexpected"},
      {"open, process gone", set("pid", dead), {}, "interrupted"},
      {"open, process gone, user marker", set("pid", dead), marker("user"), nullptr},
      {"open, process gone, update marker", set("pid", dead), marker("update"), nullptr},
      {"open, process gone, panic marker", set("pid", dead), marker("panic"), "interrupted"},
      {"open, our own live pid", set("pid", own), {}, nullptr},
      {"open, pid 1 lives", set("pid", 1u), {}, nullptr},
      {"open with a kind", [&](Json& r) { r["pid"] = dead; r["kind"] = "panic"; }, {}, nullptr},
      {"pid 0", set("pid", 0u), {}, nullptr},
      {"schema 2", [&](Json& r) { r["pid"] = dead; r["schemaVersion"] = 2; }, {}, nullptr},
      {"instance not UUID", [&](Json& r) { r["pid"] = dead; r["instance"] = "not-a-uuid"; }, {}, nullptr,
       "not-a-uuid.json"},
      {"the current run", [&](Json& r) { r["pid"] = dead; r["instance"] = kCurrent; }, {}, nullptr,
       "9b2f1c3e-4d5a-4b6c-8d7e-0f1a2b3c4d5e.json"},
      {"exactly 90 days", [&](Json& r) { r["pid"] = dead; r["startedAt"] = kNow - ninety; }, {}, "interrupted"},
      {"90 days and 1 ms", [&](Json& r) { r["pid"] = dead; r["startedAt"] = kNow - ninety - 1; }, {}, nullptr},
      {"started now", [&](Json& r) { r["pid"] = dead; r["startedAt"] = kNow; }, {}, "interrupted"},
      {"started in the future", [&](Json& r) { r["pid"] = dead; r["startedAt"] = kNow + 1; }, {}, nullptr},
      {"started at 0", [&](Json& r) { r["pid"] = dead; r["startedAt"] = 0; }, {}, nullptr},
      {"ended before started", [&](Json& r) { ended("panic", 0u)(r); r["endedAt"] = kNow - 101; }, {}, nullptr},
      {"ended after now", [&](Json& r) { ended("panic", 0u)(r); r["endedAt"] = kNow + 1; }, {}, nullptr},
      {"version 99999.0.12345", [&](Json& r) { r["pid"] = dead; r["version"] = "99999.0.12345"; }, {}, "interrupted"},
      {"version of two groups", [&](Json& r) { r["pid"] = dead; r["version"] = "0.1"; }, {}, nullptr},
      {"version of four groups", [&](Json& r) { r["pid"] = dead; r["version"] = "0.1.2.3"; }, {}, nullptr},
      {"version group of six digits", [&](Json& r) { r["pid"] = dead; r["version"] = "0.1.123456"; }, {}, nullptr},
      {"version with a letter", [&](Json& r) { r["pid"] = dead; r["version"] = "0.1.16a"; }, {}, nullptr},
      {"stem not the instance", set("pid", dead), {}, nullptr, "7c9e6679-7425-40de-944b-e07fc1f90ae7.json"},
      {"extension JSON", set("pid", dead), {}, nullptr, "0f8fad5b-d9cb-469f-a165-70867728950e.JSON"},
      {"no stem", set("pid", dead), {}, nullptr, ".json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each row keeps the record and markers of one row out of the next scan.
    TempDataHome home;
    const fs::path folder = home.logs() / "lifecycle";
    Json r = record_json(kId, kNow - 100, dead);
    c.edit(r);
    // Rows that change the instance also name the file after it. Otherwise the check that the stem
    // equals the instance would exclude the record first, and the row would prove nothing about
    // the UUID or current-run check.
    write(folder / (c.file_name ? c.file_name : std::string(kId) + ".json"), r.dump());
    if (c.setup) c.setup(folder);
    auto scanned = scan_crash_records_at(folder, kCrashListEntries, kNow);
    ASSERT_TRUE(scanned);
    if (c.kind == nullptr) {
      EXPECT_TRUE(scanned->empty());
    } else {
      ASSERT_EQ(scanned->size(), 1u);
      EXPECT_EQ(scanned->front().kind, std::string(c.kind));
      // The expectation is the decoded file with its kind replaced by the classification, so the
      // other fields must come through the scan unchanged. In the row with a user end and a
      // negative status, the file says user and the scan must say unexpected.
      CrashLifecycle expected = decode_crash_lifecycle(r.dump()).value();
      expected.kind = c.kind;
      EXPECT_EQ(scanned->front(), expected);
    }
  }
}

TEST(CrashCollection, SkipsOversizedAndLinkedFiles) {
  TempDataHome home;
  const fs::path folder = home.logs() / "lifecycle";
  Json r = record_json(kId, kNow - 100, dead_pid());
  std::string text = r.dump();
  // Padded with blanks to 2048 bytes it is read; one byte more and it is not.
  text.append(2048 - text.size(), ' ');
  write(folder / (std::string(kId) + ".json"), text);
  EXPECT_EQ(scan_crash_records_at(folder, kCrashListEntries, kNow)->size(), 1u);
  write(folder / (std::string(kId) + ".json"), text + " ");
  EXPECT_TRUE(scan_crash_records_at(folder, kCrashListEntries, kNow)->empty());

  // The link target holds a record that would be reported as a regular file, so the link itself is
  // what excludes it.
  write(home.root() / "elsewhere.json", r.dump());
  // The regular file has to go first, since create_symlink fails when its path already exists.
  fs::remove(folder / (std::string(kId) + ".json"));
  fs::create_symlink(home.root() / "elsewhere.json", folder / (std::string(kId) + ".json"));
  EXPECT_TRUE(scan_crash_records_at(folder, kCrashListEntries, kNow)->empty());
}

TEST(CrashCollection, ListKeepsTheNewestTenAndTheClearHasNoLimit) {
  TempDataHome home;
  const fs::path folder = home.logs() / "lifecycle";
  // No record has been written yet; an empty history must list as empty and clear successfully
  // rather than fail.
  EXPECT_TRUE(list_crash_records(folder).empty());
  CrashReportSwitch sw;
  EXPECT_TRUE(clear_crash_reports(sw, folder));

  // These calls take no clock, so the records start close to the real time and stay inside the age
  // limits.
  const std::uint64_t now = unix_time_ms();
  const std::uint32_t dead = dead_pid();
  for (unsigned i = 0; i < 11; ++i) {
    // A higher index started one millisecond later, which gives the records a strict order by age.
    write(folder / (uuid_n(i) + ".json"), record_json(uuid_n(i), now - 1000 + i, dead).dump());
  }
  // The receipt for record 3 must not drop that record from the list, and the clear below has to
  // remove it along with the record.
  write(folder / (uuid_n(3) + ".sent"), "{}");
  auto listed = list_crash_records(folder);
  ASSERT_EQ(listed.size(), 10u);
  // Newest first: position 0 is record 10 and position 9 is record 1. Record 0, the oldest of the
  // eleven, is cut off.
  for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(listed[i].instance, uuid_n(10 - i));

  // An ordinary end stays through the clear.
  Json ordinary = record_json(uuid_n(5000), now - 5, dead);
  ordinary["endedAt"] = now - 1;
  ordinary["kind"] = "user";
  ordinary["exitCode"] = 0;
  write(folder / (uuid_n(5000) + ".json"), ordinary.dump());
  ASSERT_TRUE(clear_crash_reports(sw, folder));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  // Directory order is unspecified, but a plain comparison works because a single name may remain.
  EXPECT_EQ(left, std::vector<std::string>{uuid_n(5000) + ".json"});
}

TEST(CrashCollection, TheListExaminesTwoThousandEntriesAndTheClearAll) {
  TempDataHome home;
  const fs::path folder = home.logs() / "lifecycle";
  const std::uint64_t now = unix_time_ms();
  const std::uint32_t dead = dead_pid();
  // One file more than the list's bound, so exactly one entry stays unexamined.
  for (unsigned i = 0; i < 2001; ++i) {
    write(folder / (uuid_n(i) + ".json"), record_json(uuid_n(i), now - 1000, dead).dump());
  }
  std::string last;
  // Notes the entry that directory iteration yields last. The folder is not changed before the
  // scan, so the scan is expected to meet the entries in the same order and stop just before this
  // one.
  for (const auto& e : fs::directory_iterator(folder)) last = e.path().stem().string();
  auto bounded = scan_crash_records(folder, kCrashListEntries);
  ASSERT_TRUE(bounded);
  // The scan itself does not apply the limit of ten; that cut belongs to list_crash_records.
  ASSERT_EQ(bounded->size(), 2000u);
  for (const auto& r : *bounded) EXPECT_NE(r.instance, last);
  CrashReportSwitch sw;
  ASSERT_TRUE(clear_crash_reports(sw, folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

// Payload ---------------------------------------------------------------------------

SessionEvent event(const char* kind, const std::string& session, const char* role = "host") {
  SessionEvent e;
  e.event = kind;
  e.session_id = session;
  e.role = role;
  return e;
}

// Passing nullopt as the run writes a null runId. The default is the crashed run, so the line
// counts for crashed() when its time fits.
std::string event_line(const SessionEvent& e, std::uint64_t at, std::optional<std::string> run = kId) {
  return session_event_log_line(e, at, run) + "\n";
}

// The time doubles as a label: tests give each line its own value and later recognise the kept
// summaries by it.
std::string diag_line(double at, const std::string& run = kId, const std::string& session = uuid_n(7),
                      std::optional<DiagnosticCode> code = std::nullopt) {
  DiagnosticItem item;
  item.session_id = session;
  item.record.origin = DiagnosticOrigin::host_js;
  item.record.at_ms = at;
  item.record.stage = DiagnosticStage::applied;
  item.record.code = code;
  return diagnostic_log_line(item, run) + "\n";
}

// By default a panic that ran from 1000 to 2000, which sets the window that event times are
// checked against. Passing nullopt gives an open, interrupted record with no exit code, whose
// window has no recorded end.
CrashLifecycle crashed(std::optional<std::uint64_t> ended = 2000) {
  CrashLifecycle r;
  r.instance = kId;
  r.pid = 4242;
  r.version = "0.1.165";
  r.started_at = 1000;
  r.ended_at = ended;
  r.kind = ended ? "panic" : "interrupted";
  if (ended) r.exit_code = 101;
  return r;
}

TEST(CrashPayload, SessionsFromTheEventLogsByteExact) {
  TempDataHome home;
  const fs::path logs = home.logs();
  const std::string a = uuid_n(0xa), b = uuid_n(0xb);
  // Session b shows how lines merge. Its role stays controller from the first line although later
  // lines say host, and the second start replaces the first, giving 1250 and not 1200. The three
  // lines for session a must leave no trace: two fall outside 1000 to 2000 and one belongs to
  // another run.
  std::string previous = event_line(event("connection_requested", b, "controller"), 1100) +
                         event_line(event("connection_started", b), 1200) +
                         event_line(event("connection_started", b), 1250) +
                         event_line(event("connection_requested", a), 999) +  // before the start
                         event_line(event("connection_started", a), 2001) +   // after the end
                         event_line(event("connection_requested", a), 1300, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  // The broken line in the middle must not stop the reading. The last line has no newline and a
  // null runId, yet counts for a closed record because its time, 1500, lies within the run; it
  // supplies the start of session a.
  std::string current = event_line(event("connection_ended", b), 1900) +
                        event_line(event("file_started", a), 1400) + "not json\n" +
                        R"({"at":1500,"record":{"event":"connection_started","sessionId":")" + a +
                        R"(","role":"host"},"runId":null})";
  write(logs / "events.previous.jsonl", previous);
  write(logs / "events.jsonl", current);
  // Keys are in sorted order, and sessions are sorted by id, so a comes before b although b was
  // seen first. A session time that was not seen is left out of its object, while a missing end at
  // the top level is written as null, as the open record below shows.
  const std::string expected =
      R"({"appVersion":"0.1.165","diagnostics":[],"endedAt":2000,"exitCode":101,"kind":"panic","platform":"linux",)"
      R"("reportId":"0f8fad5b-d9cb-469f-a165-70867728950e","schemaVersion":1,"sessions":[)"
      R"({"role":"host","sessionId":")" + a + R"(","startedAt":1500},)"
      R"({"endedAt":1900,"requestedAt":1100,"role":"controller","sessionId":")" + b + R"(","startedAt":1250}],)"
      R"("startedAt":1000})";
  EXPECT_EQ(json::write_sorted(build_crash_report_payload(crashed(), logs)), expected);

  // An open record: a null runId does not count, and the upper bound is now.
  const Json open = build_crash_report_payload(crashed(std::nullopt), logs);
  ASSERT_EQ(open["sessions"].size(), 2u);
  // The null-runId line is left out; the line after the record's old end now counts.
  EXPECT_EQ(open["sessions"][0], (Json{{"role", "host"}, {"sessionId", a}, {"startedAt", 2001}}));
  EXPECT_EQ(open["endedAt"], nullptr);
  EXPECT_EQ(open["exitCode"], nullptr);
  EXPECT_EQ(open["kind"], "interrupted");
}

// Lines in the writer's own form are read without the JSON parser; each line below, and
// the same line with a space after its first brace (which only the parser reads), must
// count alike, for a closed and for an open record.
TEST(CrashPayload, WriterFormLinesCountAsTheParserReadsThem) {
  const std::string a = uuid_n(0xa);
  SessionEvent ended = event("connection_ended", a);
  ended.reason = "relay_reconnect_timeout";
  SessionEvent interrupted = event("connection_interrupted", a, "controller");
  interrupted.reason = "host_offline";
  interrupted.close_code = 1006;
  SessionEvent file = event("file_finished", a);
  file.transfer_id = uuid_n(0xf);
  file.bytes = 4096;
  file.verified = true;
  const std::string plain = session_event_log_line(event("connection_started", a), 1500, std::string(kId));
  // Replaces the first occurrence and works on its own copy of the line. The text must be present:
  // with no match, find returns npos and replace throws.
  auto with = [&](std::string from, const std::string& what, const std::string& by) {
    from.replace(from.find(what), what.size(), by);
    return from;
  };
  // The lines cover plain writer output, numbers in other notations, an escaped string, unknown,
  // missing, repeated and reordered keys, and out-of-range values. For instance
  // 99999999999999999999 exceeds the largest unsigned 64-bit value, 18446744073709551615. The loop
  // below does not say which lines count, just that both ways of reading agree.
  const std::vector<std::string> lines = {
      plain,
      session_event_log_line(event("connection_requested", a, "controller"), 1200, std::string(kId)),
      session_event_log_line(ended, 1900, std::string(kId)),
      session_event_log_line(interrupted, 1800, std::string(kId)),
      session_event_log_line(file, 1700, std::string(kId)),
      session_event_log_line(event("connection_started", a), 1500, std::nullopt),
      session_event_log_line(event("connection_started", a), 1500, "7c9e6679-7425-40de-944b-e07fc1f90ae7"),
      session_event_log_line(event("connection_started", a), 999, std::string(kId)),
      session_event_log_line(event("connection_started", a), 2001, std::string(kId)),
      with(plain, "1500", "01500"),
      with(plain, "1500", "1500.0"),
      with(plain, "1500", "15e2"),
      with(plain, "1500", "99999999999999999999"),
      with(plain, "\"host\"", "\"ho\\u0073t\""),
      with(plain, "\"host\"", "\"visitor\""),
      with(plain, "\"event\"", "\"unknown\""),
      with(plain, "\"event\":\"connection_started\",", ""),
      with(plain, "\"role\":\"host\"", "\"role\":\"host\",\"role\":\"controller\""),
      with(plain, "{\"event\"", "{\"role\":\"host\",\"event\""),
      with(plain, "\"role\":\"host\"", "\"reason\":null,\"role\":\"host\""),
      with(session_event_log_line(interrupted, 1800, std::string(kId)), "1006", "70000"),
      with(session_event_log_line(interrupted, 1800, std::string(kId)), "1006", "999"),
      with(session_event_log_line(file, 1700, std::string(kId)), "true", "1"),
      with(plain, ",\"version\"", ",\"extra\":1,\"version\""),
      with(plain, "\"version\":", "\"version\":7,\"v\":"),
      plain + " ",
  };
  for (const auto& record : {crashed(), crashed(std::nullopt)}) {
    // The open record gets an upper bound of 5000, so the line at 2001, which is too late for the
    // closed record, falls inside its window.
    const std::uint64_t upper = record.ended_at ? *record.ended_at : 5000;
    for (const auto& line : lines) {
      // New vectors for each line, because add_crash_event_line merges into what it is given and
      // an earlier line could hide a difference.
      std::vector<CrashSessionSummary> fast, full;
      add_crash_event_line(line, record, upper, fast);
      add_crash_event_line(with(line, "{", "{ "), record, upper, full);
      ASSERT_EQ(fast.size(), full.size()) << line;
      for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(std::tie(fast[i].session_id, fast[i].role, fast[i].requested_at, fast[i].started_at, fast[i].ended_at),
                  std::tie(full[i].session_id, full[i].role, full[i].requested_at, full[i].started_at, full[i].ended_at))
            << line;
      }
    }
  }
  // The writer's lines themselves do count.
  std::vector<CrashSessionSummary> sessions;
  // Without this check the loop above would also pass if both readings ignored everything, since
  // two empty results are equal.
  add_crash_event_line(plain, crashed(), 2000, sessions);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].started_at, 1500u);
}

TEST(CrashPayload, ARunIdOnlyItsBytesCannotSettleIsDecodedInFull) {
  TempDataHome home;
  // The same run id with its first digit escaped, and one with its last: both count.
  std::string escaped = diag_line(1);
  // Only the first character is replaced: the digit 0 becomes its six-character escape. The
  // decoded id is unchanged, but a search for the plain id in the raw bytes no longer finds it.
  escaped.replace(escaped.find(kId), 1, "\\u0030");
  std::string tail_escaped = diag_line(2);
  // The id has 36 characters, so offset 35 is its last one, the letter e, which is 0065 in hex.
  tail_escaped.replace(tail_escaped.find(kId) + 35, 1, "\\u0065");
  // Another run's id, plainly written, does not.
  write(home.logs() / "diagnostics.jsonl",
        escaped + tail_escaped + diag_line(3, "7c9e6679-7425-40de-944b-e07fc1f90ae7") + diag_line(4));
  const Json p = build_crash_report_payload(crashed(), home.logs());
  ASSERT_EQ(p["diagnostics"].size(), 3u);
  EXPECT_EQ(p["diagnostics"][0]["atMs"], 1);
  EXPECT_EQ(p["diagnostics"][1]["atMs"], 2);
  EXPECT_EQ(p["diagnostics"][2]["atMs"], 4);
}

TEST(CrashPayload, SixteenSessionsKeepUpdatingAndLaterOnesAreIgnored) {
  TempDataHome home;
  std::string lines;
  // First appearance in descending id order; the array is by sessionId.
  for (unsigned i = 20; i >= 1; --i) lines += event_line(event("connection_requested", uuid_n(i)), 1000 + i);
  // Sessions 20 down to 5 fill the sixteen places, and 4 to 1 come too late. Session 5 took the
  // last place, so this event, arriving after the limit was reached, shows that a known session is
  // still updated.
  lines += event_line(event("connection_started", uuid_n(5)), 1500);
  write(home.logs() / "events.jsonl", lines);
  const Json p = build_crash_report_payload(crashed(), home.logs());
  ASSERT_EQ(p["sessions"].size(), 16u);
  // Index 0 is session 5 and index 15 is session 20.
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(p["sessions"][i]["sessionId"], uuid_n(i + 5));
  EXPECT_EQ(p["sessions"][0]["startedAt"], 1500);
}

TEST(CrashPayload, DiagnosticsKeepTheLastTwentyFourAndTrimToFit) {
  TempDataHome home;
  std::string previous, current;
  for (int i = 0; i < 10; ++i) previous += diag_line(i);
  for (int i = 10; i < 30; ++i) current += diag_line(i);
  // The two lines to be refused are put last on purpose. If either took a place among the last 24,
  // it would push out an older summary and shift the times checked below.
  current += diag_line(99, "7c9e6679-7425-40de-944b-e07fc1f90ae7");  // another run
  current += diag_line(98, kId, "not-a-uuid");
  write(home.logs() / "diagnostics.previous.jsonl", previous);
  write(home.logs() / "diagnostics.jsonl", current);
  Json p = build_crash_report_payload(crashed(), home.logs());
  ASSERT_EQ(p["diagnostics"].size(), 24u);
  // Thirty valid lines, numbered 0 to 29 across both files, leave 6 to 29 once the last 24 are
  // kept. That holds only if the previous file is read before the current one.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(p["diagnostics"][i]["atMs"], 6 + i);
  EXPECT_EQ(json::write_sorted(p["diagnostics"][0]),
            R"({"atMs":6.0,"origin":"host_js","sessionId":")" + uuid_n(7) + R"(","stage":"applied"})");

  // A payload of 8500 bytes with its 24 summaries (a long version text makes up the
  // size): the oldest summaries go one at a time until it fits; sessions stay.
  write(home.logs() / "events.jsonl", event_line(event("connection_started", uuid_n(1)), 1500));
  CrashLifecycle r = crashed();
  // Measured with the event file already in place, so the session is part of the size. The padding
  // is then exact, since each added 9 lengthens the written JSON by one byte.
  const std::size_t full = json::write_sorted(build_crash_report_payload(r, home.logs())).size();
  r.version.append(8500 - full, '9');
  Json all = build_crash_report_payload(r, home.logs());
  // The builder has already trimmed this payload, so the 24 summaries are put back by hand to
  // obtain the untrimmed form, and its size is checked before it serves as a reference.
  all["diagnostics"] = Json::array();
  for (int i = 6; i < 30; ++i) all["diagnostics"].push_back(p["diagnostics"][i - 6]);
  ASSERT_EQ(json::write_sorted(all).size(), 8500u);
  p = build_crash_report_payload(r, home.logs());
  EXPECT_LE(json::write_sorted(p).size(), kCrashPayloadLimit);
  EXPECT_EQ(p["sessions"].size(), 1u);
  const std::size_t kept = p["diagnostics"].size();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 24u);
  EXPECT_EQ(p["diagnostics"].back()["atMs"], 29);
  Json one_more = p;
  // Adds back the newest summary that was dropped. The kept ones are the last of the 24, so with
  // 20 kept they start at index 4 and the newest dropped is at 24 - 20 - 1 = 3. If that larger
  // payload is over the limit, the trimming stopped as early as it could.
  one_more["diagnostics"].insert(one_more["diagnostics"].begin(), all["diagnostics"][24 - kept - 1]);
  EXPECT_GT(json::write_sorted(one_more).size(), kCrashPayloadLimit);

  // Even with no summaries it does not fit: the payload comes back over the limit.
  r.version.append(9000, '9');
  p = build_crash_report_payload(r, home.logs());
  EXPECT_TRUE(p["diagnostics"].empty());
  EXPECT_GT(json::write_sorted(p).size(), kCrashPayloadLimit);
}

TEST(CrashPayload, AnOversizedEventLogIsSkippedWhileItsPreviousGenerationIsRead) {
  TempDataHome home;
  write(home.logs() / "events.previous.jsonl", event_line(event("connection_started", uuid_n(1)), 1500));
  std::string big = event_line(event("connection_started", uuid_n(2)), 1600);
  // Filled with newlines to one byte over the limit. The first line is valid and would add session
  // 2 if the file were read, so a single session proves that the whole file was skipped.
  big.append(kCrashLogReadLimit + 1 - big.size(), '\n');
  write(home.logs() / "events.jsonl", big);
  Json p = build_crash_report_payload(crashed(), home.logs());
  ASSERT_EQ(p["sessions"].size(), 1u);
  EXPECT_EQ(p["sessions"][0]["sessionId"], uuid_n(1));
  // A line of 8192 bytes counts; one of 8193 bytes does not.
  for (std::size_t length : {8192u, 8193u}) {
    std::string line = event_line(event("connection_started", uuid_n(3)), 1600);
    // The newline is taken off before padding so that the length counts the line alone. Trailing
    // blanks are valid JSON whitespace, which leaves the length as the one reason to refuse it.
    line.pop_back();
    line.append(length - line.size(), ' ');
    write(home.logs() / "events.jsonl", line);
    p = build_crash_report_payload(crashed(), home.logs());
    // The previous generation still supplies session 1, so the totals are 2 with the 8192-byte
    // line and 1 without it.
    EXPECT_EQ(p["sessions"].size(), length == 8192u ? 2u : 1u) << length;
  }
}

// Acceptance needs the boolean true and the report id in exactly the same spelling. Key order and
// extra keys do not matter, but the upper-case form of the same UUID is refused.
TEST(CrashPayload, ReplyCheck) {
  struct Case {
    const char* reply;
    bool accepted;
  } cases[] = {
      {R"({"accepted":true,"reportId":"0f8fad5b-d9cb-469f-a165-70867728950e"})", true},
      {R"({"reportId":"0f8fad5b-d9cb-469f-a165-70867728950e","accepted":true,"extra":1})", true},
      {R"({"accepted":true,"reportId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", false},
      {R"({"accepted":"true","reportId":"0f8fad5b-d9cb-469f-a165-70867728950e"})", false},
      {R"({"accepted":false,"reportId":"0f8fad5b-d9cb-469f-a165-70867728950e"})", false},
      {R"({"reportId":"0f8fad5b-d9cb-469f-a165-70867728950e"})", false},
      {R"([true,"0f8fad5b-d9cb-469f-a165-70867728950e"])", false},
      {R"({"accepted":true,"reportId":null})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_reply_accepted(c.reply, kId), c.accepted) << c.reply;
}

// Upload and commands --------------------------------------------------------------

// A stand-in for the crash-report endpoint: HTTPS on 127.0.0.1 with a self-signed
// certificate made at start, which curl is given through CURL_CA_BUNDLE. Requests are
// served one at a time.
class StandInHttps {
 public:
  // The delay is spent after the request has been counted and before the answer goes out, which
  // lets a test act while an upload is under way.
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  StandInHttps() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3, the one that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now, in seconds, so a small clock difference does
    // not make the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The client connects by address, so the address must appear as an IP entry among the
    // alternative names. The CA flag lets this self-signed certificate act as its own trust root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      // X509_add_ext stores a copy, so the extension still belongs to this loop and is freed here.
      X509_EXTENSION_free(ext);
    }
    // Signing comes after the names, the key and the extensions, because the signature covers
    // them; a later change would make it invalid.
    X509_sign(cert, key, EVP_sha256());
    ca_path_ = home_.root() / "ca.pem";
    FILE* f = std::fopen(ca_path_.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);

    ssl_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ssl_, cert);
    SSL_CTX_use_PrivateKey(ssl_, key);
    // The context holds its own references to the certificate and key, so the local ones can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    // The port was left at zero in the bind, so the kernel picks a free one and it has to be read
    // back before host() can report it.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the context and the listening socket that the thread uses are ready.
    thread_ = std::thread([this] { serve(); });
  }

  // The shutdown makes the blocked accept4 fail, which ends serve() and lets the join return. The
  // socket is closed and the context freed after the join, because the thread uses both until
  // then.
  ~StandInHttps() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ssl_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const fs::path& ca_path() const { return ca_path_; }
  // The reply stays in force for later requests until it is replaced.
  void reply_with(Reply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (true) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* s = SSL_new(ssl_);
      SSL_set_fd(s, fd);
      // A connection whose handshake fails is dropped without being counted or recorded.
      if (SSL_accept(s) == 1) handle(s);
      SSL_shutdown(s);
      SSL_free(s);
      ::close(fd);
    }
  }

  // Reads until the header and the announced body are complete, since one read may return any part
  // of them. Without a Content-Length the body counts as empty. If the peer closes early, the
  // request is neither recorded nor answered.
  void handle(SSL* s) {
    std::string in;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    while (true) {
      if (header_end == std::string::npos) {
        header_end = in.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          const auto at = in.find("Content-Length: ");
          // The header name with its colon and blank is 16 characters long, so the digits start at
          // that offset. The position test keeps a match inside the body from being taken for the
          // header.
          if (at != std::string::npos && at < header_end) length = std::stoul(in.substr(at + 16));
        }
      }
      // The 4 bytes are the blank line that separates the header from the body.
      if (header_end != std::string::npos && in.size() >= header_end + 4 + length) break;
      int n = SSL_read(s, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(in.substr(header_end + 4, length));
      // Copied under the lock, so the delay and the write below run without it and a test can call
      // bodies() or reply_with() meanwhile.
      reply = reply_;
    }
    // Counted after the body is stored, so a test that sees the count rise can read that body.
    // Counted before the delay, so the same test knows the upload is still waiting.
    ++requests_;
    std::this_thread::sleep_for(reply.delay);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    SSL_write(s, out.data(), static_cast<int>(out.size()));
  }

  TempDataHome home_;
  fs::path ca_path_;
  SSL_CTX* ssl_ = nullptr;
  int listener_ = -1;
  unsigned port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Reply reply_;
  std::vector<std::string> bodies_;
  std::atomic<int> requests_{0};
};

std::string accepted_reply(const std::string& id) {
  return R"({"accepted":true,"reportId":")" + id + R"("})";
}

// The data home with one interrupted run, the stand-in endpoint, and the router's
// four crash commands behind a real shell.
struct CrashApp {
  // Members are built in this order: the server is listening before the constructor asks for its
  // host and certificate path, and the runtime exists before the router that takes it.
  StandInHttps server;
  TempDataHome home;
  Runtime rt;
  commands::Router router{rt};
  std::atomic<bool> host_only{false};
  shell::Builder b;

  CrashApp() {
    // curl honours these variables, and a proxy set on the machine would draw the requests away
    // from the local server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
    ::setenv("CURL_CA_BUNDLE", server.ca_path().c_str(), 1);
    set_crash_service_host(server.host());
    set_crash_upload_program("/usr/bin/curl");
    // An open record, one second old, of a process that is gone, so it is listed as interrupted.
    write(folder() / (std::string(kId) + ".json"), record_json(kId, unix_time_ms() - 1000, dead_pid()).dump());
    server.reply_with({200, accepted_reply(kId), {}});
    // The flag is read again whenever the predicate is called, so a test can switch the process to
    // host only while the app runs.
    register_crash_report_commands(router, [this] { return host_only.load(); });
    b.context(shell::testing::fixture_context("com.velto.crashtest"));
    b.invoke_handler([this](shell::Invocation& inv) { return router.dispatch(inv); });
  }
  // Keeps the path of this fixture's certificate out of the environment of later tests.
  ~CrashApp() { ::unsetenv("CURL_CA_BUNDLE"); }

  fs::path folder() const { return home.logs() / "lifecycle"; }
  fs::path receipt() const { return folder() / (std::string(kId) + ".sent"); }
};

struct Page {
  shell::testing::Driver& d;
  // The name is dumped as JSON to become a quoted script literal. The result is an object holding
  // either ok with the value or err with the code, which the tests compare as a whole.
  Json call(const std::string& name, const Json& args = Json::object(), const std::string& label = "main") {
    return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
  }
  Json send(const std::string& id = kId) { return call("send_crash_report", {{"reportId", id}}); }
};

const Json kNullOk = Json{{"ok", nullptr}};
Json err(std::string_view code) { return Json{{"err", std::string(code)}}; }

template <class Scenario>
void run_crash_app(CrashApp& app, Scenario scenario) {
  // A failed ASSERT returns from this lambda alone, so the scenario is skipped while run_app still
  // finishes. Both windows are awaited because some scenarios call from the startup window too.
  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, shell::testing::Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};
    scenario(p, d);
  });
  EXPECT_EQ(code, 7);
}

TEST(CrashCommands, AnAcceptedSendLeavesAReceiptAndIsNotSentAgain) {
  CrashApp app;
  run_crash_app(app, [&](Page& p, shell::testing::Driver&) {
    // Without an argument the command reports the switch, which is off at first.
    EXPECT_EQ(p.call("crash_report_enabled"), (Json{{"ok", false}}));
    EXPECT_EQ(p.send(), err(kCrashPermissionDenied));  // reporting is off
    EXPECT_EQ(p.call("crash_report_enabled", {{"enabled", true}}), (Json{{"ok", true}}));
    // A null argument reads the switch like a missing one, so it must still be on.
    EXPECT_EQ(p.call("crash_report_enabled", {{"enabled", nullptr}}), (Json{{"ok", true}}));
    Json bad = p.call("crash_report_enabled", {{"enabled", "yes"}});
    ASSERT_TRUE(bad.contains("err"));
    // The wrong type must fail as a bad argument and not pass for a refused window.
    EXPECT_NE(bad["err"], kCrashPermissionDenied);

    Json listed = p.call("list_crash_reports");
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["sent"], false);

    EXPECT_EQ(p.send(), kNullOk);
    EXPECT_EQ(app.server.requests(), 1);
    const Json body = Json::parse(app.server.bodies().at(0));
    EXPECT_EQ(body["reportId"], kId);
    EXPECT_EQ(body["kind"], "interrupted");
    const std::string receipt = testing::read_text(app.receipt());
    // The time of sending varies, so the check covers the text before it and the closing brace.
    EXPECT_TRUE(receipt.starts_with(R"({"reportId":")" + std::string(kId) + R"(","sentAt":)")) << receipt;
    EXPECT_EQ(receipt.back(), '}');

    listed = p.call("list_crash_reports");
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(std::vector<std::string>({"reportId", "appVersion", "platform", "startedAt", "endedAt", "kind",
                                        "exitCode", "sent"}),
              [&] {
                std::vector<std::string> keys;
                // The plain JSON type sorts its keys, which would hide the order the command
                // wrote. The page therefore turns the record into text itself, and ordered_json
                // keeps the keys as they stand there.
                auto ordered = nlohmann::ordered_json::parse(p.d.js("main",
                    "const r = await __VELTO__.invoke('list_crash_reports', {}); return JSON.stringify(r[0]);")
                    .get<std::string>());
                for (auto& [k, v] : ordered.items()) keys.push_back(k);
                return keys;
              }());
    EXPECT_EQ(listed["ok"][0]["sent"], true);
    EXPECT_EQ(listed["ok"][0]["kind"], "interrupted");
    EXPECT_EQ(listed["ok"][0]["platform"], "linux");
    EXPECT_EQ(listed["ok"][0]["endedAt"], nullptr);

    EXPECT_EQ(p.send(), kNullOk);
    EXPECT_EQ(app.server.requests(), 1);  // the receipt ends it before sending

    EXPECT_EQ(p.call("clear_crash_reports"), kNullOk);
    EXPECT_FALSE(fs::exists(app.receipt()));
    // The clear removed the record as well as its receipt, so the run does not come back as
    // unsent.
    EXPECT_EQ(p.call("list_crash_reports"), (Json{{"ok", Json::array()}}));
    EXPECT_EQ(p.call("crash_report_enabled", {{"enabled", false}}), (Json{{"ok", false}}));
  });
}

TEST(CrashCommands, RefusedRepliesAndIdsSendNoReceipt) {
  CrashApp app;
  run_crash_app(app, [&](Page& p, shell::testing::Driver&) {
    ASSERT_EQ(p.call("crash_report_enabled", {{"enabled", true}}), (Json{{"ok", true}}));
    struct Case {
      const char* name;
      StandInHttps::Reply reply;
      const char* code;
    } cases[] = {
        {"id in another case", {200, accepted_reply("0F8FAD5B-D9CB-469F-A165-70867728950E"), {}}, "crash_send_failed"},
        {"accepted as text", {200, R"({"accepted":"true","reportId":")" + std::string(kId) + R"("})", {}},
         "crash_send_failed"},
        {"HTTP 500", {500, accepted_reply(kId), {}}, "crash_send_failed"},
        {"2049-byte reply", {200, accepted_reply(kId) + std::string(2049 - accepted_reply(kId).size(), ' '), {}},
         "crash_send_failed"},
        {"not JSON", {200, "accepted", {}}, "crash_send_failed"},
    };
    int requests = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      app.server.reply_with(c.reply);
      EXPECT_EQ(p.send(), err(c.code));
      // Exactly one more request per row: a failed send is not repeated by itself.
      EXPECT_EQ(app.server.requests(), ++requests);
      EXPECT_FALSE(fs::exists(app.receipt()));
    }
    // Ids that no listed record has exactly, or that are no UUID text, post nothing.
    app.server.reply_with({200, accepted_reply(kId), {}});
    // The first three are other spellings of the listed record's UUID; the id must match as text,
    // not as a value.
    for (const char* id : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                           "{0f8fad5b-d9cb-469f-a165-70867728950e}", "not-an-id", ""}) {
      EXPECT_EQ(p.send(id), err(kCrashUnavailable)) << id;
    }
    EXPECT_EQ(app.server.requests(), requests);
    // A folder where the receipt goes: accepted by the service, but no receipt.
    fs::create_directory(app.receipt());
    // The post has gone out and been accepted by now, hence the separate code and the one extra
    // request. The folder in the way is left as it was.
    EXPECT_EQ(p.send(), err(kCrashReceiptFailed));
    EXPECT_EQ(app.server.requests(), requests + 1);
    EXPECT_TRUE(fs::is_directory(app.receipt()));
    ASSERT_EQ(p.call("crash_report_enabled", {{"enabled", false}}), (Json{{"ok", false}}));
  });
}

TEST(CrashCommands, OneOperationAtATimeAndOnlyForTheMainWindowOfAFullProcess) {
  CrashApp app;
  run_crash_app(app, [&](Page& p, shell::testing::Driver& d) {
    ASSERT_EQ(p.call("crash_report_enabled", {{"enabled", true}}), (Json{{"ok", true}}));
    // Three seconds leave room for the calls below to arrive while the first send is still waiting
    // for its answer.
    app.server.reply_with({200, accepted_reply(kId), std::chrono::milliseconds(3000)});
    // The promise is stored on the window and not awaited, so this script returns at once. Its two
    // handlers give the later result the same ok or err shape as call().
    d.js("main", "window.slow = __VELTO__.invoke('send_crash_report', {reportId: '" + std::string(kId) +
                     "'}).then(ok => ({ok}), err => ({err})); return true;");
    // Waits up to 500 times 10 ms, or 5 seconds, for the request to reach the server; from then on
    // the send is known to be in progress.
    for (int i = 0; i < 500 && app.server.requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(app.server.requests(), 1);
    EXPECT_EQ(p.call("crash_report_enabled", {{"enabled", false}}), err(kCrashBusy));
    // Even reading the switch is refused during a send.
    EXPECT_EQ(p.call("crash_report_enabled"), err(kCrashBusy));
    EXPECT_EQ(p.call("clear_crash_reports"), err(kCrashBusy));
    EXPECT_EQ(p.send(), err(kCrashBusy));
    // Listing is not held up by the send. No receipt exists yet, so the report still shows as
    // unsent.
    Json listed = p.call("list_crash_reports");
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(listed["ok"][0]["sent"], false);
    EXPECT_EQ(d.js("main", "return await window.slow;"), kNullOk);
    // The send refused as busy did not post anything, neither at the time nor after the first one
    // ended.
    EXPECT_EQ(app.server.requests(), 1);

    for (const char* name : {"crash_report_enabled", "list_crash_reports", "clear_crash_reports"}) {
      EXPECT_EQ(p.call(name, Json::object(), "startup"), err(kCrashPermissionDenied)) << name;
    }
    EXPECT_EQ(p.call("send_crash_report", {{"reportId", kId}}, "startup"), err(kCrashPermissionDenied));
    // From here the calls come from the main window again, so the host-only state alone accounts
    // for the refusals.
    app.host_only = true;
    for (const char* name : {"crash_report_enabled", "list_crash_reports", "clear_crash_reports"}) {
      EXPECT_EQ(p.call(name), err(kCrashPermissionDenied)) << name;
    }
    EXPECT_EQ(p.send(), err(kCrashPermissionDenied));
    // The clears refused above, for being busy, from the wrong window and in host-only state, left
    // the record in place.
    EXPECT_TRUE(fs::exists(app.folder() / (std::string(kId) + ".json")));
    app.host_only = false;
    EXPECT_EQ(p.call("crash_report_enabled", {{"enabled", false}}), (Json{{"ok", false}}));
  });
}

TEST(CrashUpload, AProgramThatExitsAtOnceFailsTheWriteWithoutEndingTheProcess) {
  set_crash_upload_program("/bin/true");
  // One mebibyte is more than a pipe holds by default on Linux, so the write cannot finish into
  // the buffer before the program, which reads nothing, has exited.
  Json payload = {{"filler", std::string(1 << 20, 'x')}};
  EXPECT_EQ(upload_crash_report(payload).error(), kCrashSendFailed);
  // Writing to a pipe without a reader raises SIGPIPE. Afterwards the signal may be neither
  // pending nor blocked in this thread: a pending one would strike when unblocked, and a changed
  // mask would affect later code.
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  set_crash_upload_program("/nonexistent/curl");
  // A program that cannot be started reports the same error as one that fails.
  EXPECT_EQ(upload_crash_report(payload).error(), kCrashSendFailed);
  // The path is a setting that outlives this test, so the usual program is put back.
  set_crash_upload_program("/usr/bin/curl");
}

}  // namespace
}  // namespace velto::session_log
