#pragma once
// A bounded multi-producer, multi-consumer queue. Producers never wait: a full queue
// refuses the item (and hands it back) or drops its oldest entry, whichever the caller
// chooses; a producer may also hold a slot first and fill it later. Consumers wait with a time limit. close() refuses further pushes and wakes
// every waiter; items already queued can still be popped.

#include "velto/common/result.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velto {

enum class PushError { full, closed };
enum class PopError { timeout, closed };

// A refused push gives the item back to its owner.
template <class T>
struct Rejected {
  PushError reason;
  T item;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  Result<void, Rejected<T>> try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return fail(Rejected<T>{PushError::closed, std::move(item)});
      if (items_.size() + reserved_ >= capacity_) return fail(Rejected<T>{PushError::full, std::move(item)});
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return {};
  }

  // Holds a slot for an item that is still being made: pushes meet a full queue while
  // it is held. Give it back with release_slot() or fill it with push_reserved().
  Result<void, PushError> try_reserve() {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(PushError::closed);
    if (items_.size() + reserved_ >= capacity_) return fail(PushError::full);
    ++reserved_;
    return {};
  }
  void release_slot() {
    std::lock_guard lock(mutex_);
    if (reserved_ > 0) --reserved_;
  }
  // Puts the item in a slot held by try_reserve(); refused (the item back) only when
  // the queue was closed meanwhile, which gives the slot back too.
  Result<void, Rejected<T>> push_reserved(T item) {
    {
      std::lock_guard lock(mutex_);
      if (reserved_ > 0) --reserved_;
      if (closed_) return fail(Rejected<T>{PushError::closed, std::move(item)});
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return {};
  }

  // Makes room by dropping the oldest item, which is returned; refused only when closed
  // (or when the capacity is zero, as full).
  Result<std::optional<T>, Rejected<T>> push_drop_oldest(T item) {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return fail(Rejected<T>{PushError::closed, std::move(item)});
      if (capacity_ == 0) return fail(Rejected<T>{PushError::full, std::move(item)});
      if (items_.size() >= capacity_) {
        dropped.emplace(std::move(items_.front()));
        items_.pop_front();
      }
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return dropped;
  }

  // Waits up to `timeout` for an item. Items queued before close() are still delivered;
  // PopError::closed comes only once the queue is closed and empty.
  template <class Rep, class Period>
  Result<T, PopError> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); })) {
      return fail(PopError::timeout);
    }
    return take(lock);
  }

  // Waits without a limit until an item arrives or the queue is closed and empty.
  Result<T, PopError> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // Never waits: PopError::timeout when empty but open.
  Result<T, PopError> try_pop() { return pop_for(std::chrono::seconds(0)); }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  Result<T, PopError> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return fail(PopError::closed);
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::size_t reserved_ = 0;
  bool closed_ = false;
};

}  // namespace velto
