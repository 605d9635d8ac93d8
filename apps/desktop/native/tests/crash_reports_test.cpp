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

constexpr const char* kCurrent = "9b2f1c3e-4d5a-4b6c-8d7e-0f1a2b3c4d5e";
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::uint64_t kNow = 1'800'000'000'000ULL;

// The test process's run id: the record of the current run is never a crash.
const bool g_run_id_set = [] {
  set_run_id(kCurrent);
  return true;
}();

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A process id that no process has: a child that has been waited for.
std::uint32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

Json record_json(const std::string& id, std::uint64_t started, std::uint32_t pid) {
  return {{"schemaVersion", 1}, {"instance", id}, {"pid", pid}, {"version", "0.1.165"},
          {"startedAt", started}, {"endedAt", nullptr}, {"kind", nullptr}, {"exitCode", nullptr}};
}

std::string uuid_n(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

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
  auto ended = [](std::optional<const char*> kind, std::optional<std::uint32_t> code) {
    return [=](Json& r) {
      r["endedAt"] = r["startedAt"].get<std::uint64_t>() + 10;
      r["kind"] = kind ? Json(*kind) : Json(nullptr);
      r["exitCode"] = code ? Json(*code) : Json(nullptr);
    };
  };
  auto marker = [](const char* ext) {
    return [=](const fs::path& folder) { write(folder / (std::string(kId) + "." + ext), ""); };
  };
  auto set = [](const char* key, Json value) { return [=](Json& r) { r[key] = value; }; };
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
    TempDataHome home;
    const fs::path folder = home.logs() / "lifecycle";
    Json r = record_json(kId, kNow - 100, dead);
    c.edit(r);
    write(folder / (c.file_name ? c.file_name : std::string(kId) + ".json"), r.dump());
    if (c.setup) c.setup(folder);
    auto scanned = scan_crash_records_at(folder, kCrashListEntries, kNow);
    ASSERT_TRUE(scanned);
    if (c.kind == nullptr) {
      EXPECT_TRUE(scanned->empty());
    } else {
      ASSERT_EQ(scanned->size(), 1u);
      EXPECT_EQ(scanned->front().kind, std::string(c.kind));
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

  write(home.root() / "elsewhere.json", r.dump());
  fs::remove(folder / (std::string(kId) + ".json"));
  fs::create_symlink(home.root() / "elsewhere.json", folder / (std::string(kId) + ".json"));
  EXPECT_TRUE(scan_crash_records_at(folder, kCrashListEntries, kNow)->empty());
}

TEST(CrashCollection, ListKeepsTheNewestTenAndTheClearHasNoLimit) {
  TempDataHome home;
  const fs::path folder = home.logs() / "lifecycle";
  EXPECT_TRUE(list_crash_records(folder).empty());
  CrashReportSwitch sw;
  EXPECT_TRUE(clear_crash_reports(sw, folder));

  const std::uint64_t now = unix_time_ms();
  const std::uint32_t dead = dead_pid();
  for (unsigned i = 0; i < 11; ++i) {
    write(folder / (uuid_n(i) + ".json"), record_json(uuid_n(i), now - 1000 + i, dead).dump());
  }
  write(folder / (uuid_n(3) + ".sent"), "{}");
  auto listed = list_crash_records(folder);
  ASSERT_EQ(listed.size(), 10u);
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
  EXPECT_EQ(left, std::vector<std::string>{uuid_n(5000) + ".json"});
}

TEST(CrashCollection, TheListExaminesTwoThousandEntriesAndTheClearAll) {
  TempDataHome home;
  const fs::path folder = home.logs() / "lifecycle";
  const std::uint64_t now = unix_time_ms();
  const std::uint32_t dead = dead_pid();
  for (unsigned i = 0; i < 2001; ++i) {
    write(folder / (uuid_n(i) + ".json"), record_json(uuid_n(i), now - 1000, dead).dump());
  }
  std::string last;
  for (const auto& e : fs::directory_iterator(folder)) last = e.path().stem().string();
  auto bounded = scan_crash_records(folder, kCrashListEntries);
  ASSERT_TRUE(bounded);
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

std::string event_line(const SessionEvent& e, std::uint64_t at, std::optional<std::string> run = kId) {
  return session_event_log_line(e, at, run) + "\n";
}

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
  std::string previous = event_line(event("connection_requested", b, "controller"), 1100) +
                         event_line(event("connection_started", b), 1200) +
                         event_line(event("connection_started", b), 1250) +
                         event_line(event("connection_requested", a), 999) +  // before the start
                         event_line(event("connection_started", a), 2001) +   // after the end
                         event_line(event("connection_requested", a), 1300, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  std::string current = event_line(event("connection_ended", b), 1900) +
                        event_line(event("file_started", a), 1400) + "not json\n" +
                        R"({"at":1500,"record":{"event":"connection_started","sessionId":")" + a +
                        R"(","role":"host"},"runId":null})";
  write(logs / "events.previous.jsonl", previous);
  write(logs / "events.jsonl", current);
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

