// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input/submit.h"

#include <array>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "host_input/executor.h"

namespace velto::host_input {
namespace {

using session_log::DiagnosticCode;
using session_log::DiagnosticStage;
using session_log::InputOperation;

constexpr auto move_sample_interval_ms = 1000;

bool expired(const InputSessionHandle& h) {
  return h.shut_down->load(std::memory_order_acquire) || h.stopped->load(std::memory_order_acquire) ||
         lease_remaining(*h.lease) == Duration::zero();
}

InputOperation operation_of(const RequestBody& body) {
  switch (body.index()) {
    case 0: return InputOperation::inject;
    case 1:
    case 2: return InputOperation::release;
    case 3: return InputOperation::status;
    case 4: return InputOperation::elevate;
    default: return InputOperation::secure_attention;
  }
}

// Whole milliseconds on the session's clock plus one, saturating; 0 stays "never".
std::uint64_t sample_now_ms(const Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  if (ms < 0) ms = 0;
  auto value = static_cast<std::uint64_t>(ms);
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// At most one mouse move per session per second gets a "queued" record; of concurrent
// submitters only the one whose swap succeeds records.
bool sample_move(SessionCounters& counters, const Clock& clock) {
  const std::uint64_t now = sample_now_ms(clock);
  std::uint64_t last = counters.last_move_queued_ms.load(std::memory_order_relaxed);
  const std::uint64_t since = now > last ? now - last : 0;
  if (last != 0 && since < move_sample_interval_ms) return false;
  return counters.last_move_queued_ms.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace

Result<InputSessionHandle> input_session_handle(HostInputState& state, const std::string& session_id) {
  if (state.shut_down->load(std::memory_order_acquire)) return fail("input_session_expired");
  if (!session_log::is_uuid_text(session_id)) return fail("input_session_expired");
  auto sessions = state.sessions.lock();
  if (!sessions) return fail("input_worker_unavailable");
  auto it = (*sessions)->find(session_id);
  if (it == (*sessions)->end()) return fail("input_session_expired");
  InputSession& s = it->second;
  if (s.stopped->load(std::memory_order_acquire) || lease_remaining(*s.lease) == Duration::zero()) {
    return fail("input_session_expired");
  }
  return InputSessionHandle{s.queue, it->first, state.shut_down, s.lease, s.stopped, s.counters,
                            state.options_share()};
}

bool bridge_session_valid(const InputSessionHandle& handle) { return !expired(handle); }

boost::asio::awaitable<HostInputReply> submit_input_request(const InputSessionHandle& handle,
                                                            std::optional<std::uint64_t> diagnostic_sequence,
                                                            std::optional<std::string> recovery_request_id,
                                                            RequestBody request) {
  const HostInputOptions& options = *handle.options;
  const Clock& clock = *options.clock;
  SessionCounters& counters = *handle.counters;

  if (recovery_request_id && !session_log::is_uuid_text(*recovery_request_id)) {
    co_return fail("input_diagnostic_invalid");
  }
  if (diagnostic_sequence && (*diagnostic_sequence < 1 || *diagnostic_sequence > max_diagnostic_sequence)) {
    co_return fail("input_diagnostic_invalid");
  }
  if (expired(handle)) co_return fail("input_session_expired");

  // No structured binding here: GCC 12 miscompiles them inside coroutines.
  auto channel = make_reply();
  ReplySender reply = std::move(channel.first);
  ReplyReceiver answer = std::move(channel.second);
  RequestMeta meta;
  meta.sequence = diagnostic_sequence;
  meta.worker_generation = counters.worker_generation();
  meta.recovery_request_id = std::move(recovery_request_id);
  meta.enqueued = clock.now();
  meta.input_operation = operation_of(request);
  const auto* inject = std::get_if<request::InjectBound>(&request);
  if (inject) meta.event_kind = static_cast<session_log::InputEventKind>(inject->event.index());

  counters.submitted.fetch_add(1, std::memory_order_relaxed);
  const bool is_move = inject && std::holds_alternative<input::MouseMove>(inject->event);
  meta.record = is_move ? sample_move(counters, clock) : true;
  const std::uint64_t depth = counters.pending.fetch_add(1, std::memory_order_relaxed) + 1;
  if (meta.record) {
    options.sink(handle.id, build_input_diagnostic(meta, DiagnosticStage::queued, depth, std::nullopt,
                                                   std::nullopt, nullptr));
  }

  const bool unlimited = std::holds_alternative<request::Elevate>(request);
  const Instant submitted_at = meta.enqueued;
  RequestMeta kept = meta;  // for the records made after the request is queued
  auto pushed = handle.queue->try_push(ExecutorRequest{std::move(meta), std::move(request), std::move(reply)});
  if (!pushed) {
    decrement_pending(counters.pending);
    options.sink(handle.id, build_input_diagnostic(kept, DiagnosticStage::error, depth, std::nullopt,
                                                   DiagnosticCode::input_queue_full, nullptr));
    co_return fail("input_queue_full");
  }
  if (handle.queue->doorbell) handle.queue->doorbell->ring();

  // Awaitables are made before they are awaited: GCC 12 destroys temporaries of a
  // co_await expression twice.
  std::optional<Duration> limit;
  if (!unlimited) limit = options.answer_timeout;
  auto arrival = answer.wait(limit);
  auto outcome = co_await std::move(arrival);
  if (!outcome) {
    if (outcome.error() != RecvError::timeout) co_return fail("input_worker_unavailable");
    counters.input_available.store(false, std::memory_order_relaxed);
    auto waited = clock.now() - submitted_at;
    if (waited < Duration::zero()) waited = Duration::zero();
    options.sink(handle.id, build_input_diagnostic(kept, DiagnosticStage::error,
                                                   counters.pending.load(std::memory_order_relaxed), waited,
                                                   DiagnosticCode::input_injection_timeout, nullptr));
    // The request stays queued; the executor finds nobody waiting and drops it.
    co_return fail("input_worker_unavailable");
  }
  if (expired(handle)) co_return fail("input_session_expired");
  co_return std::move(outcome).value();
}

boost::asio::awaitable<HostInputReply> submit_to_session(HostInputState& state, std::string session_id,
                                                         std::optional<std::uint64_t> diagnostic_sequence,
                                                         RequestBody request) {
  auto handle = input_session_handle(state, session_id);
  if (!handle) co_return handle.failure();
  auto submission = submit_input_request(*handle, diagnostic_sequence, std::nullopt, std::move(request));
  HostInputReply reply = co_await std::move(submission);
  co_return reply;
}

boost::asio::awaitable<HostInputReply> submit_with_handle(const InputSessionHandle& handle,
                                                          std::optional<std::uint64_t> diagnostic_sequence,
                                                          SubmitAction action) {
  RequestBody body;
  if (auto* inject = std::get_if<request::InjectBound>(&action)) {
    body = std::move(*inject);
  } else if (std::holds_alternative<ReleaseAction>(action)) {
    body = request::ReleaseAll{};
  } else {
    body = request::QueryStatus{};
  }
  auto submission = submit_input_request(handle, diagnostic_sequence, std::nullopt, std::move(body));
  HostInputReply reply = co_await std::move(submission);
  co_return reply;
}

void release_input_session_async(HostInputState& state, const std::string& session_id,
                                 const boost::asio::any_io_executor& executor) {
  auto handle = input_session_handle(state, session_id);
  if (!handle) return;
  boost::asio::co_spawn(
      executor,
      [handle = std::move(handle).value()]() -> boost::asio::awaitable<void> {
        auto release = submit_with_handle(handle, std::nullopt, ReleaseAction{});
        (void)co_await std::move(release);
      },
      boost::asio::detached);
}

std::pair<std::string, std::string> normalize_input_restart_error(HostInputState& state,
                                                                  const std::string& session_id,
                                                                  const std::optional<std::string>& request_id,
                                                                  std::string step, const std::string& code) {
  auto record = session_log::new_diagnostic_record(DiagnosticStage::error);
  record.input_operation = step == "release" ? InputOperation::release : InputOperation::restart;
  record.recovery_request_id = request_id;
  record.code = session_log::diagnostic_code_for_input_error(code);
  record.native_input_error = session_log::native_input_error_for_code(code);
  state.record(session_id, std::move(record));

  static constexpr std::array<std::string_view, 10> kept = {
      "input_queue_full",         "input_session_expired",    "input_injection_failed",
      "input_worker_unavailable", "input_helper_unavailable", "input_elevation_required",
      "input_desktop_unavailable", "input_helper_protocol_invalid", "input_helper_identity_invalid",
      "input_previous_session_stopping"};
  for (auto k : kept) {
    if (k == code) return {std::move(step), code};
  }
  return {std::move(step), "input_worker_unavailable"};
}

std::string serialize_host_input_status(const HostInputStatus& status) {
  nlohmann::ordered_json out;
  out["elevated"] = status.elevated;
  out["inputAvailable"] = status.input_available;
  out["elevationRequired"] = status.elevation_required;
  out["monitorFollowSupported"] = status.monitor_follow_supported;
  if (status.monitor_follow) {
    nlohmann::ordered_json follow;
    follow["requestId"] = status.monitor_follow->request_id;
    follow["targetDisplayId"] = status.monitor_follow->target_display_id;
    out["monitorFollow"] = std::move(follow);
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velto::host_input
