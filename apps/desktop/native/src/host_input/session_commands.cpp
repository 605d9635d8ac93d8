// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input/session_commands.h"

#include <algorithm>

#include "host_input/executor.h"
#include "host_input/submit.h"
#include "velto/common/encoding.h"
#include "velto/common/runtime.h"

namespace velto::host_input {
namespace {

using session_log::is_uuid_text;

constexpr auto check_horizon = std::chrono::seconds(8);
constexpr std::size_t max_display_id_bytes = 128;

Instant lease_deadline(Instant now, std::uint64_t lease_ms) {
  return now + std::chrono::milliseconds(std::min(lease_ms, max_lease_ms));
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x20 || lead == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (lead == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    const std::size_t len = utf8_sequence_length(text.substr(i));
    i += len == 0 ? 1 : len;
  }
  return false;
}

std::uint64_t whole_ms(Duration d) {
  if (d < Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Status record_grant(HostInputState& state, const std::string& session_id, Instant deadline, Instant began) {
  auto left = remaining_until(state.clock(), deadline);
  if (!left) return left.failure();
  auto record = session_log::new_diagnostic_record(session_log::DiagnosticStage::grant);
  record.lease_ms = static_cast<double>(std::min<std::uint64_t>(whole_ms(*left), max_lease_ms));
  record.elapsed_ms = static_cast<double>(std::min<std::uint64_t>(whole_ms(state.clock().now() - began), 120000));
  record.code = session_log::DiagnosticCode::ok;
  state.record(session_id, std::move(record));
  return {};
}

bool live_entry(InputSession& session) {
  return !session.stopped->load(std::memory_order_acquire) && lease_remaining(*session.lease) > Duration::zero();
}

Status open_new_session(HostInputState& state, SessionMap& sessions, const std::string& session_id,
                        const std::string& role, Instant deadline, Instant began) {
  std::shared_ptr<DisplayBinding> binding;
  if (auto dead = sessions.find(session_id); dead != sessions.end()) binding = dead->second.binding;
  if (!binding) binding = std::make_shared<DisplayBinding>();

  for (const auto& id : collect_expired_input_sessions(sessions)) remove_input_session(state, sessions, id);
  if (sessions.count(session_id) != 0) remove_input_session(state, sessions, session_id);
  VELTO_TRY(wait_for_stopping_sessions(state));
  VELTO_TRY(remaining_until(state.clock(), deadline));
  VELTO_TRY(check_lan_session_use(state, session_id, role, LanUse::input, deadline));
  VELTO_TRY(check_input_executor_running(state));
  auto executor = ensure_input_executor(state);
  if (!executor) return executor.failure();
  auto session = register_input_session(state, session_id, deadline, std::move(binding), *executor);
  if (!session) return session.failure();
  // Dropping an unused session sets its stopped flag, so the executor lets it go.
  VELTO_TRY(record_grant(state, session_id, deadline, began));
  if (!(deadline > state.clock().now())) return fail("input_session_expired");
  sessions.insert_or_assign(session_id, std::move(session).value());
  state.activity.set(0);  // the diagnostic tick has a session to report on
  return {};
}

}  // namespace

Result<std::optional<DisplayContext>> parse_display_context(const std::optional<std::string>& display_id,
                                                            const std::optional<std::string>& stream_generation) {
  if (!display_id && !stream_generation) return std::optional<DisplayContext>{};
  if (!display_id || !stream_generation || display_id->empty() || display_id->size() > max_display_id_bytes ||
      has_control_character(*display_id) || !is_uuid_text(*stream_generation)) {
    return fail("input_display_context_invalid");
  }
  return std::optional<DisplayContext>{DisplayContext{*display_id, *stream_generation}};
}

bool check_follow_request(std::string_view follow_request_id, const input::InputEvent& event) {
  if (!is_uuid_text(follow_request_id)) return false;
  if (const auto* down = std::get_if<input::ButtonDown>(&event)) return down->button == 0;
  if (const auto* up = std::get_if<input::ButtonUp>(&event)) return up->button == 0;
  return false;
}

Status check_host_input_session(HostInputState& state, const std::string& session_id) {
  VELTO_TRY(check_lan_session_use(state, session_id, "host", LanUse::host_lease, state.clock().now() + check_horizon));
  if (state.shut_down->load(std::memory_order_acquire)) return fail("input_session_expired");
  if (!is_uuid_text(session_id)) return fail("input_session_invalid");
  SharedLease lease;
  SharedFlag stopped;
  {
    auto sessions = state.sessions.lock();
    if (!sessions) return fail("input_worker_unavailable");
    auto it = (*sessions)->find(session_id);
    if (it == (*sessions)->end() || !live_entry(it->second)) return fail("input_session_expired");
    lease = it->second.lease;
    stopped = it->second.stopped;
  }
  if (state.shut_down->load(std::memory_order_acquire) || stopped->load(std::memory_order_acquire) ||
      lease_remaining(*lease) == Duration::zero()) {
    return fail("input_session_expired");
  }
  return {};
}

boost::asio::awaitable<Status> apply_input_session(Runtime& runtime, std::string_view window_label,
                                                   HostInputState& state, std::string session_id, std::string role,
                                                   bool active, bool input_allowed, std::uint64_t lease_ms) {
  if (window_label != "main") co_return fail("input_main_window_required");
  if (!is_uuid_text(session_id)) co_return fail("input_session_invalid");
  const Instant began = state.clock().now();
  Instant deadline = lease_deadline(began, lease_ms);
  if (active && input_allowed) {
    auto narrowed = check_lan_session_use(state, session_id, role, LanUse::input, deadline);
    if (!narrowed) co_return narrowed.failure();
    deadline = *narrowed;
  }
  // Anything but a well-formed host grant stops the session, a lease over the limit too.
  const bool start = active && input_allowed && role == "host" && lease_ms >= 1 && lease_ms <= max_lease_ms;
  if (start && (!(deadline > state.clock().now()) || state.shut_down->load(std::memory_order_acquire))) {
    co_return fail("input_session_expired");
  }
  auto job = runtime.run_blocking([&state, session_id, role, active, start, deadline, began] {
    return start_or_renew_input_session(state, session_id, role, active, start, deadline, began);
  });
  Status joined = co_await std::move(job);
  if (!joined && joined.error() == kJoinFailed) co_return fail("input_worker_unavailable");
  co_return joined;
}

Status start_or_renew_input_session(HostInputState& state, const std::string& session_id, const std::string& role,
                                    bool active, bool start, Instant deadline, Instant began) {
  if (state.shut_down->load(std::memory_order_acquire)) {
    if (active) return fail("input_session_expired");
    return {};
  }
  if (start) {
    if (!(deadline > state.clock().now())) return fail("input_session_expired");
    VELTO_TRY(check_lan_session_use(state, session_id, role, LanUse::input, deadline));
  }
  auto sessions = state.sessions.lock();
  if (!sessions) return fail("input_worker_unavailable");
  SessionMap& map = **sessions;
  if (!start) {
    stop_input_session(state, map, session_id);
    return {};
  }
  if (!(deadline > state.clock().now())) return fail("input_session_expired");
  VELTO_TRY(check_lan_session_use(state, session_id, role, LanUse::input, deadline));
  if (state.shut_down->load(std::memory_order_acquire)) return fail("input_session_expired");

  if (auto it = map.find(session_id); it != map.end() && live_entry(it->second)) {
    VELTO_TRY(renew_input_lease(it->second, deadline));
    return record_grant(state, session_id, deadline, began);
  }
  return open_new_session(state, map, session_id, role, deadline, began);
}

boost::asio::awaitable<HostInputReply> apply_input_display(std::string_view window_label, HostInputState& state,
                                                           std::string session_id,
                                                           std::optional<std::string> display_id,
                                                           std::optional<std::string> stream_generation) {
  if (window_label != "main") co_return fail("input_main_window_required");
  if (auto checked = check_host_input_session(state, session_id); !checked) co_return checked.failure();
  auto context = parse_display_context(display_id, stream_generation);
  if (!context) co_return context.failure();
  if (!*context) co_return fail("input_display_context_invalid");
  auto submission = submit_to_session(state, std::move(session_id), std::nullopt,
                                      request::SetDisplay{std::move(**context)});
  HostInputReply reply = co_await std::move(submission);
  co_return reply;
}

Status apply_capture_session(std::string_view window_label, HostInputState& state, const std::string& session_id,
                             bool active, std::uint64_t lease_ms) {
  if (window_label != "main") return fail("input_main_window_required");
  if (!is_uuid_text(session_id)) return fail("input_session_invalid");
  const Clock& clock = state.clock();
  Instant deadline = lease_deadline(clock.now(), lease_ms);
  if (active) {
    auto narrowed = check_lan_session_use(state, session_id, "host", LanUse::host_lease, deadline);
    if (!narrowed) return narrowed.failure();
    deadline = *narrowed;
  }
  auto leases = state.capture_leases->lock();
  if (!leases) return fail("input_worker_unavailable");
  auto& map = **leases;
  if (active && lease_ms != 0) {
    if (state.shut_down->load(std::memory_order_acquire)) return fail("input_session_expired");
    if (!(deadline > clock.now())) return fail("input_session_expired");
    std::erase_if(map, [](auto& entry) {
      return entry.second.stopped->load(std::memory_order_acquire) ||
             lease_remaining(*entry.second.lease) == Duration::zero();
    });
    if (auto it = map.find(session_id); it != map.end()) {
      auto cell = it->second.lease->deadline.lock();
      if (!cell) return fail("input_worker_unavailable");
      **cell = deadline;
    } else {
      map.emplace(session_id, CaptureLease{std::make_shared<LeaseCell>(state.clock_share(), deadline), make_flag()});
    }
    return {};
  }
  if (auto node = map.extract(session_id); !node.empty()) {
    node.mapped().stopped->store(true, std::memory_order_release);
  }
  return {};
}

}  // namespace velto::host_input
