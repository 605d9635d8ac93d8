// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input/reply.h"

#include <atomic>
#include <functional>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host_input/request.h"

namespace velto::host_input {
namespace detail {

// Shared by one sender and one receiver, with the mutex guarding every field. The flag sent stays
// true after the value has been taken, so a second send is still refused.
struct ReplyState {
  std::mutex mutex;
  std::optional<HostInputReply> value;
  bool sent = false;
  bool taken = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::time_point::min();
  // Set while a task waits; called (outside the mutex) when the answer is in or the
  // sender is gone.
  std::function<void()> waker;

  // What a receiver reads now.
  ReplyOutcome take_locked() {
    if (taken) return fail(RecvError::already_received);
    // The value is looked at before sender_alive, so a sender that answers and is then destroyed
    // still delivers its answer.
    if (value) {
      taken = true;
      HostInputReply out = std::move(*value);
      value.reset();
      return out;
    }
    // With a live sender, timeout only means that nothing has arrived yet; try_receive reports it
    // without having waited.
    return sender_alive ? fail(RecvError::timeout) : fail(RecvError::sender_dropped);
  }

  // The waker runs Completion::fire, which locks this same mutex, so it is moved out and called
  // only after the unlock; calling it under the lock would deadlock. The caller's lock is no
  // longer held on return.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(waker);
    waker = nullptr;
    lock.unlock();
    if (w) w();
  }
};

}  // namespace detail

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // Letting go of the old state first tells its waiter that the sender is gone, before this
    // object takes over another reply.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplySender::~ReplySender() { release(); }

void ReplySender::release() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->sender_alive = false;
  state_->wake(lock);
  state_.reset();
}

Result<void, SendError> ReplySender::send(HostInputReply reply) {
  if (!state_) return fail(SendError::already_sent);
  std::unique_lock lock(state_->mutex);
  if (state_->sent) return fail(SendError::already_sent);
  // Set before the receiver check, so a send that fails with receiver_dropped also uses up the
  // single attempt, and a repeat gets already_sent.
  state_->sent = true;
  if (!state_->receiver_alive) return fail(SendError::receiver_dropped);
  state_->value.emplace(std::move(reply));
  state_->wake(lock);
  return {};
}

bool ReplySender::receiver_alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_alive;
}

// Wakes nobody: it only moves last_progress, which LimitStep reads when the timer next expires.
void ReplySender::keep_waiting() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->last_progress = std::chrono::steady_clock::now();
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplyReceiver::~ReplyReceiver() { release(); }

void ReplyReceiver::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->value.reset();
  state_->waker = nullptr;
  state_.reset();
}

ReplyOutcome ReplyReceiver::try_receive() {
  if (!state_) return fail(RecvError::already_received);
  std::lock_guard lock(state_->mutex);
  return state_->take_locked();
}

namespace {

// Completes the waiting task exactly once, from whichever comes first: the answer,
// the sender going away, or the time limit.
template <class Handler>
struct Completion {
  explicit Completion(Handler h) : handler(std::move(h)) {}
  std::atomic<bool> fired{false};
  std::optional<Handler> handler;

  void fire(std::shared_ptr<detail::ReplyState> state) {
    // The sender's thread and the timer's strand can both arrive here; the exchange lets the first
    // through and makes later calls do nothing.
    if (fired.exchange(true)) return;
    ReplyOutcome outcome = fail(RecvError::timeout);
    {
      std::lock_guard lock(state->mutex);
      // The waker holds shares of this state and of the completion, so clearing it breaks the
      // ownership cycle.
      state->waker = nullptr;
      // Read afresh even when the timer fired, so an answer that came in just before the limit is
      // delivered instead of a timeout.
      outcome = state->take_locked();
    }
    auto h = std::move(*handler);
    handler.reset();
    auto ex = boost::asio::get_associated_executor(h);
    // Posting resumes the waiting task on its own executor, not inside the sender's call to send.
    boost::asio::post(ex, [h = std::move(h), outcome = std::move(outcome)]() mutable {
      std::move(h)(std::move(outcome));
    });
  }
};

// The timer's handler: at the limit it waits on while the sender reported progress
// within the limit, and otherwise completes. Runs on the timer's strand.
template <class Done>
struct LimitStep {
  std::shared_ptr<Done> done;
  std::shared_ptr<detail::ReplyState> state;
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::optional<Duration> limit;

  void operator()(const boost::system::error_code& ec) const {
    if (!ec && limit) {
      std::unique_lock lock(state->mutex);
      // With a limit of 5 s, a wait begun at 0 s and progress reported at 3 s, the expiry at 5 s
      // computes 8 s and re-arms for then. Without further progress the expiry at 8 s completes
      // the wait. If no progress was ever reported, the sum lies far in the past.
      const auto until = state->last_progress + *limit;
      if (!state->sent && state->sender_alive && until > std::chrono::steady_clock::now()) {
        lock.unlock();
        timer->expires_at(until);
        timer->async_wait(*this);
        return;
      }
    }
    done->fire(state);
  }
};

}  // namespace

boost::asio::awaitable<ReplyOutcome> ReplyReceiver::wait(std::optional<Duration> limit) {
  if (!state_) co_return fail(RecvError::already_received);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sent || !state_->sender_alive) co_return state_->take_locked();
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // A strand keeps the re-arming handler and the posted cancel apart.
  auto timer = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(ex));
  if (limit) {
    timer->expires_after(*limit);
  } else {
    timer->expires_at(boost::asio::steady_timer::time_point::max());
  }
  auto state = state_;
  // The operation is made before it is awaited: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto arrival = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ReplyOutcome)>(
      [state, timer, limit](auto handler) {
        using H = decltype(handler);
        auto done = std::make_shared<Completion<H>>(std::move(handler));
        timer->async_wait(LimitStep<Completion<H>>{done, state, timer, limit});
        std::unique_lock lock(state->mutex);
        // The sender may have answered or left since the check at the top of wait, when no waker
        // was set to report it. Checking again and installing the waker under one lock leaves no
        // gap in which an answer goes unnoticed.
        if (state->sent || !state->sender_alive) {
          lock.unlock();
          done->fire(state);
        } else {
          state->waker = [done, state, timer] {
            done->fire(state);
            boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
          };
          return;
        }
        boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      },
      boost::asio::use_awaitable);
  ReplyOutcome outcome = co_await std::move(arrival);
  co_return outcome;
}

std::pair<ReplySender, ReplyReceiver> make_reply() {
  auto state = std::make_shared<detail::ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

}  // namespace velto::host_input
