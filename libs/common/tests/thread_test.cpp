/*
 * Runs threads through the two spawn functions and checks the name each thread carries and what
 * its handle gives back. Results come out through captured references or through the value of
 * join, and the assertions read them only after join, which orders the accesses without a lock.
 * The detach test has no handle left to join, so it polls a shared atomic flag instead.
 */
#include "velto/common/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

namespace velto {
namespace {

std::string kernel_name_of_this_thread() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Thread, KernelNameIsCutButFullNameKept) {
  std::string kernel, full;
  // Linux keeps at most 15 bytes of a thread name plus the NUL, so this 26-byte name ends after
  // "velto-host-diag", while current_thread_name still gives all 26.
  auto t = spawn_named("velto-host-diagnostic-tick", [&] {
    kernel = kernel_name_of_this_thread();
    full = current_thread_name();
  });
  t.join();
  EXPECT_EQ(kernel, "velto-host-diag");
  EXPECT_EQ(kernel.size(), 15u);
  EXPECT_EQ(full, "velto-host-diagnostic-tick");
}

TEST(Thread, KernelNameCases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"velto-portal", "velto-portal"},
      {"velto-capture-1", "velto-capture-1"},     // exactly 15
      {"velto-capture-12", "velto-capture-1"},    // 16
      {"velto-caf\xC3\xA9-x", "velto-caf\xC3\xA9-x"},
      {"velto-abcdefgh\xC3\xA9", "velto-abcdefgh"},  // never half a character
      {"", ""},
  };
  // The limit counts bytes, and the accented letter takes two. "velto-abcdefgh" is 14 bytes, so
  // the letter would fill bytes 15 and 16; it is dropped whole and 14 bytes remain.
  for (const auto& c : cases) EXPECT_EQ(kernel_thread_name(c.in), c.out) << c.in;
}

TEST(Thread, ShortNameReachesTheKernelUnchanged) {
  std::string kernel;
  auto t = spawn_named("velto-portal", [&] { kernel = kernel_name_of_this_thread(); });
  t.join();
  EXPECT_EQ(kernel, "velto-portal");
}

std::atomic<int> g_panics{0};
std::string g_last_panic;
void count_panic(std::string_view what) noexcept {
  g_last_panic.assign(what);
  ++g_panics;
}

TEST(JoinableThread, JoinGivesTheValueOrAFailedJoin) {
  auto value = spawn_joinable("velto-test-value", [] { return current_thread_name(); });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->join().value(), "velto-test-value");

  // The hook is process-wide, so it goes in before the spawn and comes out right after the join,
  // ahead of assertions that may leave the test early.
  set_panic_hook(count_panic);
  g_panics = 0;
  auto throws = spawn_joinable("velto-test-throw", []() -> int { throw std::runtime_error("builder failed"); });
  ASSERT_TRUE(throws.ok());
  auto joined = throws->join();
  set_panic_hook(nullptr);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), "join_failed");
  EXPECT_EQ(g_panics.load(), 1);
  EXPECT_EQ(g_last_panic, "builder failed");
  EXPECT_FALSE(throws->joinable());
  EXPECT_EQ(throws->join().error(), "join_failed");  // joining twice is refused, not undefined
}

TEST(JoinableThread, ResultsAndVoid) {
  auto ok = spawn_joinable("velto-test-void", [] {});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->join().ok());
  // The function's own Result comes back flat: join reports "capture_failed" itself, not a success
  // holding a failed Result.
  auto coded = spawn_joinable("velto-test-code", []() -> Result<int> { return fail("capture_failed"); });
  ASSERT_TRUE(coded.ok());
  EXPECT_EQ(coded->join().error(), "capture_failed");
}

TEST(JoinableThread, StackSizeIsApplied) {
  constexpr std::size_t kEight = 8u << 20;
  auto t = spawn_joinable(
      "velto-context",
      [] {
        pthread_attr_t attr;
        std::size_t size = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        return size;
      },
      ThreadOptions{.stack_size = kEight});
  ASSERT_TRUE(t.ok());
  // At least 8 MiB (8388608 bytes) rather than equality, which leaves room for a stack that is
  // rounded up.
  EXPECT_GE(t->join().value(), kEight);
}

TEST(JoinableThread, DroppedHandleDetaches) {
  // Captured by value, so the thread shares ownership and the flag outlives this test even if the
  // polling gives up first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    auto t = spawn_joinable("velto-test-detach", [done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done->store(true);
    });
    ASSERT_TRUE(t.ok());
  }
  // Up to 500 sleeps of 2 ms allow at least a second for a thread that needs about 20 ms.
  for (int i = 0; i < 500 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(done->load());
}

}  // namespace
}  // namespace velto
