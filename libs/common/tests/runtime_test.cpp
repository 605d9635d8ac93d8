/*
 * Exercises a runtime that runs coroutines on worker threads and blocking jobs on a separate pool.
 * Results come back through block_on, co_await or a completion callback, and an exception thrown
 * by a job or task turns into the error "join_failed" where a result is delivered. Work with
 * nobody waiting for it is observed through the failed_tasks counter, and failed joins also reach
 * a process-wide panic hook.
 */
#include "velto/common/runtime.h"

#include "velto/common/thread.h"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace velto {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

awaitable<int> answer() { co_return 42; }

TEST(Runtime, BlockOnRunsATask) {
  Runtime rt;
  auto r = rt.block_on(answer());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
}

// The job's return value names the pool thread it ran on, while resumed_on records the thread that
// continues after the co_await. Both references stay valid because the caller waits in block_on.
awaitable<std::string> blocking_on_pool(Runtime& rt, std::string* resumed_on) {
  auto r = co_await rt.run_blocking([] { return current_thread_name(); });
  *resumed_on = current_thread_name();
  co_return r.ok() ? *r : r.error();
}

TEST(Runtime, BlockingJobRunsOnThePoolAndResumesOnAWorker) {
  Runtime rt;
  std::string resumed_on;
  auto r = rt.block_on(blocking_on_pool(rt, &resumed_on));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rfind("velto-block-", 0), 0u) << *r;
  EXPECT_EQ(resumed_on.rfind("velto-async-", 0), 0u) << resumed_on;
}

awaitable<std::string> throwing_job(Runtime& rt) {
  auto r = co_await rt.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  co_return r.ok() ? std::string("ok") : r.error();
}

TEST(Runtime, ThrowingBlockingJobIsAFailedJoin) {
  Runtime rt;
  auto r = rt.block_on(throwing_job(rt));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "join_failed");
  // The runtime is still whole afterwards.
  EXPECT_EQ(*rt.block_on(answer()), 42);
}

Result<int> parse_port(bool good) {
  if (!good) return fail("invalid_port");
  return 8080;
}

awaitable<Result<int>> result_job(Runtime& rt, bool good) {
  // A job returning Result<int> joins as Result<int>: its own codes come through.
  Result<int> r = co_await rt.run_blocking([good] { return parse_port(good); });
  co_return r;
}

TEST(Runtime, JobErrorCodesPassThroughTheJoin) {
  Runtime rt;
  EXPECT_EQ(rt.block_on(result_job(rt, true)).value(), 8080);
  EXPECT_EQ(rt.block_on(result_job(rt, false)).error(), "invalid_port");
}

awaitable<void> void_jobs(Runtime& rt, std::string* out) {
  Status fine = co_await rt.run_blocking([] {});
  // Throwing an int checks that exceptions not derived from std::exception are caught too.
  Status bad = co_await rt.run_blocking([] { throw 1; });
  *out = std::string(fine.ok() ? "ok" : fine.error()) + "," + (bad.ok() ? "ok" : bad.error());
}

TEST(Runtime, VoidJobs) {
  Runtime rt;
  std::string out;
  ASSERT_TRUE(rt.block_on(void_jobs(rt, &out)).ok());
  EXPECT_EQ(out, "ok,join_failed");
}

awaitable<int> throwing_task() {
  throw std::logic_error("task bug");
  // Never reached, but it makes the function a coroutine. Without it the throw would happen in the
  // call itself, before block_on had a task to run.
  co_return 0;
}

