#pragma once
// The async runtime: one io_context run by a few worker threads ("velto-async-N") for
// tasks, timers and sockets, and a separate pool ("velto-block-N") for work that
// blocks (files, child processes, bus calls, cryptography). Tasks are C++20 coroutines
// (boost::asio::awaitable). An exception never crosses a task boundary: a task or
// blocking job that throws is reported to the panic hook (panic.h) and surfaces to
// whoever joins it as the error "join_failed".
//
//   runtime.spawn([](Runtime& rt) -> awaitable<void> {
//     auto bytes = co_await rt.run_blocking([] { return read_file(path); });
//     if (!bytes) ...;  // bytes.error() is "join_failed" if read_file threw
//   }(runtime));

#include "velto/common/panic.h"
#include "velto/common/result.h"
#include "velto/common/thread.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velto {

struct RuntimeOptions {
  std::size_t worker_threads = 2;
  std::size_t blocking_threads = 4;
};

namespace detail {
template <class T>
boost::asio::awaitable<JoinResult<T>> join_task(boost::asio::awaitable<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return Status{};
    } else {
      co_return JoinResult<T>(co_await std::move(task));
    }
  } catch (...) {
    report_current_exception();
  }
  co_return fail(kJoinFailed);
}

template <class T, class Done>
boost::asio::awaitable<void> run_and_report(boost::asio::awaitable<T> task, Done on_done) {
  on_done(co_await join_task(std::move(task)));
}
}  // namespace detail

class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  executor_type get_executor() noexcept { return io_.get_executor(); }
  boost::asio::io_context& io_context() noexcept { return io_; }

  // Starts a task and forgets it. A throwing task is reported to the panic hook and
  // counted in failed_tasks().
  void spawn(boost::asio::awaitable<void> task);

  // Starts a task and calls on_done(JoinResult<T>) on a worker thread when it ends.
  template <class T, class Done>
  void spawn(boost::asio::awaitable<T> task, Done on_done) {
    spawn(detail::run_and_report(std::move(task), std::move(on_done)));
  }

  // Runs a task from a thread outside the runtime (never a worker) and waits for it;
  // "join_failed" also when the runtime stops before the task ends.
  template <class T>
  JoinResult<T> block_on(boost::asio::awaitable<T> task) {
    if (io_.get_executor().running_in_this_thread() || stopped_.load()) return fail(kJoinFailed);
    auto done = std::make_shared<std::promise<JoinResult<T>>>();
    auto outcome = done->get_future();
    spawn(std::move(task), [done](JoinResult<T> r) { done->set_value(std::move(r)); });
    while (outcome.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (stopped_.load()) return fail(kJoinFailed);
    }
    return outcome.get();
  }

  // Moves `fn` to the blocking pool; the awaiting task resumes on its own executor
  // with fn's result, or "join_failed" if fn threw.
  template <class F>
  boost::asio::awaitable<JoinResult<std::invoke_result_t<F&>>> run_blocking(F fn) {
    using Out = JoinResult<std::invoke_result_t<F&>>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Out)>(
        [this](auto handler, F job) {
          auto ex = boost::asio::get_associated_executor(handler, io_.get_executor());
          boost::asio::post(blocking_, [job = std::move(job), handler = std::move(handler), ex]() mutable {
            Out out = detail::invoke_joined(job);
            boost::asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
              std::move(handler)(std::move(out));
            });
          });
        },
        boost::asio::use_awaitable, std::move(fn));
  }

  // Callback form: on_done(JoinResult) runs on a worker thread.
  template <class F, class Done>
  void run_blocking(F fn, Done on_done) {
    using Out = JoinResult<std::invoke_result_t<F&>>;
    boost::asio::post(blocking_, [this, fn = std::move(fn), on_done = std::move(on_done)]() mutable {
      Out out = detail::invoke_joined(fn);
      boost::asio::post(io_, [on_done = std::move(on_done), out = std::move(out)]() mutable {
        on_done(std::move(out));
      });
    });
  }

  // Stops taking work, lets running handlers and blocking jobs finish, joins every
  // thread. Queued work is dropped without running. Idempotent; not from a runtime thread.
  void shutdown();

  std::size_t failed_tasks() const noexcept { return failed_.load(); }

 private:
  void run_loop(boost::asio::io_context& io);

  // Declared before blocking_ so that it is destroyed after it: jobs queued on the
  // pool hold task frames whose executors point here.
  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  std::optional<boost::asio::executor_work_guard<executor_type>> io_work_;
  std::optional<boost::asio::executor_work_guard<executor_type>> blocking_work_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> failed_{0};
};

}  // namespace velto
