#include "session_log/session_event.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "session_log/log_files.h"
#include "support/session_log_support.h"

namespace velto::session_log {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempDataHome;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

SessionEvent event(std::string name) {
  SessionEvent e;
  e.event = std::move(name);
  e.session_id = kId;
  e.role = "host";
  return e;
}

TEST(SessionEventValidation, Table) {
  struct Case {
    const char* name;
    SessionEvent e;
    bool valid;
  };
  auto with = [](SessionEvent e, auto f) { f(e); return e; };
  auto reason = [&](const char* ev, const char* r) {
    return with(event(ev), [&](auto& e) { e.reason = r; });
  };
  auto interrupted = [&](std::uint16_t code) {
    return with(reason("connection_interrupted", "host_offline"), [&](auto& e) { e.close_code = code; });
  };
  const std::vector<Case> cases = {
      {"requested", event("connection_requested"), true},
      {"started", event("connection_started"), true},
      {"each file event", event("file_cancelled"), true},
      {"ended without reason", event("connection_ended"), true},
      {"ended with an ended reason", reason("connection_ended", "relay_reconnect_timeout"), true},
      {"ended with an interruption reason", reason("connection_ended", "relay_closed"), false},
      {"interrupted without reason", event("connection_interrupted"), false},
      {"interrupted with reason", reason("connection_interrupted", "policy_authority_unavailable"), true},
      {"interrupted reason in capitals", reason("connection_interrupted", "HOST_OFFLINE"), false},
      {"interrupted with an ended-only reason", reason("connection_interrupted", "relay_reconnect_timeout"), false},
      {"close code 1000", interrupted(1000), true},
      {"close code 4999", interrupted(4999), true},
      {"close code 999", interrupted(999), false},
      {"close code 5000", interrupted(5000), false},
      {"started with close code", with(event("connection_started"), [](auto& e) { e.close_code = 1000; }), false},
      {"file_failed with a reason", reason("file_failed", "relay_closed"), false},
      {"unknown event", event("connection_lost"), false},
      {"event in capitals", event("CONNECTION_STARTED"), false},
      {"session id 36 upper-case hex", with(event("file_started"), [](auto& e) {
         e.session_id = "0F8FAD5BD9CB469FA16570867728950EABCD"; }), true},
      {"session id 36 hyphens", with(event("file_started"), [](auto& e) { e.session_id = std::string(36, '-'); }), true},
      {"session id 35", with(event("file_started"), [](auto& e) { e.session_id.pop_back(); }), false},
      {"session id 37", with(event("file_started"), [](auto& e) { e.session_id += "a"; }), false},
      {"session id with a non-ASCII letter", with(event("file_started"), [](auto& e) {
         e.session_id = std::string("\xc3\xa4") + std::string(34, 'a'); }), false},
      {"role controller", with(event("file_started"), [](auto& e) { e.role = "controller"; }), true},
      {"role viewer", with(event("file_started"), [](auto& e) { e.role = "viewer"; }), false},
      {"bytes 250 MiB", with(event("connection_started"), [](auto& e) { e.bytes = 262144000; }), true},
      {"bytes one over", with(event("connection_started"), [](auto& e) { e.bytes = 262144001; }), false},
      {"finished with transfer id and verified", with(event("file_finished"), [](auto& e) {
         e.transfer_id = kId; e.verified = true; }), true},
      {"transfer id of 32 digits", with(event("file_finished"), [](auto& e) {
         e.transfer_id = "0f8fad5bd9cb469fa16570867728950e"; }), false},
  };
  for (const auto& c : cases) {
    auto r = validate_session_event(c.e);
    EXPECT_EQ(r.ok(), c.valid) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Invalid lifecycle metadata") << c.name;
    }
  }
}

TEST(SessionEventJson, DeclaredAndSortedForms) {
  EXPECT_EQ(serialize_session_event(event("connection_started")),
            std::string(R"({"event":"connection_started","sessionId":")") + kId + R"(","role":"host"})");
  auto e = event("connection_interrupted");
  e.reason = "lease_expired";
  e.close_code = 4001;
  e.transfer_id = kId;
  e.bytes = 12;
  e.verified = false;
  EXPECT_EQ(serialize_session_event(e),
            std::string(R"({"event":"connection_interrupted","sessionId":")") + kId +
                R"(","role":"host","reason":"lease_expired","closeCode":4001,"transferId":")" + kId +
                R"(","bytes":12,"verified":false})");
  EXPECT_EQ(session_event_log_line(e, 1700000000123, std::string("run")),
            std::string(R"({"at":1700000000123,"record":{"bytes":12,"closeCode":4001,)") +
                R"("event":"connection_interrupted","reason":"lease_expired","role":"host","sessionId":")" +
                kId + R"(","transferId":")" + kId + R"(","verified":false},"runId":"run","version":"0.1.165"})");
  EXPECT_EQ(session_event_log_line(event("file_started"), 5, std::nullopt),
            std::string(R"({"at":5,"record":{"event":"file_started","role":"host","sessionId":")") + kId +
                R"("},"runId":null,"version":"0.1.165"})");
}

