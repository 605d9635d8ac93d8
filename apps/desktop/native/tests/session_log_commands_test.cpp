// The bodies of write_session_diagnostics and drain_session_diagnostics: the batch
// checks in their order and the all-or-nothing hand-off to the log writer, and the
// drain of a real host input session's records out of the ring, with its budgets, a
// ring held elsewhere and a session that ends while the ring is read.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "session_log/log_commands.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "host_input/session_commands.h"
#include "session_log/diagnostic_batch.h"
#include "support/host_input_fakes.h"
#include "support/session_log_support.h"
#include "velto/common/json.h"
#include "velto/common/runtime.h"

namespace velto::session_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDataHome;

constexpr const char* kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

DiagnosticRecord observed(DiagnosticOrigin origin = DiagnosticOrigin::host_js, double at = 1) {
  DiagnosticRecord r;
  r.origin = origin;
  r.at_ms = at;
  r.stage = DiagnosticStage::send;
  return r;
}

std::size_t text_size(const DiagnosticRecord& r) {
  std::string out;
  serialize_diagnostic_record(r, out);
  return out.size();
}

// A valid record of `origin` whose written text is exactly `size` bytes; `tag` sets
// its atMs, so that records of one size can be told apart.
DiagnosticRecord record_of_size(std::size_t size, DiagnosticOrigin origin = DiagnosticOrigin::host_js,
                                int tag = 1) {
  DiagnosticRecord r = observed(origin, tag);
  const double filler = 1.2345678901234567e-300;
  const std::function<void(DiagnosticRecord&)> fillers[] = {
      [](auto& x) { x.code = DiagnosticCode::input_elevation_required; },
      [](auto& x) { x.event_kind = InputEventKind::mouse_button_down; },
      [&](auto& x) { x.elapsed_ms = filler; },
      [&](auto& x) { x.frame_age_ms = filler; },
      [&](auto& x) { x.ack_age_ms = filler; },
      [&](auto& x) { x.queue_depth = filler; },
      [&](auto& x) { x.lease_ms = filler; },
      [&](auto& x) { x.count = filler; },
  };
  for (const auto& f : fillers) {
    DiagnosticRecord next = r;
    f(next);
    if (text_size(next) + 60 <= size) r = next;
  }
  const std::optional<bool> flags[] = {std::nullopt, true, false};
  for (int digits = 0; digits <= 16; ++digits) {
    for (auto h : flags) {
      for (auto m : flags) {
        for (auto f : flags) {
          for (auto a : flags) {
            DiagnosticRecord c = r;
            if (digits > 0) c.sequence = std::stoull(std::string(static_cast<std::size_t>(digits), '1'));
            c.hidden = h;
            c.minimized = m;
            c.focused = f;
            c.input_available = a;
            if (text_size(c) == size) {
              EXPECT_TRUE(validate_diagnostic_record(c));
              return c;
            }
          }
        }
      }
    }
  }
  ADD_FAILURE() << "no record of " << size << " bytes";
  return r;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The writer runs on its own thread; wait (bounded) until it has written `n` lines.
std::vector<std::string> wait_for_lines(const fs::path& path, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto lines = lines_of(path);
    if (lines.size() >= n) return lines;
    std::this_thread::sleep_for(5ms);
  }
  return lines_of(path);
}

std::string error_of(const Status& s) { return s ? "" : s.error(); }

// ---- intake ----

