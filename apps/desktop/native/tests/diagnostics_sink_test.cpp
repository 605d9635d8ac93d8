// test-program: own (a thread that a linked library starts would leave its stack to the
// forked child, and the writer could start on it)
#include "session_log/diagnostics_sink.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <fstream>
#include <thread>

#include "session_log/log_files.h"
#include "support/session_log_support.h"

namespace velto::session_log {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempDataHome;

constexpr const char* kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

DiagnosticRecord native(double at = 1) {
  DiagnosticRecord r;
  r.origin = DiagnosticOrigin::host_native;
  r.at_ms = at;
  r.stage = DiagnosticStage::applied;
  return r;
}

std::size_t text_size(const DiagnosticRecord& r) {
  std::string out;
  serialize_diagnostic_record(r, out);
  return out.size();
}

// A valid native record whose declared-order JSON text is exactly `size` bytes; `tag`
// makes records of one size differ.
DiagnosticRecord native_of_size(std::size_t size, double tag = 0) {
  DiagnosticRecord r = native();
  r.stage = DiagnosticStage::send;
  const double filler = 1.2345678901234567e-300;  // 23 characters, within every bound
  const std::function<void(DiagnosticRecord&)> fillers[] = {
      [](auto& x) { x.sequence = 9007199254740991ULL; },
      [](auto& x) { x.code = DiagnosticCode::input_elevation_required; },
      [](auto& x) { x.event_kind = InputEventKind::mouse_button_down; },
      [&](auto& x) { x.elapsed_ms = filler; },
      [&](auto& x) { x.frame_age_ms = filler; },
      [&](auto& x) { x.ack_age_ms = filler; },
      [&](auto& x) { x.queue_depth = filler; },
      [&](auto& x) { x.lease_ms = filler; },
      [&](auto& x) { x.count = filler; },
      [](auto& x) { x.elevation_required = false; },
  };
  for (const auto& f : fillers) {
    DiagnosticRecord next = r;
    f(next);
    if (text_size(next) + 70 <= size) r = next;
  }
  const std::optional<bool> flags[] = {std::nullopt, true, false};
  for (int digits = 0; digits < 16; ++digits) {
    double at = tag + 1;
    for (int i = 0; i < digits; ++i) at += 3.0 * std::pow(10.0, -(i + 1));
    for (auto h : flags) {
      for (auto m : flags) {
        for (auto f : flags) {
          for (auto a : flags) {
            DiagnosticRecord c = r;
            c.at_ms = at;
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

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The writer runs on its own thread; wait (bounded) until it has written `n` lines.
std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto lines = lines_of(path);
    if (lines.size() >= n) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lines_of(path);
}

TEST(DiagnosticsSinkRing, FullRingDropsOldestAndCountsOnce) {
  DiagnosticsSink sink;
  sink.create_buffer();
  for (int i = 0; i < 1025; ++i) sink.record(kA, native(i));
  EXPECT_EQ(sink.ring_size(), 1024u);
  auto first = sink.take(kA);
  EXPECT_EQ(first.dropped_or_lost, 1u);
  ASSERT_EQ(first.records.size(), 32u);
  EXPECT_EQ(first.records.front().at_ms, 1.0);  // record 0 was pushed out
  EXPECT_EQ(first.records.back().at_ms, 32.0);
  auto second = sink.take(kA);
  EXPECT_EQ(second.dropped_or_lost, 0u);
  EXPECT_EQ(second.records.front().at_ms, 33.0);
}

TEST(DiagnosticsSinkRing, RefusedRecordsLeaveNoTrace) {
  DiagnosticsSink sink;
  sink.create_buffer();
  sink.record("not-a-session", native());
  sink.record(std::string(kA).substr(1), native());
  auto js = native();
  js.origin = DiagnosticOrigin::host_js;
  sink.record(kA, js);
  auto invalid = native();
  invalid.sequence = 0;
  sink.record(kA, invalid);
  EXPECT_EQ(sink.ring_size(), 0u);
  auto taken = sink.take(kA);
  EXPECT_TRUE(taken.records.empty());
  EXPECT_EQ(taken.dropped_or_lost, 0u);
}

TEST(DiagnosticsSinkRing, BeforeSetUpNothingIsKeptOrCounted) {
  DiagnosticsSink sink;
  sink.record(kA, native());
  auto taken = sink.take(kA);
  EXPECT_TRUE(taken.records.empty());
  EXPECT_EQ(taken.dropped_or_lost, 0u);
}

TEST(DiagnosticsSinkRing, SessionIdsMatchByteForByte) {
  DiagnosticsSink sink;
  sink.create_buffer();
  const std::string braced = std::string("{") + kA + "}";
  sink.record(braced, native(1));
  EXPECT_TRUE(sink.take(kA).records.empty());
  EXPECT_EQ(sink.take(braced).records.size(), 1u);
}

TEST(DiagnosticsSinkRing, TakeStopsAtThirtyTwo) {
  DiagnosticsSink sink;
  sink.create_buffer();
  for (int i = 0; i < 40; ++i) sink.record(kA, native_of_size(100, i));
  auto taken = sink.take(kA);
  ASSERT_EQ(taken.records.size(), 32u);  // 2 + 32 x 101 = 3234 bytes
  EXPECT_EQ(sink.ring_size(), 8u);
  EXPECT_EQ(sink.take(kA).records.size(), 8u);
}

TEST(DiagnosticsSinkRing, ByteBudgetSkipsWhatDoesNotFitAndKeepsOrder) {
  DiagnosticsSink sink;
  sink.create_buffer();
  // 2 + 19 x 401 = 7621; a 20th would make 8022. A later 50-byte record still fits
  // (7672), a 60-byte one after it does not (7733 > 7680).
  for (int i = 0; i < 20; ++i) {
    sink.record(kA, native_of_size(400, i));
    sink.record(kB, native(1000 + i));
  }
  auto small = native_of_size(50);
  auto too_big = native_of_size(60);
  sink.record(kA, small);
  sink.record(kA, too_big);

  auto taken = sink.take(kA);
  ASSERT_EQ(taken.records.size(), 20u);
  EXPECT_EQ(taken.records[18].at_ms, native_of_size(400, 18).at_ms);
  EXPECT_EQ(taken.records[19], small);

  // Left behind, in their order: the 20th big record, every record of the other
  // session, and the record that did not fit.
  EXPECT_EQ(sink.ring_size(), 22u);
  auto other = sink.take(kB);
  ASSERT_EQ(other.records.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(other.records[i].at_ms, 1000 + i);
  auto rest = sink.take(kA);
  ASSERT_EQ(rest.records.size(), 2u);
  EXPECT_EQ(rest.records[0], native_of_size(400, 19));
  EXPECT_EQ(rest.records[1], too_big);
}

TEST(DiagnosticsSinkRing, RingCopyHasNoNativeDetails) {
  DiagnosticsSink sink;
  sink.create_buffer();
  auto r = native();
  r.stage = DiagnosticStage::heartbeat;
  r.worker_generation = kB;
  r.input_operation = InputOperation::inject;
  r.recovery_request_id = kB;
  r.native_input_error = NativeInputError::queue_full;
  InputExecution e;
  e.sender_pid = 1;
  r.input_execution = e;
  r.pointer_target_sequence = 3;
  r.pointer_target_matched = true;
  r.pointer_target_age_ms = 60;
  r.pointer_observed_at_utc_ms = 5;
  r.queue_depth = 2;
  r.code = DiagnosticCode::ok;
  ASSERT_TRUE(validate_diagnostic_record(r));
  sink.record(kA, r);
  auto taken = sink.take(kA);
  ASSERT_EQ(taken.records.size(), 1u);
  auto expected = native();
  expected.stage = DiagnosticStage::heartbeat;
  expected.queue_depth = 2;
  expected.code = DiagnosticCode::ok;
  EXPECT_EQ(taken.records[0], expected);
}

TEST(DiagnosticsSinkRing, PushDuringTakeIsLostNotWaitedOn) {
  DiagnosticsSink sink;
  sink.create_buffer();
  sink.record(kA, native(1));
  TakenDiagnostics busy_take;
  auto taken = sink.take_holding(kA, [&] {
    // Another thread pushes and takes while this take holds the ring. Both return at
    // once (the join would hang if either waited for the ring).
    std::thread other([&] {
      sink.record(kA, native(2));
      busy_take = sink.take(kA);
    });
    other.join();
  });
  ASSERT_EQ(taken.records.size(), 1u);
  EXPECT_EQ(taken.records[0].at_ms, 1.0);
  EXPECT_TRUE(busy_take.records.empty());
  EXPECT_EQ(busy_take.dropped_or_lost, 1u);  // the busy take still reports the loss
  EXPECT_EQ(taken.dropped_or_lost, 0u);      // and reset it
  EXPECT_EQ(sink.ring_size(), 0u);           // the lost record never entered the ring

  // Lost while busy, reported by the next take that gets the ring.
  sink.take_holding(kB, [&] { std::thread([&] { sink.record(kA, native(3)); }).join(); });
  auto next = sink.take(kA);
  EXPECT_TRUE(next.records.empty());
  EXPECT_EQ(next.dropped_or_lost, 0u);
}

TEST(DiagnosticsSinkRing, LostCountReachesTheNextTake) {
  DiagnosticsSink sink;
  sink.create_buffer();
  std::uint64_t first_count = 0;
  {
    auto t = sink.take_holding(kB, [&] {
      std::thread([&] {
        sink.record(kA, native(1));
        sink.record(kA, native(2));
      }).join();
    });
    first_count = t.dropped_or_lost;
  }
  EXPECT_EQ(first_count, 2u);  // exchanged after the ring was released
  EXPECT_EQ(sink.take(kA).dropped_or_lost, 0u);
}

TEST(DiagnosticsSinkRing, BrokenRingCountsEveryPushAsLost) {
  DiagnosticsSink sink;
  sink.create_buffer();
  sink.record(kA, native(1));
  sink.break_ring();
  sink.record(kA, native(2));
  sink.record(kA, native(3));
  auto taken = sink.take(kA);
  EXPECT_TRUE(taken.records.empty());
  EXPECT_EQ(taken.dropped_or_lost, 2u);
  EXPECT_EQ(sink.take(kA).dropped_or_lost, 0u);
}

class DiagnosticLog : public ::testing::Test {
 protected:
  TempDataHome home;
  std::filesystem::path current() const { return home.logs() / "diagnostics.jsonl"; }
  std::filesystem::path previous() const { return home.logs() / "diagnostics.previous.jsonl"; }

  // An item whose log line, line feed included, is exactly `length` bytes.
  DiagnosticItem item_of_line(std::size_t length) {
    DiagnosticItem item{"", native()};
    std::size_t base = diagnostic_log_line(item, run_id()).size() + 1;
    item.session_id.assign(length - base, 's');
    EXPECT_EQ(diagnostic_log_line(item, run_id()).size() + 1, length);
    return item;
  }

  void fill(const std::filesystem::path& path, std::size_t size, char c = 'x') {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, c);
  }
};

TEST_F(DiagnosticLog, LineHoldsTheWholeRecordWithSortedKeys) {
  DiagnosticsSink sink;
  sink.create_buffer();
  sink.start_writer();
  ASSERT_EQ(sink.writer_state(), 1);
  auto r = native(2);
  r.worker_generation = kB;
  r.input_operation = InputOperation::inject;
  r.elapsed_ms = 3;
  const std::string braced = std::string("{") + kA + "}";
  sink.record(braced, r);
  sink.record("bad", native());  // refused: no line
  auto js = native();
  js.origin = DiagnosticOrigin::controller_js;
  sink.send_to_writer(kB, js);  // the front end's road: logged, not in the ring
  auto lines = wait_for_lines(current(), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(R"({"record":{"atMs":2.0,"elapsedMs":3.0,"inputOperation":"inject",)") +
                          R"("origin":"host_native","stage":"applied","workerGeneration":")" + kB +
                          R"("},"runId":null,"sessionId":")" + braced + R"(","version":"0.1.165"})");
  EXPECT_EQ(json::parse(lines[1])["record"]["origin"], "controller_js");
  EXPECT_EQ(sink.ring_size(), 1u);
}

TEST_F(DiagnosticLog, LongestLineIsWrittenOneMoreIsNot) {
  write_diagnostic_log_item(item_of_line(4194305));
  EXPECT_FALSE(std::filesystem::exists(current()));
  write_diagnostic_log_item(item_of_line(4194304));
  EXPECT_EQ(std::filesystem::file_size(current()), 4194304u);
  EXPECT_FALSE(std::filesystem::exists(previous()));

  fill(current(), 10);
  write_diagnostic_log_item(item_of_line(4194305));
  EXPECT_EQ(std::filesystem::file_size(current()), 10u);  // no rotation for a line never written
  EXPECT_FALSE(std::filesystem::exists(previous()));
}

TEST_F(DiagnosticLog, RotatesWhenTheNewLineWouldPassTheLimit) {
  fill(current(), 4194304 - 304, 'c');
  fill(previous(), 7, 'p');
  auto item = item_of_line(400);
  write_diagnostic_log_item(item);
  EXPECT_EQ(std::filesystem::file_size(previous()), 4194304u - 304);
  EXPECT_EQ(read_text(current()), diagnostic_log_line(item, run_id()) + "\n");

  fill(current(), 4194304 - 400, 'c');
  std::filesystem::remove(previous());
  write_diagnostic_log_item(item);
  EXPECT_EQ(std::filesystem::file_size(current()), 4194304u);  // appended, exactly at the limit
  EXPECT_FALSE(std::filesystem::exists(previous()));

  write_diagnostic_log_item(item);  // no previous generation: a plain rename
  EXPECT_EQ(std::filesystem::file_size(previous()), 4194304u);
  EXPECT_EQ(std::filesystem::file_size(current()), 400u);
}

TEST_F(DiagnosticLog, FullChannelDiscardsWithoutCounting) {
  // No writer: items are discarded and nothing counts them.
  DiagnosticsSink sink;
  sink.create_buffer();
  sink.record(kA, native());
  EXPECT_EQ(sink.take(kA).dropped_or_lost, 0u);
  EXPECT_FALSE(std::filesystem::exists(home.logs()));
}

TEST_F(DiagnosticLog, WriterThatCannotStartLeavesTheRingWorking) {
  // In a child: with the address space capped, the writer thread's stack cannot be
  // mapped, so the thread does not start.
  int status = testing::run_in_child([&] {
    DiagnosticsSink sink;
    sink.create_buffer();
    sink.record(kA, native());  // warms the allocator before the cap
    (void)sink.take(kA);
    rlimit cap{};
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    cap.rlim_cur = cap.rlim_max = pages * ::sysconf(_SC_PAGESIZE) + (1 << 20);
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    sink.start_writer();
    if (sink.writer_state() != 2) ::_exit(4);
    sink.record(kA, native(7));
    if (sink.ring_size() != 1) ::_exit(5);
    ::_exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(home.logs()));
}

}  // namespace
}  // namespace velto::session_log
