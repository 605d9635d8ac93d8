#include "velto/common/runtime.h"

#include "velto/common/thread.h"

#include <algorithm>
#include <string>

namespace velto {

Runtime::Runtime(RuntimeOptions options) {
  io_work_.emplace(io_.get_executor());
  blocking_work_.emplace(blocking_.get_executor());
  const std::size_t workers = std::max<std::size_t>(1, options.worker_threads);
  const std::size_t blockers = std::max<std::size_t>(1, options.blocking_threads);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.push_back(spawn_named("velto-async-" + std::to_string(i), [this] { run_loop(io_); }));
  }
  for (std::size_t i = 0; i < blockers; ++i) {
    threads_.push_back(spawn_named("velto-block-" + std::to_string(i), [this] { run_loop(blocking_); }));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::run_loop(boost::asio::io_context& io) {
  // A handler that throws (a completion callback, say) must not end the thread and
  // with it the process: count it and keep serving.
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      report_current_exception();
      failed_.fetch_add(1);
    }
  }
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      report_current_exception();
    }
    failed_.fetch_add(1);
  });
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace velto
