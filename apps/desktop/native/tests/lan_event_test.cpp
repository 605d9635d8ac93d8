// The LAN event log: the public form of LAN codes, the line for each role, which
// stages and codes reach "lan.jsonl", the rotation boundary and the silent failures.

#include "session_log/lan_event.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_lan/lan_error.h"
#include "session_log/log_files.h"
#include "support/session_log_support.h"
#include "version.h"

namespace velto::session_log {
namespace {

namespace fs = std::filesystem;
using local_lan::LanError;
using testing::read_text;
using testing::TempDataHome;

// The 27 codes that LanError::code passes unchanged. Two tests walk this array, and the count of
// 26 logged lines further down depends on its length, so a code added here changes that number
// too.
const char* const kPublicCodes[] = {
    "lan_busy", "host_busy", "lan_queue_full", "self_connection", "connection_cycle", "lan_share_expired",
    "permission_denied", "lan_message_invalid", "lan_session_invalid", "lan_session_expired",
    "lan_record_too_large", "lan_connection_closed", "lan_connection_failed", "lan_connection_timeout",
    "lan_counter_exhausted", "lan_permission_denied", "lan_native_unavailable", "lan_authentication_failed",
    "peer_limit_exceeded", "peer_record_invalid", "peer_transport_failed", "peer_session_unavailable",
    "peer_encryption_required", "peer_verification_timeout", "peer_authentication_failed",
    "peer_verification_rejected", "peer_verification_required"};

// A missing file gives an empty vector, the same as an empty file, so callers that care check for
// existence separately. A last line without its newline still counts as a line.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The line with its "at" value replaced by a marker, so that lines written now compare.
std::string without_time(const std::string& line) {
  // The match is anchored and needs "at" as the first key with plain digits. A line of another
  // shape comes back unchanged and then fails the comparison with expected().
  return std::regex_replace(line, std::regex(R"(^\{"at":[0-9]+,)"), R"({"at":T,)");
}

// Builds the whole line by hand, so key order and spacing are compared as well as values. The
// version comes from app_version(), which keeps a version bump from breaking the tests.
std::string expected(const std::string& code, const std::string& role, const std::string& stage) {
  return R"({"at":T,"code":")" + code + R"(","role":")" + role + R"(","stage":")" + stage +
         R"(","version":")" + std::string(app_version()) + R"("})";
}

TEST(LanError, KnownCodesPassAndEverythingElseBecomesPairingFailed) {
  for (const char* code : kPublicCodes) EXPECT_EQ(LanError::code(code), code);
  // Near misses show that the match is exact: no trimming, no case folding, no prefixes.
  // "lan_pairing_failed" itself falls back to the same text.
  for (const char* other : {"", "LAN_BUSY", "lan_busy ", " lan_busy", "lan_bus", "lan_device_name_invalid",
                            "lan_address_invalid", "input_session_expired", "lan_pairing_failed"}) {
    EXPECT_EQ(LanError::code(other), "lan_pairing_failed") << other;
  }
  // The explicit length of 10 covers the 8 letters, the NUL and the x. A comparison that stopped
  // at the NUL would take this for "lan_busy".
  EXPECT_EQ(LanError::code(std::string_view("lan_busy\0x", 10)), "lan_pairing_failed");
}

TEST(LanEventLog, GoldenLinesForBothRoles) {
  EXPECT_EQ(lan_event_log_line(true, "handshake", "lan_busy", 1700000000123),
            R"({"at":1700000000123,"code":"lan_busy","role":"controller","stage":"handshake","version":")" +
                std::string(app_version()) + R"("})");
  EXPECT_EQ(lan_event_log_line(false, "ended", "peer_verification_rejected", 0),
            R"({"at":0,"code":"peer_verification_rejected","role":"host","stage":"ended","version":")" +
                std::string(app_version()) + R"("})");

  TempDataHome home;
  // Two clock readings around the writes bound the logged time. Both bounds are inclusive because
  // everything may happen within one millisecond.
  const auto before = unix_time_ms();
  append_lan_event(true, "authentication", "lan_native_unavailable");
  append_lan_event(false, "receive", "lan_connection_closed");
  const auto after = unix_time_ms();
  auto lines = lines_of(home.logs() / "lan.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(without_time(lines[0]), expected("lan_native_unavailable", "controller", "authentication"));
  EXPECT_EQ(without_time(lines[1]), expected("lan_connection_closed", "host", "receive"));
  // The prefix {"at": is 6 characters long, so the number starts at index 6, and stoull stops at
  // the comma after it.
  const auto at = std::stoull(lines[0].substr(6));
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  // std::getline hides a missing final newline, so the last byte is checked on its own.
  EXPECT_EQ(read_text(home.logs() / "lan.jsonl").back(), '\n');
}

