#include "local_lan/lan_threads.h"

#include "local_lan/envelope.h"
#include "local_lan/lan_error.h"
#include "session_log/lan_event.h"

namespace velto::local_lan {
namespace {

using lan_session::Clock;
namespace lt = transport::lan_transport;

// Adds `bytes` unless the sum would pass the budget.
bool count_incoming(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) {
  std::uint64_t current = counter.load(std::memory_order_acquire);
  for (;;) {
    if (bytes > kIncomingBudget || current > kIncomingBudget - bytes) return false;
    if (counter.compare_exchange_weak(current, current + bytes, std::memory_order_acq_rel)) return true;
  }
}

enum class Outcome { send, drop, failed };

struct Checked {
  Outcome outcome = Outcome::failed;
  std::string_view code;
  transport::Deadline deadline;
};

// Steps 4 to 7 of a message: the connection's state, then the kind's own rule.
Checked check_message(const WriterStart& start, Wire& message) {
  auto guard = start.connection->lock();
  if (!guard) return {Outcome::failed, "lan_native_unavailable", {}};
  const LanConnection& record = **guard;
  const Instant now = Clock::now();
  const auto& session = record.host_state.session;
  constexpr std::string_view kExpired = "lan_session_expired";
  if (record.generation != start.generation || !session || session->connection_id != start.connection_id ||
      session->state == LanSessionState::Ended || !(now < session->deadline) || !(now < session->hard_limit) ||
      !record.link || record.link->connection_id != start.connection_id ||
      record.link->session_id != start.session_id || session->session_id != start.session_id) {
    return {Outcome::failed, kExpired, {}};
  }
  const transport::Deadline deadline = std::min(session->deadline, session->hard_limit);
  const std::string* session_id = message.session_id();

  if (message.is<WireFailure>() || message.is<WireHello>() || message.is<WirePending>()) {
    return {Outcome::failed, "lan_message_invalid", {}};
  }
  if (message.is<WireApproved>() || message.is<WirePermissions>()) {
    if (*session_id != session->session_id || session->role != LanRole::Host) {
      return {Outcome::failed, "lan_permission_denied", {}};
    }
    // Whatever the message held when it was queued, the peer learns the flags as they
    // are now.
    if (auto* m = message.as<WireApproved>()) m->permissions = session->permissions;
    if (auto* m = message.as<WirePermissions>()) m->permissions = session->permissions;
    return {Outcome::send, {}, deadline};
  }
  if (const auto* data = message.as<WireData>()) {
    if (data->session_id != session->session_id) return {Outcome::failed, kExpired, {}};
    const nlohmann::json& envelope = data->envelope;
    if (!envelope.is_object()) return {Outcome::failed, kExpired, {}};
    auto named = envelope.find("sessionId");
    if (named == envelope.end() || !named->is_string() || named->get_ref<const std::string&>() != session->session_id) {
      return {Outcome::failed, kExpired, {}};
    }
    if (session->state != LanSessionState::Active) return {Outcome::drop, {}, {}};
    static const nlohmann::json kNull;
    auto payload = envelope.find("payload");
    const bool allowed = payload_allowed(payload != envelope.end() ? *payload : kNull,
                                         session->role == LanRole::Controller, session->permissions);
    return {allowed ? Outcome::send : Outcome::drop, {}, deadline};
  }
  // "ready", "heartbeat", "end".
  if (*session_id != session->session_id) return {Outcome::failed, kExpired, {}};
  return {Outcome::send, {}, deadline};
}

}  // namespace

ReportSender::ReportSender(std::shared_ptr<detail::ReportState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  state_->senders += 1;
}

ReportSender::ReportSender(const ReportSender& other) : ReportSender(other.state_) {}

ReportSender::~ReportSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->senders -= 1;
  }
  state_->changed.notify_all();
}

bool ReportSender::send(LanReport report) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->receiver_gone || state_->reports.size() < state_->capacity; });
  if (state_->receiver_gone) return false;
  state_->reports.push_back(std::move(report));
  lock.unlock();
  state_->changed.notify_all();
  return true;
}

ReportReceiver::~ReportReceiver() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->reports.clear();
  }
  state_->changed.notify_all();
}

Result<LanReport, ReportWait> ReportReceiver::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  const bool ready =
      state_->changed.wait_for(lock, limit, [&] { return !state_->reports.empty() || state_->senders == 0; });
  if (!ready) return fail(ReportWait::timeout);
  if (state_->reports.empty()) return fail(ReportWait::disconnected);
  LanReport report = std::move(state_->reports.front());
  state_->reports.pop_front();
  lock.unlock();
  state_->changed.notify_all();
  return report;
}

