#include "host_input/state.h"

#include <algorithm>

#include "session_log/diagnostics_sink.h"

namespace velto::host_input {

DiagnosticSink session_log_sink() {
  return [](const std::string& session_id, session_log::DiagnosticRecord record) {
    session_log::record_session_diagnostic(session_id, std::move(record));
  };
}

InputSession::InputSession(std::shared_ptr<RequestQueue> queue, std::string id,
                           std::shared_ptr<DisplayBinding> binding, SharedLease lease, SharedFlag stopped,
                           SharedFlag done, std::shared_ptr<SessionCounters> counters, ControlSender executor)
    : queue(std::move(queue)),
      id(std::move(id)),
      binding(std::move(binding)),
      lease(std::move(lease)),
      stopped(std::move(stopped)),
      done(std::move(done)),
      counters(std::move(counters)),
      executor(std::move(executor)) {}

InputSession& InputSession::operator=(InputSession&& other) noexcept {
  if (this != &other) {
    end();
    queue = std::move(other.queue);
    id = std::move(other.id);
    binding = std::move(other.binding);
    lease = std::move(other.lease);
    stopped = std::move(other.stopped);
    done = std::move(other.done);
    counters = std::move(other.counters);
    executor = std::move(other.executor);
  }
  return *this;
}

InputSession::~InputSession() { end(); }

void InputSession::end() {
  if (stopped) stopped->store(true, std::memory_order_release);
}

namespace {

std::shared_ptr<const HostInputOptions> with_defaults(HostInputOptions o) {
  if (!o.clock) o.clock = steady_clock();
  if (!o.sink) o.sink = session_log_sink();
  if (!o.start_adapter) o.start_adapter = [] { return input::start_input_adapter(); };
  if (!o.find_display) o.find_display = [](std::string_view id) { return platform::find_display(id); };
  return std::make_shared<const HostInputOptions>(std::move(o));
}

}  // namespace

HostInputState::HostInputState(HostInputOptions options) : options_(with_defaults(std::move(options))) {}

HostInputState::~HostInputState() { shutdown_host_input(*this); }

void HostInputState::record(const std::string& session_id, session_log::DiagnosticRecord record) const {
  options_->sink(session_id, std::move(record));
}

Result<InputSession> register_input_session(const HostInputState& state, std::string id, Instant deadline,
                                            std::shared_ptr<DisplayBinding> binding, ControlSender executor) {
  if (!(deadline > state.clock().now())) return fail("input_session_expired");
  auto lease = std::make_shared<LeaseCell>(state.clock_share(), deadline);
  auto stopped = make_flag();
  auto done = make_flag();
  auto counters = std::make_shared<SessionCounters>();
  auto queue = std::make_shared<RequestQueue>(request_queue_capacity);
  if (executor) queue->doorbell = executor->doorbell();
  if (!executor || !executor->send(Register{RequestReceiver(queue), id, lease, stopped, done, counters, binding})) {
    return fail("input_worker_unavailable");
  }
  return InputSession(std::move(queue), std::move(id), std::move(binding), std::move(lease), std::move(stopped),
                      std::move(done), std::move(counters), std::move(executor));
}

Status renew_input_lease(InputSession& session, Instant deadline) {
  auto current = session.lease->deadline.lock();
  if (!current) return fail("input_worker_unavailable");
  auto now = session.lease->clock->now();
  if (deadline > now && !session.stopped->load(std::memory_order_acquire) && now < **current) {
    **current = deadline;
    return {};
  }
  return fail("input_session_expired");
}

std::vector<std::string> collect_expired_input_sessions(SessionMap& sessions) {
  std::vector<std::string> expired;
  for (auto& [id, session] : sessions) {
    if (session.stopped->load(std::memory_order_acquire) || lease_remaining(*session.lease) == Duration::zero()) {
      expired.push_back(id);
    }
  }
  return expired;
}

void remove_input_session(HostInputState& state, SessionMap& sessions, const std::string& id) {
  auto node = sessions.extract(id);
  if (node.empty()) return;
  // The done flag goes on the list before the stopped flag is set, so a waiter cannot
  // miss the removal.
  if (auto stopping = state.stopping.lock()) (*stopping)->push_back(node.mapped().done);
  // Destroying the extracted record sets its stopped flag.
}

void stop_input_session(HostInputState& state, SessionMap& sessions, const std::string& id) {
  if (sessions.find(id) == sessions.end()) return;
  auto record = session_log::new_diagnostic_record(session_log::DiagnosticStage::release);
  record.code = session_log::DiagnosticCode::stopped;
  record.lease_ms = 0;
  state.record(id, std::move(record));
  remove_input_session(state, sessions, id);
}

void stop_input_session_by_id(HostInputState& state, const std::string& id) {
  auto sessions = state.sessions.lock();
  if (!sessions) return;
  stop_input_session(state, **sessions, id);
}

Status wait_for_stopping_sessions(HostInputState& state) {
  const Clock& clock = state.clock();
  if (state.shut_down->load(std::memory_order_acquire)) return fail("input_session_expired");
  const Instant deadline = clock.now() + state.options().stopping_wait;
  for (;;) {
    {
      auto stopping = state.stopping.lock();
      if (!stopping) return fail("input_worker_unavailable");
      auto& list = **stopping;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [](const SharedFlag& done) { return done->load(std::memory_order_acquire); }),
                 list.end());
      if (list.empty()) return {};
    }
    if (clock.now() >= deadline) return fail("input_previous_session_stopping");
    clock.sleep_for(std::chrono::milliseconds(5));
    if (state.shut_down->load(std::memory_order_acquire)) return fail("input_session_expired");
  }
}