TEST(LanEventLog, OnlyKnownStagesAndLoggedCodesAreWritten) {
  // The two inputs fail differently: an unknown stage drops the event, while an unknown error text
  // is still logged, but as "lan_pairing_failed", so the raw text stays out of the file.
  struct Case {
    std::string stage, error;
    std::string code;  // empty: nothing is written
  } cases[] = {
      {"handshake", "lan_connection_timeout", "lan_connection_timeout"},
      {"authentication", "lan_authentication_failed", "lan_authentication_failed"},
      {"send", "lan_queue_full", "lan_queue_full"},
      {"receive", "lan_message_invalid", "lan_message_invalid"},
      {"ended", "peer_limit_exceeded", "peer_limit_exceeded"},
      {"ended", "lan_pairing_failed", "lan_pairing_failed"},
      {"send", "socket write failed: broken pipe", "lan_pairing_failed"},
      {"receive", "LAN_BUSY", "lan_pairing_failed"},
      // A user's stop and a refused request are no failures: the log keeps them.
      {"ended", "lan_user_closed", "lan_user_closed"},
      {"ended", "lan_connection_rejected", "lan_connection_rejected"},
      {"handshake", "self_connection", ""},
      {"connect", "lan_busy", ""},
      {"Handshake", "lan_busy", ""},
      {"", "lan_busy", ""},
      {"ended ", "lan_busy", ""},
  };
  // Each case has its own data home, so a line left by an earlier case cannot satisfy or spoil a
  // later one.
  for (const auto& c : cases) {
    TempDataHome home;
    append_lan_event(false, c.stage, c.error);
    auto lines = lines_of(home.logs() / "lan.jsonl");
    if (c.code.empty()) {
      EXPECT_FALSE(fs::exists(home.logs() / "lan.jsonl")) << c.stage << " " << c.error;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.stage << " " << c.error;
      EXPECT_EQ(without_time(lines[0]), expected(c.code, "host", c.stage));
    }
  }
  // Every public code but the refusal of a connection to oneself is logged as itself.
  TempDataHome home;
  for (const char* code : kPublicCodes) append_lan_event(true, "send", code);
  auto lines = lines_of(home.logs() / "lan.jsonl");
  ASSERT_EQ(lines.size(), 26u);
  // Advances only for codes that were logged. Skipping "self_connection" without moving it keeps
  // the array and the file in step, which also proves the write order.
  std::size_t i = 0;
  for (const char* code : kPublicCodes) {
    if (std::string(code) == "self_connection") continue;
    EXPECT_EQ(without_time(lines[i++]), expected(code, "controller", "send"));
  }
}

TEST(LanEventLog, RotatesOnlyPastOneMebibyte) {
  TempDataHome home;
  fs::create_directories(home.logs());
  const fs::path current = home.logs() / "lan.jsonl";
  const fs::path previous = home.logs() / "lan.previous.jsonl";
  {
    std::ofstream out(current, std::ios::binary);
    // Exactly at the limit, 1024 * 1024 bytes. The size is judged before the append, so this file
    // still takes one more line and only then exceeds the limit.
    out << std::string(1048576, 'a');
    std::ofstream old(previous, std::ios::binary);
    old << "older generation\n";
  }
  append_lan_event(false, "ended", "lan_session_expired");
  const std::string text = read_text(current);
  // Must stop the test on failure: the subtraction below is unsigned and would wrap for a shorter
  // file.
  ASSERT_GT(text.size(), 1048577u);
  EXPECT_EQ(text.substr(0, 1048576), std::string(1048576, 'a'));
  // The filler has no newline, so the new line is glued to it and has to be cut out by offset.
  // 1048577 is the filler plus the final newline.
  EXPECT_EQ(without_time(text.substr(1048576, text.size() - 1048577)), expected("lan_session_expired", "host", "ended"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(read_text(previous), "older generation\n");

  // Now past the limit: moved whole over the previous generation, then a new file.
  const auto grown = fs::file_size(current);
  append_lan_event(true, "receive", "lan_connection_closed");
  // An equal size shows that the full file, filler and appended line, replaced the 17 bytes of the
  // older generation.
  EXPECT_EQ(fs::file_size(previous), grown);
  auto lines = lines_of(current);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_time(lines[0]), expected("lan_connection_closed", "controller", "receive"));
}

TEST(LanEventLog, AFailedRotationWritesNothing) {
  TempDataHome home;
  // A folder with contents at the previous name: neither removed nor replaced.
  fs::create_directories(home.logs() / "lan.previous.jsonl" / "inside");
  {
    std::ofstream out(home.logs() / "lan.jsonl", std::ios::binary);
    // One byte past the limit, the smallest size that calls for a rotation.
    out << std::string(1048577, 'a');
  }
  append_lan_event(false, "send", "lan_queue_full");
  // The event is dropped without an exception, and the current file neither grows nor loses its
  // contents.
  EXPECT_EQ(read_text(home.logs() / "lan.jsonl"), std::string(1048577, 'a'));
  EXPECT_TRUE(fs::is_directory(home.logs() / "lan.previous.jsonl" / "inside"));
}

// The child exits with 0 only if the lock really is poisoned and no log folder appeared, so a lock
// that was never poisoned fails the test. std::_Exit skips destructors, so the child does not run
// the cleanup of home.
TEST(LanEventLog, APoisonedLockWritesNothing) {
  TempDataHome home;
  // In a child: the poisoning lasts for the rest of the process.
  EXPECT_EXIT(
      {
        try {
          // The exception has to leave the callback while the lock is held, since that is what
          // poisons it. It is caught outside so that the child can go on to the append.
          with_log_file_lock([] { throw std::runtime_error("holder failed"); });
        } catch (const std::runtime_error&) {
        }
        append_lan_event(true, "handshake", "lan_busy");
        std::_Exit(log_file_lock().is_poisoned() && !fs::exists(home.logs()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velto::session_log
