/*
 * Checks the JSON-lines logs on disk: where they live, when they rotate, which targets they refuse
 * and which permission records they accept. Each LogFiles case points XDG_DATA_HOME at a new
 * temporary directory, writes through append_log_line or append_permission_log, and reads the
 * files back with small helpers that share no code with the logger. The umask is zero during a
 * case, so file modes show exactly what was requested. The run id and a poisoned lock last as long
 * as the process, so they are set only in the child processes of EXPECT_EXIT.
 */
#include "session_log/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velto::session_log {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so a test that cares about the difference has to check
// for existence separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the contents and follows a link at `p`. The stream closes on return, so file sizes are
// exact right afterwards.
void put(const fs::path& p, const std::string& contents) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << contents;
}

// Looks at a link itself and strips the file type from the mode. On failure it returns a value
// beyond 07777, which no expected mode can equal.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

// A last line without a line feed gets a marker, so a cut-off record fails a comparison or a JSON
// parse: "a\nb" gives "a" and "b<no line feed>". A final line feed adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A private data directory for each case.
class LogFiles : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::umask(0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    ::umask(022);
  }
  // Spelled out here rather than taken from logs_dir(), so that the two can be compared.
  fs::path logs() const { return root_ / "velto" / "logs"; }
  // Needed only by cases that place files before the first append; the append creates the
  // directory itself.
  void make_logs() { fs::create_directories(logs()); }

  fs::path root_;
};

TEST_F(LogFiles, LogsLiveUnderTheDataDirectory) {
  EXPECT_EQ(logs_dir(), logs());
  EXPECT_EQ(log_path(LogKind::lan), logs() / "lan.jsonl");
  EXPECT_EQ(previous_log_path(LogKind::diagnostics), logs() / "diagnostics.previous.jsonl");
  // The directory does not exist yet at this point, so this also shows that the first append
  // creates it.
  ASSERT_TRUE(append_log_line(LogKind::update, R"({"a":1})"));
  EXPECT_EQ(slurp(logs() / "update.jsonl"), "{\"a\":1}\n");
  EXPECT_EQ(mode_of(logs()), 0777u);
}

struct Bound {
  LogKind kind;
  std::uint64_t limit;
};

// The limits are repeated as numbers so that a changed table in the code is noticed: 4194304 is 4
// × 1024 × 1024 and 1048576 is 1024 × 1024. The diagnostics log is absent because it follows
// another rule, tested separately below.
const Bound kSizeOnlyLogs[] = {{LogKind::events, 4194304},
                               {LogKind::permissions, 1048576},
                               {LogKind::lan, 1048576},
                               {LogKind::update, 1048576}};

// These logs look only at the size before the append and rotate when it is greater than the limit.
// A file may therefore end up one line over, and there is a single previous generation.
TEST_F(LogFiles, SizeOnlyLogsRotateOnlyPastTheirLimit) {
  make_logs();
  for (const auto& b : kSizeOnlyLogs) {
    const auto& spec = log_spec(b.kind);
    SCOPED_TRACE(spec.current);
    EXPECT_EQ(spec.limit, b.limit);
    const fs::path current = logs() / spec.current;
    const fs::path previous = logs() / spec.previous;

    // Exactly at the limit: appended to, so it ends one line over.
    const std::string at_limit(b.limit - 1, 'a');
    put(current, at_limit + "\n");
    ASSERT_TRUE(append_log_line(b.kind, R"({"n":1})"));
    EXPECT_FALSE(fs::exists(previous));
    // The line {"n":1} has 7 bytes and its line feed makes 8.
    EXPECT_EQ(fs::file_size(current), b.limit + 8);

    // Now over it: the next append moves it aside first.
    ASSERT_TRUE(append_log_line(b.kind, R"({"n":2})"));
    EXPECT_EQ(fs::file_size(previous), b.limit + 8);
    EXPECT_EQ(slurp(current), "{\"n\":2}\n");

    // One byte over with an older previous generation: that one is replaced.
    put(current, std::string(b.limit, 'b') + "\n");
    ASSERT_TRUE(append_log_line(b.kind, R"({"n":3})"));
    EXPECT_EQ(fs::file_size(previous), b.limit + 1);
    EXPECT_EQ(slurp(current), "{\"n\":3}\n");
    fs::remove(current);
    fs::remove(previous);
  }
}

