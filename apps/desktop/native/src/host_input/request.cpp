/*
 * Moves requests from session queues to the executor and registrations onto its control channel.
 * Discarding closes a queue before draining it, and destroying each drained request drops its
 * ReplySender, which tells the requester.
 */
#include "host_input/request.h"

namespace velto::host_input {

std::optional<ExecutorRequest> RequestReceiver::try_take() {
  if (!queue_) return std::nullopt;
  auto item = queue_->try_pop();
  if (!item) return std::nullopt;
  return std::move(item).value();
}

void RequestReceiver::discard() {
  if (!queue_) return;
  queue_->close();
  while (auto item = queue_->try_pop()) {
  }
  queue_.reset();
}

bool ControlSenderToken::send(ExecutorControl message) {
  if (!channel_->queue.try_push(std::move(message)).ok()) return false;
  channel_->doorbell->ring();
  return true;
}

}  // namespace velto::host_input