ReportChannel make_report_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ReportState>();
  state->capacity = capacity;
  ReportChannel channel{ReportSender(state), ReportReceiver(state)};
  return channel;
}

WriterSender::WriterSender(std::shared_ptr<detail::WriterQueueState> state) : state_(std::move(state)) {
  state_->senders.fetch_add(1, std::memory_order_acq_rel);
}

WriterSender::~WriterSender() {
  if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->queue.close();
}

std::shared_ptr<WriterSender> WriterSender::clone() const { return std::make_shared<WriterSender>(state_); }

Result<void, PushError> WriterSender::try_push(Wire message) const {
  auto pushed = state_->queue.try_push(std::move(message));
  if (!pushed) return fail(pushed.error().reason);
  return {};
}

Result<WriterSender::Slot, PushError> WriterSender::reserve() const {
  auto held = state_->queue.try_reserve();
  if (!held) return fail(held.error());
  return Slot(state_);
}

WriterSender::Slot::~Slot() {
  if (state_) state_->queue.release_slot();
}

Result<void, PushError> WriterSender::Slot::fill(Wire message) {
  if (!state_) return fail(PushError::closed);
  auto state = std::move(state_);
  state_.reset();
  auto pushed = state->queue.push_reserved(std::move(message));
  if (!pushed) return fail(pushed.error().reason);
  return {};
}

WriterReceiver::~WriterReceiver() {
  if (state_) state_->queue.close();
}

Result<Wire, PopError> WriterReceiver::take() { return state_->queue.pop(); }

WriterQueue make_writer_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::WriterQueueState>(capacity);
  return {std::make_shared<WriterSender>(state), WriterReceiver(state)};
}

Result<void, PushError> push_wire(const LanSessionLink& link, Wire message) {
  const auto* sender = dynamic_cast<const WriterSender*>(link.writer.get());
  if (sender == nullptr) return fail(PushError::closed);
  return sender->try_push(std::move(message));
}

Result<WriterSender::Slot, PushError> reserve_wire(const LanSessionLink& link) {
  const auto* sender = dynamic_cast<const WriterSender*>(link.writer.get());
  if (sender == nullptr) return fail(PushError::closed);
  return sender->reserve();
}

Status queue_wire(const LanSessionLink& link, Wire message) {
  if (!push_wire(link, std::move(message))) return fail("lan_queue_full");
  return {};
}

void lan_reader_thread(ReaderStart start) {
  const int fd = start.half.socket.get();
  for (;;) {
    if (start.stop.stopped()) {
      lt::shutdown(fd);
      return;
    }
    auto record = lt::recv_record_view(start.half);
    const std::uint64_t counted = record ? record->size() : 0;
    // The plaintext lies in the half's buffer until the next receive; it is read once
    // and wiped at once.
    const auto wipe = [&] {
      if (record) secure_wipe(const_cast<std::uint8_t*>(record->data()), record->size());
    };
    if (!count_incoming(*start.incoming, counted)) {
      wipe();
      lt::shutdown(fd);
      return;
    }
    LanReport report{fail(std::string()), counted, {}};
    if (record) {
      auto decoded = decode_wire(*record);
      wipe();
      report.result = decoded ? std::move(decoded) : Result<Wire>(fail("lan_message_invalid"));
    } else {
      report.result = fail(std::string(LanError::code(lt::error_code(record.error()))));
    }
    const bool failure = !report.result;
    report.taken_at = Clock::now();
    if (!start.reports.send(std::move(report)) || failure) {
      lt::shutdown(fd);
      return;
    }
  }
}

void lan_writer_thread(WriterStart start) {
  const int fd = start.half.socket.get();
  for (;;) {
    auto next = start.queue.take();
    if (!next) {
      lt::shutdown(fd);
      return;
    }
    if (start.stop.stopped()) {
      lt::shutdown(fd);
      return;
    }
    Wire message = std::move(next).value();
    const WireData* data = message.as<WireData>();
    const std::uint64_t counted = data != nullptr ? data->queued_bytes : 0;

    Checked checked = check_message(start, message);
    if (checked.outcome == Outcome::send) {
      auto sent = send_wire_now(start.half, message, checked.deadline);
      if (!sent) {
        checked.outcome = Outcome::failed;
        checked.code = LanError::code(sent.error());
      }
    }
    start.queued_bytes->fetch_sub(counted, std::memory_order_acq_rel);
    if (checked.outcome != Outcome::failed) continue;

    const std::string_view code = LanError::code(checked.code);
    session_log::append_lan_event(start.is_controller, "send", code);
    (void)start.reports.send(LanReport{fail(std::string(code)), 0, Clock::now()});
    lt::shutdown(fd);
    return;
  }
}

}  // namespace velto::local_lan