TEST(SessionEventReader, StrictFields) {
  auto ok = read_session_event(json::parse(
      R"({"role":"host","event":"file_finished","sessionId":"s","reason":null,"closeCode":65535,)"
      R"("bytes":18446744073709551615,"verified":true,"transferId":null})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->reason);
  EXPECT_EQ(ok->close_code, 65535);
  EXPECT_EQ(ok->bytes, 18446744073709551615ULL);
  EXPECT_FALSE(ok->transfer_id);

  const char* bad[] = {
      R"({"event":"file_finished","sessionId":"s","role":"host","extra":1})",
      R"({"event":"file_finished","sessionId":"s"})",
      R"({"event":"file_finished","sessionId":null,"role":"host"})",
      R"({"event":"file_finished","sessionId":"s","role":"host","closeCode":65536})",
      R"({"event":"file_finished","sessionId":"s","role":"host","closeCode":-1})",
      R"({"event":"file_finished","sessionId":"s","role":"host","closeCode":1000.0})",
      R"({"event":"file_finished","sessionId":"s","role":"host","bytes":"1"})",
      R"({"event":"file_finished","sessionId":"s","role":"host","verified":1})",
      R"({"event":1,"sessionId":"s","role":"host"})",
      R"(["file_finished","s"])",
      R"(["file_finished","s","host",null,null,null,null,null,null])",
      R"(["file_finished","s","host",null,-1])",
      R"(["file_finished",null,"host"])",
  };
  for (const char* text : bad) EXPECT_FALSE(read_session_event(json::parse(text))) << text;

  // The array form: declaration order, at least the three required values, optional
  // ones cut off from the end or given as null.
  auto short_form = read_session_event(json::parse(R"(["file_finished","s","host"])"));
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->event, "file_finished");
  EXPECT_EQ(short_form->session_id, "s");
  EXPECT_EQ(short_form->role, "host");
  EXPECT_FALSE(short_form->bytes);
  auto full = read_session_event(
      json::parse(R"(["connection_interrupted","s","host","lease_expired",4000,"t",7,true])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->reason, "lease_expired");
  EXPECT_EQ(full->close_code, 4000);
  EXPECT_EQ(full->transfer_id, "t");
  EXPECT_EQ(full->bytes, 7u);
  EXPECT_EQ(full->verified, true);
  auto gaps = read_session_event(json::parse(R"(["file_failed","s","controller",null,null,null,9])"));
  ASSERT_TRUE(gaps) << gaps.error();
  EXPECT_FALSE(gaps->transfer_id);
  EXPECT_EQ(gaps->bytes, 9u);
}

TEST(SessionEventLog, AppendsOneSortedLine) {
  TempDataHome home;
  auto e = event("file_finished");
  e.transfer_id = kId;
  e.verified = true;
  ASSERT_TRUE(append_session_event(e));
  ASSERT_TRUE(append_session_event(event("connection_started")));
  std::string text = read_text(home.logs() / "events.jsonl");
  auto first = text.substr(0, text.find('\n'));
  auto line = json::parse(first);
  EXPECT_EQ(line["record"], session_event_json(e));
  EXPECT_EQ(line["version"], "0.1.165");
  EXPECT_GT(line["at"].get<std::uint64_t>(), 1600000000000u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(first, session_event_log_line(e, line["at"].get<std::uint64_t>(), run_id()));
}

TEST(SessionEventLog, InvalidEventTouchesNothing) {
  TempDataHome home;
  auto r = append_session_event(event("connection_interrupted"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid lifecycle metadata");
  EXPECT_FALSE(std::filesystem::exists(home.logs()));
}

TEST(SessionEventLog, FailuresAnswerLogUnavailable) {
  TempDataHome home;
  std::filesystem::create_directories(home.logs() / "events.jsonl");  // a folder in its place
  auto r = append_session_event(event("connection_started"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Log unavailable");
  EXPECT_EQ(log_write_error(EIO), "Log unavailable");

  // A poisoned lock stays poisoned for the process, so it is tried in a child.
  std::filesystem::remove(home.logs() / "events.jsonl");
  int status = testing::run_in_child([] {
    log_file_lock().poison();
    auto r = append_session_event(event("connection_started"));
    ::_exit(!r && r.error() == "Log unavailable" ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(home.logs() / "events.jsonl"));
}

}  // namespace
}  // namespace velto::session_log
