#pragma once
// A one-shot channel: one value from any thread to one waiting receiver. The receiver
// waits with a time limit and tells a value from a time-out and from a sender that
// went away without sending (destroyed, e.g. because its work failed).
//
//   auto [tx, rx] = make_oneshot<Frame>();
//   post_to_main_thread([tx = std::move(tx)]() mutable { (void)tx.send(grab()); });
//   auto frame = rx.wait_for(std::chrono::seconds(2));

#include "velto/common/result.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velto {

enum class RecvError {
  timeout,          // nothing yet; waiting again is allowed
  sender_dropped,   // the sender is gone and never sent
  already_received  // the value was taken by an earlier wait
};
enum class SendError {
  already_sent,     // a channel carries one value only
  receiver_dropped  // nobody will read it; the value is discarded
};

template <class T> class OneshotSender;
template <class T> class OneshotReceiver;
template <class T> std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sent = false;
  bool taken = false;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  Result<void, SendError> send(T value) {
    if (!state_) return fail(SendError::already_sent);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sent) return fail(SendError::already_sent);
      state_->sent = true;
      if (!state_->receiver_alive) return fail(SendError::receiver_dropped);
      state_->value.emplace(std::move(value));
    }
    state_->ready.notify_all();
    return {};
  }

  // True while a receiver may still read a value.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  template <class Rep, class Period>
  Result<T, RecvError> wait_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return fail(RecvError::already_received);
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return state_->sent || !state_->sender_alive; });
    if (state_->taken) return fail(RecvError::already_received);
    if (state_->value) {
      state_->taken = true;
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return state_->sender_alive ? fail(RecvError::timeout) : fail(RecvError::sender_dropped);
  }

  Result<T, RecvError> try_receive() { return wait_for(std::chrono::seconds(0)); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

inline const char* to_string(RecvError e) noexcept {
  switch (e) {
    case RecvError::timeout: return "timeout";
    case RecvError::sender_dropped: return "sender_dropped";
    case RecvError::already_received: return "already_received";
  }
  return "timeout";
}

}  // namespace velto
