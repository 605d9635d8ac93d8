#pragma once
// A mutex that owns the data it guards and marks itself poisoned when an exception
// leaves a section holding it: the data may then be half-updated, so every later
// lock() reports LockError::poisoned instead of handing it out. Callers turn that into
// their own "..._unavailable" code; the Result is [[nodiscard]] and dereferencing a
// failed one throws, so the poisoned case cannot pass unnoticed.

#include "velto/common/result.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto {

enum class LockError {
  poisoned,  // an earlier holder left by an exception
  busy,      // try_lock only: another thread holds the lock
};

inline const char* to_string(LockError e) noexcept {
  return e == LockError::poisoned ? "lock_poisoned" : "lock_busy";
}

template <class T = void>
class PoisonMutex {
  using Data = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    template <class U = T>
      requires(!std::is_void_v<U>)
    U& operator*() const noexcept { return owner_->data_; }
    template <class U = T>
      requires(!std::is_void_v<U>)
    U* operator->() const noexcept { return &owner_->data_; }
    template <class U = T>
      requires(!std::is_void_v<U>)
    U& get() const noexcept { return owner_->data_; }

    // For waiting on a std::condition_variable with this lock held.
    std::unique_lock<std::mutex>& native() noexcept { return lock_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  template <class... Args>
    requires(!std::is_void_v<T> && sizeof...(Args) > 0)
  explicit PoisonMutex(std::in_place_t, Args&&... args) : data_(std::forward<Args>(args)...) {}
  template <class U>
    requires(!std::is_void_v<T> && std::is_constructible_v<Data, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, PoisonMutex>)
  explicit PoisonMutex(U&& value) : data_(std::forward<U>(value)) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock; fails with LockError::poisoned once poisoned.
  Result<Guard, LockError> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (is_poisoned()) return fail(LockError::poisoned);
    return Guard(this, std::move(lock));
  }

  // Never waits: LockError::busy while held elsewhere, LockError::poisoned once poisoned.
  Result<Guard, LockError> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return is_poisoned() ? fail(LockError::poisoned) : fail(LockError::busy);
    if (is_poisoned()) return fail(LockError::poisoned);
    return Guard(this, std::move(lock));
  }

  // lock() with the caller's own error code for the poisoned case.
  Result<Guard> lock_or(std::string code) {
    auto guard = lock();
    if (!guard) return fail(std::move(code));
    return std::move(guard).value();
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // Lets tests reach the poisoned paths without throwing through real code.
  void poison_for_test() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  [[no_unique_address]] Data data_{};
};

}  // namespace velto
