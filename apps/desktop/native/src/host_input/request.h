#pragma once
// The requests a session's queue carries to the executor, their answers, and the
// executor's control channel on which sessions register.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host_input/clock.h"
#include "host_input/lease.h"
#include "host_input/session.h"
#include "session_log/diagnostic_record.h"
#include "host_input/reply.h"
#include "velto/common/queue.h"
#include "velto/input/input_event.h"

namespace velto::host_input {

struct MonitorFollowResult {
  std::string request_id;
  std::string target_display_id;
  bool operator==(const MonitorFollowResult&) const = default;
};

// The state of host input as the executor or a probe reports it. On this platform it is
// always the default value.
struct HostInputStatus {
  bool elevated = false;
  bool input_available = true;
  bool elevation_required = false;
  bool monitor_follow_supported = false;
  std::optional<MonitorFollowResult> monitor_follow;
  bool operator==(const HostInputStatus&) const = default;
};

struct RequestMeta {
  std::optional<std::uint64_t> sequence;
  std::string worker_generation;
  std::optional<std::string> recovery_request_id;
  Instant enqueued{};
  // The submitter sampled this request for full diagnostics.
  bool record = false;
  session_log::InputOperation input_operation = session_log::InputOperation::inject;
  std::optional<session_log::InputEventKind> event_kind;
};

namespace request {
struct InjectBound {
  std::optional<DisplayContext> context;
  // Carried through; nothing on this platform answers follow requests.
  std::optional<std::string> follow_request_id;
  input::InputEvent event;
};
struct SetDisplay { DisplayContext context; };
struct ReleaseAll {};
struct QueryStatus {};
struct Elevate {};
struct SecureAttention {};
}  // namespace request

using RequestBody = std::variant<request::InjectBound, request::SetDisplay, request::ReleaseAll,
                                 request::QueryStatus, request::Elevate, request::SecureAttention>;

struct ExecutorRequest {
  RequestMeta meta;
  RequestBody body;
  ReplySender reply;
};

inline constexpr std::size_t request_queue_capacity = 256;

// A session's queue; submitters ring the executor's doorbell after each request they
// queue, so a sleeping executor takes it at once.
struct RequestQueue : BoundedQueue<ExecutorRequest> {
  using BoundedQueue::BoundedQueue;
  std::shared_ptr<Doorbell> doorbell;
};

// The executor's end of a session queue. Letting go of it closes the queue and drops
// whatever is still queued, so those requesters see their reply channel close.
class RequestReceiver {
 public:
  explicit RequestReceiver(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {}
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&&) noexcept = default;
  ~RequestReceiver() { discard(); }

  std::optional<ExecutorRequest> try_take();

 private:
  void discard();
  std::shared_ptr<RequestQueue> queue_;
};

// Registration of a new session with the executor: the receiving end of its queue and
// shares of everything the executor watches.
struct Register {
  RequestReceiver queue;
  std::string id;
  SharedLease lease;
  SharedFlag stopped;
  SharedFlag done;
  std::shared_ptr<SessionCounters> counters;
  std::shared_ptr<DisplayBinding> binding;
};

using ExecutorControl = Register;

// The control channel: unbounded, many senders, read only by the executor. It counts
// as closed for the executor once every sender is gone, and for senders once the
// executor has ended.
struct ControlChannel {
  BoundedQueue<ExecutorControl> queue{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> senders_gone{false};
  // Rung by every registration and every queued request: the executor's sleep between
  // passes ends early.
  std::shared_ptr<Doorbell> doorbell = std::make_shared<Doorbell>();
};

class ControlSenderToken {
 public:
  explicit ControlSenderToken(std::shared_ptr<ControlChannel> channel) : channel_(std::move(channel)) {}
  ControlSenderToken(const ControlSenderToken&) = delete;
  ControlSenderToken& operator=(const ControlSenderToken&) = delete;
  ~ControlSenderToken() { channel_->senders_gone.store(true, std::memory_order_release); }

  // Fails when the executor's side is gone; the registration is dropped then.
  bool send(ExecutorControl message);
  const std::shared_ptr<Doorbell>& doorbell() const { return channel_->doorbell; }

 private:
  std::shared_ptr<ControlChannel> channel_;
};

// Shares of the control sender; the channel closes when the last share is released.
using ControlSender = std::shared_ptr<ControlSenderToken>;

}  // namespace velto::host_input
