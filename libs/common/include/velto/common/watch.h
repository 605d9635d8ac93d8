#pragma once
// A watched value: writers replace it, readers read the latest one or wait (with a
// time limit) until it changes. Every set() counts as a change, even to an equal
// value; readers remember the version they last saw.

#include "velto/common/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
      call_listeners();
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
      call_listeners();
    }
    changed_.notify_all();
  }

  // Calls `listener` at every later set() and at close(), under the watch's lock: it
  // must only hand the news on (post work, flip a flag), never wait or touch the watch.
  // After forget() returns it is not called again.
  std::uint64_t listen(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++next_listener_;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t next_listener_ = 0;

  void call_listeners() {
    for (auto& [id, listener] : listeners_) listener();
  }
};

}  // namespace velto