TEST(DiagnosticIntake, BatchShapeIsCheckedBeforeTheRecords) {
  DiagnosticsSink sink;  // no writer: what is handed on is discarded
  const DiagnosticRecord ok = observed();
  DiagnosticRecord bad = observed();
  bad.lease_ms = 35001;  // breaks a value rule
  // Only a native record may carry these at all; from any other origin the value rules
  // refuse it first.
  DiagnosticRecord native_local = observed(DiagnosticOrigin::host_native);
  native_local.input_operation = InputOperation::inject;
  DiagnosticRecord js_local = observed();
  js_local.input_operation = InputOperation::inject;
  struct Case {
    std::string window, id;
    std::vector<DiagnosticRecord> records;
    std::string want;
  } cases[] = {
      {"main", kA, {}, "Invalid diagnostic batch"},
      {"main", kA, std::vector<DiagnosticRecord>(33, ok), "Invalid diagnostic batch"},
      {"main", kA, std::vector<DiagnosticRecord>(32, ok), ""},
      {"main", kA, {ok}, ""},
      {"main", "0f8fad5b-d9cb-469f-a165-70867728950", {ok}, "Invalid diagnostic batch"},
      {"main", "0f8fad5bd9cb469fa16570867728950e", {ok}, ""},
      {"main", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", {ok}, ""},
      {"main", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", {ok}, ""},
      {"main", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", {ok}, "Invalid diagnostic batch"},
      {"main", "0f8fad5b-d9cb-469f-a165-70867728950e ", {ok}, "Invalid diagnostic batch"},
      {"main", "not-a-session", {bad}, "Invalid diagnostic batch"},
      {"main", "", {native_local}, "Invalid diagnostic batch"},
      {"main", kA, {ok, bad, native_local}, "Invalid diagnostic metadata"},
      {"main", kA, {ok, native_local, bad}, "Native-local observation only"},
      {"main", kA, {ok, js_local, native_local}, "Invalid diagnostic metadata"},
      {"remote-x", "not-a-session", {}, "Main window only"},
      {"Main", kA, {ok}, "Main window only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(write_session_diagnostics(c.window, c.id, c.records, sink)), c.want)
        << c.window << " " << c.id << " " << c.records.size();
  }
}

TEST(DiagnosticIntake, EveryOriginPassesAndEachNativeLocalFieldIsRefused) {
  DiagnosticsSink sink;
  for (auto origin : {DiagnosticOrigin::host_native, DiagnosticOrigin::host_js, DiagnosticOrigin::controller_js,
                      DiagnosticOrigin::controller_native}) {
    EXPECT_TRUE(write_session_diagnostics("main", kA, {observed(origin)}, sink));
  }
  // Each of the nine on a record the value rules accept (native origin, heartbeat for
  // the pointer target group), so the refusal is the intake's own.
  DiagnosticRecord base = observed(DiagnosticOrigin::host_native);
  base.stage = DiagnosticStage::heartbeat;
  const std::function<void(DiagnosticRecord&)> setters[] = {
      [](auto& r) { r.input_operation = InputOperation::status; },
      [](auto& r) {
        InputExecution e;
        e.sender_pid = 1;
        r.input_execution = e;
      },
      [](auto& r) { r.worker_generation = kB; },
      [](auto& r) { r.recovery_request_id = kB; },
      [](auto& r) { r.native_input_error = NativeInputError::other; },
      [](auto& r) {
        r.pointer_target_sequence = 1;
        r.pointer_target_matched = true;
        r.pointer_target_age_ms = 50;
        r.pointer_observed_at_utc_ms = 1;
      },
  };
  for (const auto& set : setters) {
    DiagnosticRecord r = base;
    set(r);
    ASSERT_TRUE(validate_diagnostic_record(r));
    EXPECT_EQ(error_of(write_session_diagnostics("main", kA, {base, r}, sink)), "Native-local observation only");
  }
}

TEST(DiagnosticIntake, TheWrittenArrayMayBeExactly8192Bytes) {
  // 32 records: brackets, 31 commas and record texts of 8159 bytes in all.
  std::vector<DiagnosticRecord> fits;
  for (int i = 0; i < 31; ++i) fits.push_back(record_of_size(255, DiagnosticOrigin::host_js, i + 1));
  fits.push_back(record_of_size(254, DiagnosticOrigin::host_js, 99));
  ASSERT_EQ(diagnostic_batch_text_size(fits), 8192u);
  std::vector<DiagnosticRecord> over = fits;
  over.back() = record_of_size(255, DiagnosticOrigin::host_js, 99);
  ASSERT_EQ(diagnostic_batch_text_size(over), 8193u);

  // What the page sends may be far longer: spaces, nulls for absent fields and other
  // key orders do not count, only the record writer's text does.
  auto sent = [](const std::vector<DiagnosticRecord>& records) {
    json array = json::array();
    for (const auto& r : records) {
      json item = diagnostic_record_json(r);
      item["code"] = item.contains("code") ? item["code"] : json(nullptr);
      item["keyboard"] = nullptr;
      array.push_back(item);
    }
    auto text = array.dump(4);
    EXPECT_GT(text.size(), 8193u);
    return *velto::json::parse_strict(text);
  };
  DiagnosticsSink sink;
  for (const auto& [records, want] : {std::pair{fits, ""}, std::pair{over, "Invalid diagnostic batch"}}) {
    auto read = read_diagnostic_batch(sent(records));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, records);
    EXPECT_EQ(error_of(write_session_diagnostics("main", kA, *read, sink)), want);
  }
}

TEST(DiagnosticIntake, BatchReaderNamesTheRecordThatCannotBeRead) {
  struct Case {
    std::string text, want;  // empty want: read
  } cases[] = {
      {R"([])", ""},
      {R"({"origin":"host_js","atMs":1,"stage":"send"})", "invalid type: expected a sequence of diagnostic records"},
      {R"([{"origin":"host_js","atMs":1,"stage":"send"},{"origin":"host_js","atMs":1}])",
       "record 1: missing field `stage`"},
      {R"([{"origin":"host_js","atMs":1,"stage":"send","extra":1}])", "record 0: unknown field `extra`"},
      {R"([{"origin":"host_js","atMs":1,"stage":"send","eventKind":"text_input"}])",
       "record 0: unknown variant `text_input` for `eventKind`"},
      {R"([{"origin":"host_js","atMs":1,"stage":"send","code":null,"keyboard":null}])", ""},
  };
  for (const auto& c : cases) {
    auto read = read_diagnostic_batch(*velto::json::parse_strict(c.text));
    if (c.want.empty()) {
      EXPECT_TRUE(read) << c.text << " " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().rfind(c.want, 0), 0u) << read.error();
    }
  }
}

TEST(DiagnosticIntake, IdsReachTheLogAsSentAndARefusedBatchLeavesNoLine) {
  TempDataHome home;
  DiagnosticsSink sink;
  sink.create_buffer();
  sink.start_writer();
  ASSERT_EQ(sink.writer_state(), 1);
  const fs::path log = home.logs() / "diagnostics.jsonl";

  DiagnosticRecord local = observed(DiagnosticOrigin::host_native, 3);
  local.input_operation = InputOperation::inject;
  ASSERT_EQ(error_of(write_session_diagnostics("main", kA, {observed(DiagnosticOrigin::host_js, 1),
                                                            observed(DiagnosticOrigin::host_js, 2), local},
                                               sink)),
            "Native-local observation only");
  const std::string braced = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  const std::string urn = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(write_session_diagnostics("main", braced, {observed(DiagnosticOrigin::host_js, 4)}, sink));
  ASSERT_TRUE(write_session_diagnostics("main", urn, {observed(DiagnosticOrigin::controller_js, 5),
                                                      observed(DiagnosticOrigin::controller_js, 6)},
                                        sink));
  auto lines = wait_for_lines(log, 3);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::pair<std::string, double>> seen;
  for (const auto& line : lines) {
    auto j = *velto::json::parse_strict(line);
    seen.emplace_back(j["sessionId"].get<std::string>(), j["record"]["atMs"].get<double>());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{braced, 4}, {urn, 5}, {urn, 6}}));
  // The front end's records went to the file only.
  EXPECT_EQ(sink.ring_size(), 0u);
}

