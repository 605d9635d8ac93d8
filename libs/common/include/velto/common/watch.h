#pragma once
// A watched value: writers replace it, readers read the latest one or wait (with a
// time limit) until it changes. Every set() counts as a change, even to an equal
// value; readers remember the version they last saw.

#include "velto/common/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace velto {

enum class WatchError { timeout, closed };

template <class T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Returns the new version; a closed watch keeps its last value and ignores sets.
  std::uint64_t set(T value) {
    std::uint64_t version;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return version_;
      value_ = std::move(value);
      version = ++version_;
    }
    changed_.notify_all();
    return version;
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Waits until the version differs from `seen` (a version from snapshot() or an
  // earlier wait). A change already made before the call returns at once.
  template <class Rep, class Period>
  Result<Snapshot, WatchError> wait_changed(std::uint64_t seen, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return version_ != seen || closed_; })) {
      return fail(WatchError::timeout);
    }
    if (version_ == seen) return fail(WatchError::closed);
    return Snapshot{value_, version_};
  }

  // Wakes every waiter; later waits without a newer version fail with closed.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace velto