void shutdown_host_input(HostInputState& state) {
  state.shut_down->store(true, std::memory_order_release);
  state.activity.set(0);
  if (auto leases = state.capture_leases->lock()) {
    for (auto& [id, lease] : **leases) lease.stopped->store(true, std::memory_order_release);
    (*leases)->clear();
  }
  if (auto sessions = state.sessions.lock()) (*sessions)->clear();
}

bool shutdown_host_input_and_wait(HostInputState& state, Duration limit) {
  std::vector<SharedFlag> released;
  if (auto sessions = state.sessions.lock()) {
    for (auto& [id, session] : **sessions) released.push_back(session.done);
  }
  shutdown_host_input(state);
  const Clock& clock = state.clock();
  const Instant end = clock.now() + limit;
  for (;;) {
    if (std::all_of(released.begin(), released.end(),
                    [](const SharedFlag& done) { return done->load(std::memory_order_acquire); })) {
      return true;
    }
    if (clock.now() >= end) return false;
    clock.sleep_for(std::chrono::milliseconds(5));
  }
}

Result<Instant> check_lan_session_use(const HostInputState& state, const std::string& session_id,
                                      std::string_view role, LanUse use, Instant deadline) {
  const auto& check = state.options().lan_check;
  if (!check) return deadline;
  return check(session_id, role, use, deadline);
}

Result<CaptureLease> capture_lease_liveness(HostInputState& state, const std::string& id) {
  CaptureLease found;
  {
    auto leases = state.capture_leases->lock();
    if (!leases) return fail("input_worker_unavailable");
    auto it = (*leases)->find(id);
    if (it == (*leases)->end()) return fail("input_session_expired");
    found = it->second;
  }
  if (!state.shut_down->load(std::memory_order_acquire) && !found.stopped->load(std::memory_order_acquire) &&
      lease_remaining(*found.lease) > Duration::zero()) {
    return found;
  }
  return fail("input_session_expired");
}

Status check_input_executor_running(const HostInputState& state) {
  if (state.shut_down->load(std::memory_order_acquire)) return fail("input_session_expired");
  return {};
}

}  // namespace velto::host_input
