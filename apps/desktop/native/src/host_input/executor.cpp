#include "host_input/executor.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "velto/common/thread.h"

namespace velto::host_input {
namespace {

using session_log::DiagnosticCode;
using session_log::DiagnosticStage;

constexpr std::size_t executor_stack_bytes = 2 * 1024 * 1024;
constexpr auto slow_execution = std::chrono::milliseconds(100);

std::uint64_t whole_ms(Duration d) {
  if (d < Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool is_event_of_kind_text(const input::InputEvent& e) { return std::holds_alternative<input::Text>(e); }

// Splits valid UTF-8 into its scalar values.
std::vector<std::string> characters_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

constexpr std::size_t max_text_characters = 512;

}  // namespace

struct InputExecutor::Session {
  Register reg;
  std::uint64_t serial = 0;
  std::unique_ptr<input::InputAdapter> adapter;  // null when the start failed
  std::string start_error;
};

std::string keep_input_error_code(std::string code) {
  if (code.size() >= 6 && code.compare(0, 6, "input_") == 0) return code;
  return "input_injection_failed";
}

session_log::DiagnosticRecord build_input_diagnostic(const RequestMeta& meta, DiagnosticStage stage,
                                                     std::uint64_t pending, std::optional<Duration> elapsed,
                                                     std::optional<DiagnosticCode> code,
                                                     const HostInputStatus* status) {
  auto record = session_log::new_diagnostic_record(stage);
  record.input_operation = meta.input_operation;
  record.event_kind = meta.event_kind;
  record.sequence = meta.sequence;
  record.worker_generation = meta.worker_generation;
  record.recovery_request_id = meta.recovery_request_id;
  record.queue_depth = static_cast<double>(std::min<std::uint64_t>(pending, request_queue_capacity));
  if (elapsed) record.elapsed_ms = static_cast<double>(std::min<std::uint64_t>(whole_ms(*elapsed), 120000));
  record.code = code;
  if (status) {
    record.input_available = status->input_available;
    record.elevation_required = status->elevation_required;
  }
  return record;
}

Result<ControlSender> ensure_input_executor(HostInputState& state) {
  std::lock_guard lock(state.executor_mutex);
  if (state.executor) return *state.executor;

  auto channel = std::make_shared<ControlChannel>();
  auto sender = std::make_shared<ControlSenderToken>(channel);
  auto executor = std::make_unique<InputExecutor>(channel, state.options());

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("input_worker_unavailable");
  pthread_attr_setstacksize(&attr, executor_stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    std::unique_ptr<InputExecutor> self(static_cast<InputExecutor*>(arg));
    set_current_thread_name("velto-input-executor");
    self->run();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, executor.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("input_worker_unavailable");
  executor.release();  // owned by the thread now
  state.executor = sender;
  return sender;
}

InputExecutor::InputExecutor(std::shared_ptr<ControlChannel> control, HostInputOptions options)
    : control_(std::move(control)), options_(std::move(options)) {}

InputExecutor::~InputExecutor() {
  // Registrations sent after the end are refused from here on; one that arrived too
  // late to be served is dropped, which closes its queue for its submitters.
  control_->queue.close();
  while (auto late = control_->queue.try_pop()) {
  }
  while (!sessions_.empty()) remove_session(0);
}

void InputExecutor::run() {
  try {
    for (;;) {
      if (!run_pass()) return;
      // A request queued or a session registered meanwhile ends the sleep at once; the
      // next pass still takes one request per session in list order.
      options_.clock->sleep_unless_rung(
          sessions_.empty() ? std::chrono::milliseconds(10) : std::chrono::milliseconds(1), *control_->doorbell);
    }
  } catch (...) {
    // The thread ends; its destructor lets go of every session and closes the channel,
    // so later registrations and submissions fail instead of waiting.
  }
}

bool InputExecutor::live(const Session& s) const {
  return !s.reg.stopped->load(std::memory_order_acquire) && lease_remaining(*s.reg.lease) > Duration::zero();
}

void InputExecutor::record(const Session& s, session_log::DiagnosticRecord record) const {
  options_.sink(s.reg.id, std::move(record));
}

bool InputExecutor::run_pass() {
  // Every registration sent before the last sender let go is already queued, so reading
  // the flag first and draining after it misses none.
  const bool closed = control_->senders_gone.load(std::memory_order_acquire);
  while (auto message = control_->queue.try_pop()) {
    auto session = std::make_unique<Session>(Session{std::move(message).value(), next_serial_++, nullptr, {}});
    auto started = options_.start_adapter();
    if (started) {
      session->adapter = std::move(started).value();
    } else {
      session->start_error = keep_input_error_code(started.error());
    }
    sessions_.push_back(std::move(session));
  }
  if (sessions_.empty()) return !closed;

  for (std::size_t i = 0; i < sessions_.size();) {
    Session& s = *sessions_[i];
    if (closed || !live(s)) {
      remove_session(i);
      continue;
    }
    auto request = s.reg.queue.try_take();
    if (request) {
      decrement_pending(s.reg.counters->pending);
      handle_request(s, std::move(*request));
    }
    ++i;
  }
  return !closed;
}

void InputExecutor::remove_session(std::size_t index) {
  std::unique_ptr<Session> s = std::move(sessions_[index]);
  sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(index));
  auto code = lease_remaining(*s->reg.lease) == Duration::zero() ? DiagnosticCode::input_session_expired
                                                                 : DiagnosticCode::stopped;
  s->reg.stopped->store(true, std::memory_order_release);
  auto release = session_log::new_diagnostic_record(DiagnosticStage::release);
  release.code = code;
  release.lease_ms = 0;
  record(*s, std::move(release));
  if (s->adapter) {
    (void)s->adapter->release_all();
    s->adapter.reset();
  }
  s->reg.done->store(true, std::memory_order_release);
  // Dropping the record drops its queue and every request still in it.
}

namespace {

// Whether an injection's display context agrees with the session's binding. Nothing
// when the binding's lock is broken.
std::optional<bool> context_agrees(DisplayBinding& binding, const std::optional<DisplayContext>& context) {
  auto bound = binding.bound.lock();
  if (!bound) return std::nullopt;
  if (binding.selection_active.load(std::memory_order_acquire)) {
    return (*bound)->has_value() && context && (**bound)->context == *context;
  }
  return !context.has_value();
}

}  // namespace

Status InputExecutor::switch_ownership(Session& s, const ExecutorRequest& request) {
  bool takes_over = false;
  if (auto* inject = std::get_if<request::InjectBound>(&request.body)) {
    takes_over = context_agrees(*s.reg.binding, inject->context).value_or(false);
  } else {
    takes_over = std::holds_alternative<request::SecureAttention>(request.body);
  }
  // A session whose back end never started injects nothing and holds nothing: it never
  // takes the desktop over, so it can never stand in another session's way.
  if (!takes_over || !s.adapter || !request.reply.receiver_alive() || !live(s)) return {};
  if (active_session_ == s.serial) return {};
  if (active_session_) {
    auto previous = std::find_if(sessions_.begin(), sessions_.end(),
                                 [&](const auto& other) { return other->serial == *active_session_; });
    if (previous != sessions_.end() && (*previous)->adapter) {
      auto released = release_held(**previous);
      if (!released) return released.failure();
    }
  }
  active_session_ = s.serial;
  return {};
}

void InputExecutor::handle_request(Session& s, ExecutorRequest request) {
  const Clock& clock = *options_.clock;
  auto& counters = *s.reg.counters;
  const RequestMeta& meta = request.meta;
  auto pending = [&] { return counters.pending.load(std::memory_order_relaxed); };

  if (auto switched = switch_ownership(s, request); !switched) {
    (void)request.reply.send(switched.failure());
    return;
  }
  if (!live(s)) {
    record(s, build_input_diagnostic(meta, DiagnosticStage::error, pending(), clock.now() - meta.enqueued,
                                     DiagnosticCode::input_session_expired, nullptr));
    (void)request.reply.send(fail("input_session_expired"));
    return;
  }
  if (!request.reply.receiver_alive()) return;
  if (meta.record) {
    record(s, build_input_diagnostic(meta, DiagnosticStage::started, pending(), clock.now() - meta.enqueued,
                                     std::nullopt, nullptr));
  }

  const Instant started = clock.now();
  HostInputReply outcome = execute(s, request.body, request.reply);
  const Duration took = clock.now() - started;
  const bool slow = took >= slow_execution;

  if (!outcome) {
    counters.input_available.store(false, std::memory_order_relaxed);
    auto rec = build_input_diagnostic(meta, DiagnosticStage::error, pending(), took,
                                      session_log::diagnostic_code_for_input_error(outcome.error()), nullptr);
    rec.native_input_error = session_log::native_input_error_for_code(outcome.error());
    record(s, std::move(rec));
  } else {
    counters.input_available.store(outcome->input_available, std::memory_order_relaxed);
    counters.elevated.store(outcome->elevated, std::memory_order_relaxed);
    counters.elevation_required.store(outcome->elevation_required, std::memory_order_relaxed);
    if (meta.record || slow) {
      auto stage = meta.event_kind ? DiagnosticStage::applied : DiagnosticStage::heartbeat;
      record(s, build_input_diagnostic(meta, stage, pending(), took, DiagnosticCode::ok, &*outcome));
    }
  }

  if (!live(s)) {
    record(s, build_input_diagnostic(meta, DiagnosticStage::error, pending(), clock.now() - started,
                                     DiagnosticCode::input_session_expired, nullptr));
    (void)request.reply.send(fail("input_session_expired"));
    return;
  }
  auto code = outcome ? DiagnosticCode::ok : session_log::diagnostic_code_for_input_error(outcome.error());
  const bool delivered = request.reply.send(std::move(outcome)).ok();
  if (!delivered || meta.record || slow) {
    record(s, build_input_diagnostic(meta, DiagnosticStage::send, pending(), clock.now() - meta.enqueued,
                                     delivered ? code : DiagnosticCode::send_failed, nullptr));
  }
}

HostInputReply InputExecutor::execute(Session& s, RequestBody& body, ReplySender& reply) {
  struct Visitor {
    InputExecutor& ex;
    Session& s;
    ReplySender& reply;
    HostInputReply operator()(request::InjectBound& r) {
      auto agrees = context_agrees(*s.reg.binding, r.context);
      if (!agrees) return fail("input_worker_unavailable");
      if (!*agrees) return fail("input_display_changed");
      return ex.inject_on_adapter(s, r.event, reply);
    }
    HostInputReply operator()(request::SetDisplay& r) { return ex.set_display(s, r.context); }
    HostInputReply operator()(request::ReleaseAll&) {
      if (!s.adapter) return fail(s.start_error);
      auto released = ex.release_held(s);
      if (!released) return released.failure();
      return executor_status();
    }
    HostInputReply operator()(request::QueryStatus&) { return ex.check_adapter_ready(s); }
    HostInputReply operator()(request::Elevate&) { return ex.check_adapter_ready(s); }
    HostInputReply operator()(request::SecureAttention&) { return fail("sas_platform_unavailable"); }
  };
  return std::visit(Visitor{*this, s, reply}, body);
}

Status InputExecutor::release_held(Session& s) {
  if (!s.adapter) return fail(s.start_error);
  auto released = s.adapter->release_all();
  if (released) return {};
  std::string code = released.error();
  if (s.adapter->is_wayland()) code = input::map_portal_error(std::move(code));
  return fail(keep_input_error_code(std::move(code)));
}

HostInputReply InputExecutor::set_display(Session& s, const DisplayContext& context) {
  DisplayBinding& binding = *s.reg.binding;
  std::optional<BoundDisplay> previous;
  {
    auto bound = binding.bound.lock();
    if (!bound) return fail("input_worker_unavailable");
    previous = **bound;
  }
  if (previous && previous->context.stream_generation == context.stream_generation &&
      previous->context.display_id != context.display_id) {
    return fail("input_display_context_invalid");
  }
  auto found = options_.find_display(context.display_id);
  if (!found) return found.failure();
  platform::DisplayInfo display = std::move(found).value();
  if (display.id != context.display_id) return fail("input_display_changed");
  if (previous && previous->context == context && !platform::same_display(previous->display, display)) {
    return fail("input_display_changed");
  }
  {
    auto bound = binding.bound.lock();
    if (!bound) return fail("input_worker_unavailable");
    binding.selection_active.store(true, std::memory_order_release);
    (*bound)->reset();
  }
  // Until the bind below succeeds the session is bound to nothing, so its injections
  // answer "input_display_changed".
  if (!s.adapter) return fail(s.start_error);
  if (auto bound_ok = s.adapter->bind_display(display); !bound_ok) {
    return fail(keep_input_error_code(bound_ok.error()));
  }
  {
    auto bound = binding.bound.lock();
    if (!bound) return fail("input_worker_unavailable");
    **bound = BoundDisplay{context, std::move(display)};
  }
  return check_adapter_ready(s);
}

HostInputReply InputExecutor::inject_on_adapter(Session& s, const input::InputEvent& event, ReplySender& reply) {
  if (!s.adapter) return fail(s.start_error);
  if (!is_event_of_kind_text(event)) {
    auto injected = s.adapter->inject_event(event);
    if (!injected) return fail(keep_input_error_code(injected.error()));
    return executor_status();
  }
  auto characters = characters_of(std::get<input::Text>(event).text);
  if (characters.size() > max_text_characters) return fail("input_text_invalid");
  for (auto& character : characters) {
    // Characters already typed stay typed.
    if (!live(s)) return fail("input_session_expired");
    // A requester that stopped waiting was told the text failed: typing on would make
    // a retry type it twice.
    if (!reply.receiver_alive()) return fail("input_worker_unavailable");
    auto injected = s.adapter->inject_event(input::Text{std::move(character)});
    if (!injected) return fail(keep_input_error_code(injected.error()));
    // Typing takes several milliseconds a character, so a long text outlasts the
    // requester's time limit; each typed character renews it.
    reply.keep_waiting();
  }
  return executor_status();
}

HostInputReply InputExecutor::check_adapter_ready(Session& s) {
  if (!s.adapter) return fail(s.start_error);
  auto ready = s.adapter->check_ready();
  if (!ready) return fail(keep_input_error_code(ready.error()));
  return executor_status();
}

}  // namespace velto::host_input