// Here the size after the append counts, so the file never grows past its limit.
TEST_F(LogFiles, DiagnosticLogCountsTheNewLine) {
  make_logs();
  const fs::path current = logs() / "diagnostics.jsonl";
  const fs::path previous = logs() / "diagnostics.previous.jsonl";
  const std::string line = R"({"stage":"x"})";  // 14 bytes with its line feed
  const std::uint64_t limit = 4194304;

  // limit - 14 plus the 14 new bytes is exactly the limit, which still fits.
  put(current, std::string(limit - 14, 'd'));
  ASSERT_TRUE(append_log_line(LogKind::diagnostics, line));
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(fs::file_size(current), limit);

  // One byte more would end at limit + 1, so the old contents move aside before the line is
  // written.
  put(current, std::string(limit - 13, 'd'));
  ASSERT_TRUE(append_log_line(LogKind::diagnostics, line));
  EXPECT_EQ(fs::file_size(previous), limit - 13);
  EXPECT_EQ(slurp(current), line + "\n");

  // A line that cannot fit even an empty file is dropped, and nothing rotates.
  const std::string fits(limit - 1, 'x');
  // With its line feed this is limit + 1 bytes, while `fits` comes to exactly the limit.
  const std::string too_long(limit, 'x');
  fs::remove(current);
  EXPECT_FALSE(append_log_line(LogKind::diagnostics, too_long));
  EXPECT_FALSE(fs::exists(current));
  ASSERT_TRUE(append_log_line(LogKind::diagnostics, fits));
  EXPECT_EQ(fs::file_size(current), limit);
}

TEST_F(LogFiles, NewFilesGetTheirRowsMode) {
  for (LogKind kind : {LogKind::events, LogKind::diagnostics, LogKind::permissions, LogKind::lan,
                       LogKind::update}) {
    ASSERT_TRUE(append_log_line(kind, "{}"));
    // Only the permission log is private to its owner. The others ask for 0666, which a usual
    // umask would narrow.
    EXPECT_EQ(mode_of(log_path(kind)), kind == LogKind::permissions ? 0600u : 0666u)
        << log_spec(kind).current;
  }
}

TEST_F(LogFiles, NothingButARegularFileIsEverWritten) {
  make_logs();
  const fs::path outside = root_ / "outside";
  for (LogKind kind : {LogKind::events, LogKind::diagnostics, LogKind::permissions, LogKind::lan,
                       LogKind::update}) {
    const auto& spec = log_spec(kind);
    SCOPED_TRACE(spec.current);
    const fs::path current = logs() / spec.current;
    const fs::path previous = logs() / spec.previous;

    // A link to a file, to a file far over the limit, and a dangling link.
    for (std::uint64_t size : {std::uint64_t{5}, spec.limit + 100}) {
      // The larger size would call for a rotation if the link's target were measured, so this also
      // shows that the link is not moved to the previous name.
      put(outside, std::string(size, 'o'));
      fs::create_symlink(outside, current);
      EXPECT_FALSE(append_log_line(kind, "{}"));
      EXPECT_TRUE(fs::is_symlink(current));
      EXPECT_EQ(fs::file_size(outside), size);
      EXPECT_FALSE(fs::exists(previous));
      fs::remove(current);
    }
    // With its target gone the link dangles. An open that creates files and follows links would
    // make the outside file, which is checked below.
    fs::remove(outside);
    fs::create_symlink(outside, current);
    EXPECT_FALSE(append_log_line(kind, "{}"));
    EXPECT_FALSE(fs::exists(outside));
    fs::remove(current);

    fs::create_directory(current);
    EXPECT_FALSE(append_log_line(kind, "{}"));
    fs::remove(current);

    // A FIFO without a reader neither blocks nor takes the line.
    ASSERT_EQ(::mkfifo(current.c_str(), 0666), 0);
    // A plain open for writing would wait here until a reader came, and the test would hang.
    EXPECT_FALSE(append_log_line(kind, "{}"));
    fs::remove(current);
  }
}

// A line feed inside would split one record into two broken lines. The check comes before the file
// is created, so nothing appears on disk.
TEST_F(LogFiles, LineFeedsInsideALineAreRefused) {
  EXPECT_FALSE(append_log_line(LogKind::events, "{\"a\":\n1}"));
  EXPECT_FALSE(fs::exists(log_path(LogKind::events)));
}

