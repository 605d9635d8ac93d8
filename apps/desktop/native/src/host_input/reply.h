#pragma once
// The one-shot reply of one executor request. The executor answers from its thread;
// the submitter waits as a task of the async runtime, never holding a thread, up to a
// time limit. Either side may leave early: a sender dropped unanswered reads as
// RecvError::sender_dropped, a receiver gone makes send fail and receiver_alive false.

#include <memory>
#include <optional>
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "host_input/clock.h"
#include "velto/common/oneshot.h"
#include "velto/common/result.h"

namespace velto::host_input {

struct HostInputStatus;
using HostInputReply = Result<HostInputStatus>;
using ReplyOutcome = Result<HostInputReply, RecvError>;

namespace detail {
struct ReplyState;
}

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();

  Result<void, SendError> send(HostInputReply reply);
  bool receiver_alive() const;
  // The request is still being carried out (a long text is being typed): a waiter's
  // time limit counts again from now, so it hears the outcome instead of a time-out
  // while the work goes on. A stalled executor still runs the limit out.
  void keep_waiting();

 private:
  void release();
  std::shared_ptr<detail::ReplyState> state_;
};

class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept;
  ~ReplyReceiver();

  ReplyOutcome try_receive();
  // Waits on the calling task's executor; without a limit when `limit` is none. The
  // limit counts from the call or from the sender's last keep_waiting, whichever is later.
  boost::asio::awaitable<ReplyOutcome> wait(std::optional<Duration> limit);

 private:
  void release();
  std::shared_ptr<detail::ReplyState> state_;
};

std::pair<ReplySender, ReplyReceiver> make_reply();

}  // namespace velto::host_input