// A writer thread held still inside a signal handler, so that its queue fills up.
std::atomic<bool> g_writer_held{false};
std::atomic<bool> g_writer_release{false};
void hold_writer(int) {
  g_writer_held.store(true);
  while (!g_writer_release.load()) {
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

pid_t writer_thread_id() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("velto-diagnost", 0) == 0) return static_cast<pid_t>(std::stol(task.path().filename()));
  }
  return 0;
}

TEST(DiagnosticIntake, AFullWriterQueueStillAnswersSuccess) {
  TempDataHome home;
  const fs::path log = home.logs() / "diagnostics.jsonl";
  // In a child, whose only writer thread is the one started here.
  int status = testing::run_in_child([&] {
    DiagnosticsSink sink;
    sink.start_writer();
    if (sink.writer_state() != 1) ::_exit(2);
    struct sigaction sa {};
    sa.sa_handler = hold_writer;
    ::sigaction(SIGUSR1, &sa, nullptr);
    pid_t tid = 0;
    for (int i = 0; i < 200 && tid == 0; ++i, std::this_thread::sleep_for(5ms)) tid = writer_thread_id();
    if (tid == 0) ::_exit(3);
    std::this_thread::sleep_for(50ms);  // idle in its wait, holding nothing
    ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
    while (!g_writer_held.load()) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 1024; ++i) sink.send_to_writer(kA, observed(DiagnosticOrigin::host_js, 1));
    if (!write_session_diagnostics("main", kB, {observed(DiagnosticOrigin::host_js, 2)}, sink)) ::_exit(4);
    g_writer_release.store(true);
    auto lines = wait_for_lines(log, 1024);
    std::this_thread::sleep_for(100ms);
    lines = lines_of(log);
    if (lines.size() != 1024) ::_exit(5);
    for (const auto& line : lines) {
      if (line.find(kB) != std::string::npos) ::_exit(6);
    }
    ::_exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- drain ----

class DiagnosticDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes.displays->emplace("screen-1", host_input::testing::display("screen-1", 0, 0, 1920, 1080, true));
    state = std::make_unique<host_input::HostInputState>(fakes.options());
    sink.create_buffer();
  }
  void TearDown() override { host_input::shutdown_host_input(*state); }

  Status open(const std::string& id) {
    fakes.starts->add(host_input::testing::FakeAdapterScript{"x"});
    return runtime.block_on(host_input::apply_input_session(runtime, "main", *state, id, "host", true, true, 30000));
  }
  Result<std::string> drain(const std::string& id, std::string window = "main") {
    return drain_session_diagnostics(window, *state, id, [this](std::string_view s) { return sink.take(s); });
  }
  // The answer's atMs values and its dropped count.
  static std::pair<std::vector<double>, std::uint64_t> parsed(const Result<std::string>& answer) {
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    auto j = *velto::json::parse_strict(*answer);
    std::vector<double> at;
    for (const auto& r : j["records"]) at.push_back(r["atMs"].get<double>());
    return {at, j["dropped"].get<std::uint64_t>()};
  }
  static std::vector<double> range(int from, int to) {
    std::vector<double> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
  }

  host_input::testing::Fakes fakes;
  Runtime runtime;
  std::unique_ptr<host_input::HostInputState> state;
  DiagnosticsSink sink;
};