TEST_F(LogFiles, FailedRotationWritesNothing) {
  make_logs();
  // A non-empty folder at the previous name can neither be removed nor replaced.
  fs::create_directories(logs() / "lan.previous.jsonl" / "x");
  // One byte over the limit of 1048576, so the append has to rotate first. When that fails the
  // line is given up rather than added to a file that is already too large.
  put(logs() / "lan.jsonl", std::string(1048577, 'l'));
  EXPECT_FALSE(append_log_line(LogKind::lan, "{}"));
  EXPECT_EQ(fs::file_size(logs() / "lan.jsonl"), 1048577u);
  fs::create_directories(logs() / "events.previous.jsonl" / "x");
  put(logs() / "events.jsonl", std::string(4194305, 'e'));
  EXPECT_FALSE(append_log_line(LogKind::events, "{}"));
  EXPECT_EQ(fs::file_size(logs() / "events.jsonl"), 4194305u);
}

TEST_F(LogFiles, PermissionLineHasSortedKeysAndNullRunIdUntilSet) {
  // Has to run before the child below, so that its record comes first in the file and carries a
  // null run id. The child inherits the environment and appends to the same file.
  append_permission_log("internet", "parent", "linux_portal_parent_unavailable");
  // The run id is set in a child, so this process keeps none for the other cases.
  EXPECT_EXIT(
      {
        set_run_id("8d3c6f0e-2a4b-4c1d-9e8f-0123456789ab");
        append_permission_log("lan", "portal", "linux_portal_denied");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = lines_of(slurp(logs() / "permissions.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  // Compared as raw text because parsing would lose the order of the keys. The version is written
  // out, so this string has to change together with the one the code writes.
  const std::string pattern_tail =
      R"(,"code":"linux_portal_parent_unavailable","owner":"internet","runId":null,"stage":"parent","version":"0.1.165"})";
  ASSERT_EQ(lines[0].rfind("{\"at\":", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(pattern_tail), std::string::npos) << lines[0];
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["runId"], "8d3c6f0e-2a4b-4c1d-9e8f-0123456789ab");
  EXPECT_EQ(second["owner"], "lan");
  EXPECT_EQ(second["code"], "linux_portal_denied");
  const auto at = second["at"].get<std::uint64_t>();
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  EXPECT_LE(at, now);
  // Allows up to a minute, 60000 milliseconds, between the append and this check.
  EXPECT_GT(at, now - 60000);
  EXPECT_EQ(mode_of(logs() / "permissions.jsonl"), 0600u);
}

TEST_F(LogFiles, PermissionLogIgnoresUnknownValues) {
  // Each row but the blank one has a single fault, such as a capital letter in the owner or a
  // space after the code, so matching has to be exact for all three values.
  const char* bad[][3] = {
      {"lan", "portal", "ok"},
      {"internet", "parent", "linux_portal_nonsense"},
      {"Internet", "parent", "linux_portal_denied"},
      {"lan", "child", "linux_portal_denied"},
      {"", "", ""},
      {"lan", "portal", "linux_portal_denied "},
  };
  for (const auto& b : bad) append_permission_log(b[0], b[1], b[2]);
  // Not even the directory is created, so the values are checked before anything touches the disk.
  EXPECT_FALSE(fs::exists(logs()));
  for (const char* code :
       {"linux_portal_closed", "linux_portal_denied", "linux_portal_timeout",
        "linux_portal_cancelled", "linux_portal_unavailable", "linux_portal_start_failed",
        "linux_portal_parent_invalid", "linux_portal_response_invalid",
        "linux_portal_parent_unavailable", "linux_portal_permission_required",
        "linux_portal_geometry_unavailable", "linux_portal_response_type_invalid",
        "linux_portal_create_session_failed", "linux_portal_select_devices_failed",
        "linux_portal_select_sources_failed", "linux_portal_request_handle_invalid",
        "linux_portal_session_handle_invalid"}) {
    append_permission_log("lan", "portal", code);
  }
  // One line for each of the 17 codes above, so not one of them was silently ignored.
  EXPECT_EQ(lines_of(slurp(logs() / "permissions.jsonl")).size(), 17u);
}

TEST_F(LogFiles, PermissionLogSkipsALinkAtItsName) {
  make_logs();
  put(root_ / "target", "keep\n");
  fs::create_symlink(root_ / "target", logs() / "permissions.jsonl");
  append_permission_log("lan", "portal", "linux_portal_denied");
  EXPECT_EQ(slurp(root_ / "target"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(logs() / "permissions.jsonl"));
}

TEST_F(LogFiles, APoisonedLockStopsTheLockedWriters) {
  // In a child: the poisoning lasts for the rest of the process.
  EXPECT_EXIT(
      {
        try {
          // An exception leaving the callback poisons the lock and still reaches the caller. After
          // that with_log_file_lock returns false and the permission log writes nothing; the child
          // exits with 0 only if all of this holds.
          with_log_file_lock([] { throw std::runtime_error("holder failed"); });
        } catch (const std::runtime_error&) {
        }
        bool ran = with_log_file_lock([] {});
        append_permission_log("lan", "portal", "linux_portal_denied");
        std::_Exit(!ran && log_file_lock().is_poisoned() && !fs::exists(logs()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFiles, ConcurrentAppendersNeverInterleave) {
  // Lines of many sizes from several threads through the rotation of the LAN log, and
  // permission lines beside them: every line in either generation must come out whole.
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        // The padding runs from 100 to 3099 characters and follows from t and i, so the reader can
        // recompute it: t = 1 and i = 2 give 100 + (74 + 11) % 3000 = 185.
        nlohmann::json row = {{"t", t}, {"i", i}, {"pad", std::string(100 + (i * 37 + t * 11) % 3000, 'p')}};
        // append_log_line runs under a lock that the caller takes, which keeps the size check, the
        // rotation and the write together. append_permission_log is called outside it because it
        // takes the lock itself.
        with_log_file_lock([&] { ASSERT_TRUE(append_log_line(LogKind::lan, row.dump())); });
        if (i % 10 == 0) append_permission_log("lan", "portal", "linux_portal_timeout");
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::pair<int, int>> seen;
  std::size_t total = 0;
  // The 2400 rows are far more than two generations can hold, so the oldest are gone. The test
  // asks for whole and unique rows, not for all of them.
  for (const char* name : {"lan.previous.jsonl", "lan.jsonl"}) {
    for (const auto& line : lines_of(slurp(logs() / name))) {
      auto row = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(row.is_discarded()) << name << ": " << line.substr(0, 80);
      int t = row["t"], i = row["i"];
      EXPECT_EQ(row["pad"].get<std::string>().size(), 100u + (i * 37 + t * 11) % 3000);
      // The second member is false when the pair was already there, so a row written twice fails
      // here.
      EXPECT_TRUE(seen.emplace(t, i).second);
      ++total;
    }
  }
  EXPECT_GT(total, 0u);
  // A file is rotated once it is past the limit, so it holds at most the limit plus one row, and
  // the longest row stays below 3200 bytes.
  EXPECT_LE(fs::file_size(logs() / "lan.previous.jsonl"), 1048576u + 3200u);
  const auto permission_lines = lines_of(slurp(logs() / "permissions.jsonl"));
  // Each thread logs when i is a multiple of 10, 30 times in all, which makes 240 lines. That is
  // far below the limit, so this log does not rotate and not a line may be missing.
  EXPECT_EQ(permission_lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread / 10));
  for (const auto& line : permission_lines) {
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
}

TEST_F(LogFiles, ReadFileLimitedReadsOnlyRegularFilesWithinTheLimit) {
  make_logs();
  const fs::path dir = logs();
  // The limit is inclusive: 2048 bytes are read, and the 2049 of the next file are refused rather
  // than cut short.
  put(dir / "exact", std::string(2048, 'e'));
  put(dir / "over", std::string(2049, 'o'));
  put(dir / "small", "small");
  put(dir / "empty", "");
  // The target is small enough to be read, so only the link itself can be the reason for refusal.
  fs::create_symlink(dir / "small", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);

  auto exact = read_file_limited(dir / "exact", 2048);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 2048u);
  // An empty file gives a value that holds an empty string, which differs from the missing value
  // returned on refusal.
  auto empty = read_file_limited(dir / "empty", 2048);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const char* name : {"over", "link", "folder", "fifo", "missing"}) {
    EXPECT_FALSE(read_file_limited(dir / name, 2048)) << name;
  }
}

TEST(UnixTimeMs, FollowsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto ms = unix_time_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Both bounds are inclusive, because all three readings can fall within the same millisecond.
  EXPECT_GE(ms, static_cast<std::uint64_t>(before));
  EXPECT_LE(ms, static_cast<std::uint64_t>(after));
}

// Runs in a child because the run id cannot be reset: the second call is ignored and the first
// value stays.
TEST(RunId, IsNullUntilSetAndSetOnce) {
  EXPECT_EXIT(
      {
        bool ok = !run_id().has_value();
        set_run_id("first");
        set_run_id("second");
        ok = ok && run_id() == std::optional<std::string>("first");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velto::session_log