TEST(Runtime, ThrowingTaskIsAFailedJoinNotACrash) {
  Runtime rt;
  EXPECT_EQ(rt.block_on(throwing_task()).error(), "join_failed");
  // The closure is a temporary that may be gone before the coroutine runs, so it must stay free of
  // captures.
  rt.spawn([]() -> awaitable<void> {
    throw std::runtime_error("detached bug");
    co_return;
  }());
  // A detached task has no result to wait for, so the counter is polled for at least a second
  // before giving up.
  for (int i = 0; i < 500 && rt.failed_tasks() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(rt.failed_tasks(), 1u);
  EXPECT_EQ(*rt.block_on(answer()), 42);
}

// Atomic because the hook can be called from the runtime's threads; a global because a plain
// function has no other place to keep the count.
std::atomic<int> g_panics{0};
void count_panic(std::string_view) noexcept { ++g_panics; }

TEST(Runtime, FailedJoinsReachThePanicHook) {
  set_panic_hook(count_panic);
  g_panics = 0;
  {
    Runtime rt;
    EXPECT_EQ(*rt.block_on(throwing_job(rt)), "join_failed");
    EXPECT_EQ(rt.block_on(throwing_task()).error(), "join_failed");
    EXPECT_EQ(*rt.block_on(answer()), 42);
  }
  // The inner scope has already destroyed the runtime, so the hook is cleared after its work is
  // over. The two panics are the throwing job and the throwing task.
  set_panic_hook(nullptr);
  EXPECT_EQ(g_panics.load(), 2);
}

TEST(Runtime, CallbackForms) {
  Runtime rt;
  std::promise<std::string> got;
  rt.run_blocking([] { return std::string("bytes"); },
                  [&](Result<std::string> r) { got.set_value(r.ok() ? *r : r.error()); });
  // Waiting on the future keeps the promise, which the callback captures by reference, alive until
  // the callback has set it.
  EXPECT_EQ(got.get_future().get(), "bytes");

  std::promise<std::string> failed;
  rt.run_blocking([]() -> int { throw std::bad_alloc(); },
                  [&](Result<int> r) { failed.set_value(r.ok() ? "ok" : r.error()); });
  EXPECT_EQ(failed.get_future().get(), "join_failed");

  std::promise<int> spawned;
  rt.spawn(answer(), [&](Result<int> r) { spawned.set_value(r.value_or(-1)); });
  EXPECT_EQ(spawned.get_future().get(), 42);
}

TEST(Runtime, ThrowingCompletionCallbackDoesNotEndTheRuntime) {
  // With one thread of each kind there is no spare, so a thread ended by the callback's exception
  // could not go unnoticed in the final block_on.
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  rt.run_blocking([] { return 1; }, [](Result<int>) { throw std::runtime_error("callback bug"); });
  for (int i = 0; i < 500 && rt.failed_tasks() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(rt.failed_tasks(), 1u);
  EXPECT_EQ(*rt.block_on(answer()), 42);
}

// The pointer is taken by value so that the coroutine frame holds its own reference; the use count
// then tells whether the frame still exists.
awaitable<void> sleeper(std::shared_ptr<int> alive) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(boost::asio::use_awaitable);
  ++*alive;
}

TEST(Runtime, ShutdownWithPendingWorkIsClean) {
  auto alive = std::make_shared<int>(0);
  {
    Runtime rt;
    rt.spawn(sleeper(alive));
    std::atomic<bool> job_ran{false};
    rt.run_blocking([&] { std::this_thread::sleep_for(20ms); job_ran = true; }, [](Status) {});
    // Gives both pieces of work time to start, so that shutdown meets a waiting timer and a job
    // still in its 20 ms sleep.
    std::this_thread::sleep_for(5ms);
    rt.shutdown();
    rt.shutdown();  // idempotent
    // After shutdown a new task is refused with an error, where waiting for it would hang.
    EXPECT_EQ(rt.block_on(answer()).error(), "join_failed");
  }
  // The sleeping task's frame was destroyed with the runtime, releasing what it held.
  EXPECT_EQ(alive.use_count(), 1);
  // Still zero, so the sleeper was destroyed at its wait and never resumed past it.
  EXPECT_EQ(*alive, 0);
}

}  // namespace
}  // namespace velto