TEST(CrashPayload, SixteenSessionsKeepUpdatingAndLaterOnesAreIgnored) {
  TempDataHome home;
  std::string lines;
  // First appearance in descending id order; the array is by sessionId.
  for (unsigned i = 20; i >= 1; --i) lines += event_line(event("connection_requested", uuid_n(i)), 1000 + i);
  lines += event_line(event("connection_started", uuid_n(5)), 1500);
  write(home.logs() / "events.jsonl", lines);
  const Json p = build_crash_report_payload(crashed(), home.logs());
  ASSERT_EQ(p["sessions"].size(), 16u);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(p["sessions"][i]["sessionId"], uuid_n(i + 5));
  EXPECT_EQ(p["sessions"][0]["startedAt"], 1500);
}

TEST(CrashPayload, DiagnosticsKeepTheLastTwentyFourAndTrimToFit) {
  TempDataHome home;
  std::string previous, current;
  for (int i = 0; i < 10; ++i) previous += diag_line(i);
  for (int i = 10; i < 30; ++i) current += diag_line(i);
  current += diag_line(99, "7c9e6679-7425-40de-944b-e07fc1f90ae7");  // another run
  current += diag_line(98, kId, "not-a-uuid");
  write(home.logs() / "diagnostics.previous.jsonl", previous);
  write(home.logs() / "diagnostics.jsonl", current);
  Json p = build_crash_report_payload(crashed(), home.logs());
  ASSERT_EQ(p["diagnostics"].size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(p["diagnostics"][i]["atMs"], 6 + i);
  EXPECT_EQ(json::write_sorted(p["diagnostics"][0]),
            R"({"atMs":6.0,"origin":"host_js","sessionId":")" + uuid_n(7) + R"(","stage":"applied"})");

  // A payload of 8500 bytes with its 24 summaries (a long version text makes up the
  // size): the oldest summaries go one at a time until it fits; sessions stay.
  write(home.logs() / "events.jsonl", event_line(event("connection_started", uuid_n(1)), 1500));
  CrashLifecycle r = crashed();
  const std::size_t full = json::write_sorted(build_crash_report_payload(r, home.logs())).size();
  r.version.append(8500 - full, '9');
  Json all = build_crash_report_payload(r, home.logs());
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
  big.append(kCrashLogReadLimit + 1 - big.size(), '\n');
  write(home.logs() / "events.jsonl", big);
  Json p = build_crash_report_payload(crashed(), home.logs());
  ASSERT_EQ(p["sessions"].size(), 1u);
  EXPECT_EQ(p["sessions"][0]["sessionId"], uuid_n(1));
  // A line of 8192 bytes counts; one of 8193 bytes does not.
  for (std::size_t length : {8192u, 8193u}) {
    std::string line = event_line(event("connection_started", uuid_n(3)), 1600);
    line.pop_back();
    line.append(length - line.size(), ' ');
    write(home.logs() / "events.jsonl", line);
    p = build_crash_report_payload(crashed(), home.logs());
    EXPECT_EQ(p["sessions"].size(), length == 8192u ? 2u : 1u) << length;
  }
}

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

}  // namespace
}  // namespace velto::session_log