TEST_F(DiagnosticDrain, ChecksWindowAndSessionBeforeTouchingTheRing) {
  ASSERT_TRUE(open(kA));
  sink.record(kA, observed(DiagnosticOrigin::host_native, 1));
  struct Case {
    std::string window, id, want;
  } cases[] = {
      {"remote-x", kA, "Main window only"},
      {"main", "abc", "input_session_invalid"},
      {"main", kB, "input_session_expired"},
      {"main", "0F8FAD5B-D9CB-469F-A165-70867728950E", "input_session_expired"},  // not the same text
  };
  for (const auto& c : cases) {
    auto answer = drain(c.id, c.window);
    EXPECT_EQ(answer ? *answer : answer.error(), c.want) << c.window << " " << c.id;
  }
  EXPECT_EQ(sink.ring_size(), 1u);
  EXPECT_EQ(drain(kA).value(), R"({"records":[{"origin":"host_native","atMs":1.0,"stage":"send"}],"dropped":0})");
}

TEST_F(DiagnosticDrain, FortyRecordsBetweenAnotherSessionsDrainAs32Then8) {
  ASSERT_TRUE(open(kA));
  ASSERT_TRUE(open(kB));
  for (int i = 1; i <= 40; ++i) {
    sink.record(kA, observed(DiagnosticOrigin::host_native, i));
    if (i % 3 == 0) sink.record(kB, observed(DiagnosticOrigin::host_native, 1000 + i));
  }
  EXPECT_EQ(parsed(drain(kA)), std::make_pair(range(1, 32), std::uint64_t{0}));
  EXPECT_EQ(sink.ring_size(), 8u + 13u);
  sink.record(kA, observed(DiagnosticOrigin::host_native, 41));
  EXPECT_EQ(parsed(drain(kA)), std::make_pair(range(33, 41), std::uint64_t{0}));
  std::vector<double> b;
  for (int i = 3; i <= 39; i += 3) b.push_back(1000 + i);
  EXPECT_EQ(parsed(drain(kB)).first, b);
}

