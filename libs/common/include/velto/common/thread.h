#pragma once
// Named threads. Every thread of the program is called "velto-..."; the full name is
// kept for logs, and only the copy given to the kernel (pthread_setname_np) is cut to
// its 15-byte limit.
//
// spawn_named gives a plain std::thread. spawn_joinable also sets the stack size and
// catches what the function throws: join() then answers "join_failed" (after
// report_panic) instead of the process ending in std::terminate.

#include "velto/common/panic.h"
#include "velto/common/result.h"

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace velto {

inline constexpr std::size_t kKernelThreadNameMax = 15;
inline constexpr const char* kJoinFailed = "join_failed";

void set_current_thread_name(std::string_view name);

// The full name given to set_current_thread_name on this thread ("" when none).
const std::string& current_thread_name();

// `name` cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);

template <class F>
std::thread spawn_named(std::string name, F&& fn) {
  return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
    set_current_thread_name(name);
    std::move(fn)();
  });
}

// What joining work that produces R gives: Result<R>, Status for void, and a
// Result<U> unchanged (so the work's own error codes come through as they are; a
// failed join is then told by its code kJoinFailed).
template <class R>
struct JoinResultOf {
  using type = Result<R>;
};
template <>
struct JoinResultOf<void> {
  using type = Status;
};
template <class U>
struct JoinResultOf<Result<U>> {
  using type = Result<U>;
};
template <class R>
using JoinResult = typename JoinResultOf<R>::type;

namespace detail {
template <class F>
JoinResult<std::invoke_result_t<F&>> invoke_joined(F& fn) noexcept {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Status{};
    } else {
      return JoinResult<R>(fn());
    }
  } catch (...) {
    report_current_exception();
  }
  return fail(kJoinFailed);
}

template <class R>
struct ThreadState {
  std::optional<JoinResult<R>> result;
};

// "thread_spawn_failed" when the system refuses the thread or the stack size.
Result<pthread_t> start_thread(std::size_t stack_size, void* (*entry)(void*), void* arg);
}  // namespace detail

struct ThreadOptions {
  std::size_t stack_size = 0;  // bytes; 0 keeps the system default
};

// Owns a thread started by spawn_joinable. Dropping an unjoined handle detaches the
// thread, which then runs to its end on its own.
template <class R>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&& o) noexcept : thread_(o.thread_), state_(std::move(o.state_)) {}
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      release();
      thread_ = o.thread_;
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~JoinHandle() { release(); }

  bool joinable() const noexcept { return state_ != nullptr; }

  // Waits for the thread; "join_failed" when its function threw (or when already joined).
  JoinResult<R> join() {
    if (!state_) return fail(kJoinFailed);
    pthread_join(thread_, nullptr);
    auto state = std::move(state_);
    if (!state->result) return fail(kJoinFailed);
    return std::move(*state->result);
  }

 private:
  template <class F>
  friend auto spawn_joinable(std::string name, F fn, ThreadOptions options)
      -> Result<JoinHandle<std::invoke_result_t<F&>>>;
  JoinHandle(pthread_t t, std::shared_ptr<detail::ThreadState<R>> s) : thread_(t), state_(std::move(s)) {}
  void release() noexcept {
    if (state_) pthread_detach(thread_);
    state_.reset();
  }

  pthread_t thread_{};
  std::shared_ptr<detail::ThreadState<R>> state_;
};

template <class F>
auto spawn_joinable(std::string name, F fn, ThreadOptions options = {})
    -> Result<JoinHandle<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  struct Start {
    std::string name;
    F fn;
    std::shared_ptr<detail::ThreadState<R>> state;
  };
  auto state = std::make_shared<detail::ThreadState<R>>();
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(fn), state});
  void* (*entry)(void*) = [](void* arg) -> void* {
    std::unique_ptr<Start> s(static_cast<Start*>(arg));
    set_current_thread_name(s->name);
    s->state->result.emplace(detail::invoke_joined(s->fn));
    return nullptr;
  };
  auto thread = detail::start_thread(options.stack_size, entry, start.get());
  if (!thread) return std::move(thread).failure();
  start.release();  // the thread owns it now
  return JoinHandle<R>(*thread, std::move(state));
}

}  // namespace velto