TEST_F(DiagnosticDrain, ARecordOverTheBudgetIsSkippedAndALaterOneTaken) {
  ASSERT_TRUE(open(kA));
  // 21 records of 352 bytes each with their separator, after the brackets: 7394.
  for (int i = 1; i <= 21; ++i) sink.record(kA, record_of_size(351, DiagnosticOrigin::host_native, i));
  sink.record(kA, record_of_size(400, DiagnosticOrigin::host_native, 22));  // 7795: over 7680
  sink.record(kA, record_of_size(200, DiagnosticOrigin::host_native, 23));  // 7595: fits
  EXPECT_EQ(parsed(drain(kA)).first, [&] {
    auto v = range(1, 21);
    v.push_back(23);
    return v;
  }());
  EXPECT_EQ(parsed(drain(kA)).first, std::vector<double>{22});
}

TEST_F(DiagnosticDrain, WithTheRingHeldElsewhereNothingIsTakenAndLostRecordsCountOnce) {
  ASSERT_TRUE(open(kA));
  sink.record(kA, observed(DiagnosticOrigin::host_native, 1));
  Result<std::string> held_answer = fail(std::string("not run"));
  (void)sink.take_holding(kB, [&] {
    std::thread other([&] {
      for (int i = 0; i < 3; ++i) sink.record(kA, observed(DiagnosticOrigin::host_native, 2));
      held_answer = drain(kA);
    });
    other.join();
  });
  EXPECT_EQ(held_answer.value(), R"({"records":[],"dropped":3})");
  EXPECT_EQ(parsed(drain(kA)), std::make_pair(std::vector<double>{1}, std::uint64_t{0}));
}

TEST_F(DiagnosticDrain, ASessionThatExpiresDuringTheTakeLosesItsRecords) {
  ASSERT_TRUE(open(kA));
  ASSERT_TRUE(open(kB));
  for (int i = 1; i <= 3; ++i) sink.record(kA, observed(DiagnosticOrigin::host_native, i));
  sink.record(kB, observed(DiagnosticOrigin::host_native, 9));
  auto answer = drain_session_diagnostics("main", *state, kA, [&](std::string_view id) {
    return sink.take_holding(id, [&] { fakes.clock->advance(31s); });
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "input_session_expired");
  EXPECT_EQ(sink.ring_size(), 1u);  // only the other session's record stays
}

TEST_F(DiagnosticDrain, IntakeRecordsNeverReachTheRing) {
  ASSERT_TRUE(open(kA));
  sink.start_writer();
  TempDataHome home;
  ASSERT_TRUE(write_session_diagnostics("main", kA, {observed(DiagnosticOrigin::host_native, 1)}, sink));
  sink.record(kA, observed(DiagnosticOrigin::host_native, 2));
  EXPECT_EQ(parsed(drain(kA)).first, std::vector<double>{2});
  EXPECT_EQ(parsed(drain(kA)).first, std::vector<double>{});
  wait_for_lines(home.logs() / "diagnostics.jsonl", 2);
}

TEST(DiagnosticDrainAnswer, KeysInOrderAndDroppedAsCounted) {
  TakenDiagnostics taken;
  EXPECT_EQ(drain_answer_text(taken), R"({"records":[],"dropped":0})");
  taken.records.push_back(observed(DiagnosticOrigin::host_native, 1.5));
  taken.records.push_back(observed(DiagnosticOrigin::host_native, 2));
  taken.dropped_or_lost = 9007199254740991ULL;
  EXPECT_EQ(drain_answer_text(taken),
            R"({"records":[{"origin":"host_native","atMs":1.5,"stage":"send"},)"
            R"({"origin":"host_native","atMs":2.0,"stage":"send"}],"dropped":9007199254740991})");
}

}  // namespace
}  // namespace velto::session_log
