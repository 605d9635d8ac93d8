// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input/restart.h"

#include <nlohmann/json.hpp>

#include "host_input/executor.h"
#include "host_input/lease.h"
#include "velto/common/uuid.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_session.h"

namespace velto::host_input {
namespace {

// The registration the handle was taken from, still live.
bool same_live_registration(InputSession& entry, const InputSessionHandle& handle) {
  // Comparing the lease and stopped pointers, not just the id, tells this registration from a
  // later one under the same session id. Both sides must also be unstopped with lease time left.
  return entry.id == handle.id && !entry.stopped->load() && lease_remaining(*entry.lease) > Duration::zero() &&
         !handle.shut_down->load() && !handle.stopped->load() && lease_remaining(*handle.lease) > Duration::zero() &&
         entry.lease == handle.lease && entry.stopped == handle.stopped;
}

RestartOutcome restart_failure(HostInputState& state, const std::string& session_id,
                               const std::optional<std::string>& request_id, std::string step,
                               const std::string& code) {
  // The step and code returned by normalize_input_restart_error are what the caller receives, and
  // they may differ from those passed in.
  auto [kept_step, kept_code] = normalize_input_restart_error(state, session_id, request_id, std::move(step), code);
  return fail(InputRestartFailure{std::move(kept_step), std::move(kept_code)});
}

}  // namespace

// The ordered JSON type keeps insertion order, so code comes before step, as in
// {"code":"input_session_expired","step":"restart"}.
std::string serialize_restart_failure(const InputRestartFailure& failure) {
  nlohmann::ordered_json out;
  out["code"] = failure.code;
  out["step"] = failure.step;
  return out.dump();
}

// Runs in two phases: the old executor must first answer ReleaseAll, then the session is replaced
// on a blocking thread. A failed release ends the restart with the old registration untouched by
// this function. The handle taken at the start goes through both phases, so the second can detect
// a session replaced in between.
boost::asio::awaitable<RestartOutcome> restart_host_input(Runtime& runtime, std::string window, HostInputState& state,
                                                          std::string session_id,
                                                          std::optional<std::string> request_id) {
  // A malformed request id is refused directly, without restart_failure, so it never reaches
  // normalize_input_restart_error.
  if (request_id && !Uuid::parse(*request_id)) {
    co_return fail(InputRestartFailure{"restart", "input_diagnostic_invalid"});
  }
  if (window != "main") co_return restart_failure(state, session_id, request_id, "restart", "input_main_window_required");
  auto handle = input_session_handle(state, session_id);
  if (!handle) co_return restart_failure(state, session_id, request_id, "restart", handle.error());

  auto releasing = submit_input_request(*handle, std::nullopt, request_id, request::ReleaseAll{});
  HostInputReply released = co_await std::move(releasing);
  if (!released) co_return restart_failure(state, session_id, request_id, "release", released.error());

  // The replacement waits for stopping sessions, which would hold up the async runtime's thread.
  // The ids and handle are copied into the task, but state is captured by reference and must
  // outlive it.
  auto restarting = runtime.run_blocking([&state, session_id, request_id, handle = *handle] {
    return restart_input_session(state, session_id, request_id, handle);
  });
  Status restarted = co_await std::move(restarting);
  if (!restarted) {
    const std::string code = restarted.error() == kJoinFailed ? "input_worker_unavailable" : restarted.error();
    co_return restart_failure(state, session_id, request_id, "restart", code);
  }
  co_return RestartOutcome{};
}

// Holds the sessions lock from the lookup to the end, so other users of the map never see the gap
// between removal and replacement. Errors before remove_input_session leave the entry in place;
// errors between it and the insertion do not bring the old entry back.
Status restart_input_session(HostInputState& state, const std::string& session_id,
                             const std::optional<std::string>& request_id, const InputSessionHandle& handle) {
  auto sessions = state.sessions.lock_or("input_worker_unavailable");
  if (!sessions) return sessions.failure();
  SessionMap& map = **sessions;
  auto it = map.find(session_id);
  if (it == map.end() || !same_live_registration(it->second, handle)) return fail("input_session_expired");
  Instant deadline;
  {
    auto cell = it->second.lease->deadline.lock_or("input_worker_unavailable");
    if (!cell) return cell.failure();
    // The deadline is copied out in its own scope, so the lease lock is free before the removal
    // and the wait. The new session inherits this deadline: with 50 s left and a restart taking 2
    // s, it gets 48 s, not a fresh lease.
    deadline = **cell;
  }
  if (!remaining_until(state.clock(), deadline)) return fail("input_session_expired");
  // Takes a share of the display binding before the old entry is removed, so the new registration
  // keeps the same binding.
  std::shared_ptr<DisplayBinding> binding = it->second.binding;
  if (state.shut_down->load()) return fail("input_session_expired");

  remove_input_session(state, map, session_id);
  if (Status stopped = wait_for_stopping_sessions(state); !stopped) return stopped;
  // Waiting for the old session may have used up the remaining time, so the deadline is tested
  // again before a new registration is made.
  if (!remaining_until(state.clock(), deadline)) return fail("input_session_expired");
  if (Status running = check_input_executor_running(state); !running) return running;
  auto executor = ensure_input_executor(state);
  if (!executor) return executor.failure();
  auto registered = register_input_session(state, session_id, deadline, std::move(binding), *executor);
  if (!registered) return registered.failure();
  // The counters share is taken first because the registration is moved into the map on the next
  // line, while the record below still needs the worker generation.
  auto counters = registered->counters;
  map.insert_or_assign(session_id, std::move(registered).value());

  auto left = remaining_until(state.clock(), deadline);
  if (!left) return left.failure();
  auto record = session_log::new_diagnostic_record(session_log::DiagnosticStage::grant);
  record.input_operation = session_log::InputOperation::restart;
  record.code = session_log::DiagnosticCode::ok;
  record.lease_ms = std::chrono::duration<double, std::milli>(*left).count();
  record.recovery_request_id = request_id;
  record.worker_generation = counters->worker_generation();
  state.record(session_id, std::move(record));
  return {};
}

HostInputStatus probe_status() { return HostInputStatus{false, true, false, false, std::nullopt}; }

// Starts an adapter just for this check and lets it go on return. The start function from the
// options takes precedence over the platform's own, and a failed start is treated like a failed
// readiness check.
HostInputReply probe_input_adapter(const HostInputState& state) {
  platform::forget_closed_portal_session();
  const auto& start = state.options().start_adapter;
  auto adapter = start ? start() : input::start_input_adapter();
  Status ready = adapter ? (*adapter)->check_ready() : Status(adapter.failure());
  if (ready) return probe_status();
  const std::string& code = ready.error();
  // Codes that begin with input_ pass through unchanged, such as input_x11_unavailable; any other
  // text is replaced by the general injection failure.
  if (code.size() >= 6 && code.rfind("input_", 0) == 0) return fail(code);
  return fail("input_injection_failed");
}

boost::asio::awaitable<HostInputReply> probe_host_input(Runtime& runtime, std::string window,
                                                        const HostInputState& state) {
  if (window != "main") co_return fail("input_main_window_required");
  auto probing = runtime.run_blocking([&state] { return probe_input_adapter(state); });
  HostInputReply probed = co_await std::move(probing);
  if (!probed && probed.error() == kJoinFailed) co_return fail("input_x11_unavailable");
  co_return probed;
}

// The session is looked up before the probe, so an unknown session fails without starting an
// adapter, and Elevate is queued only after the probe succeeds.
boost::asio::awaitable<HostInputReply> enable_host_input_elevation(Runtime& runtime, std::string window,
                                                                   HostInputState& state, std::string session_id) {
  if (window != "main") co_return fail("input_main_window_required");
  auto handle = input_session_handle(state, session_id);
  if (!handle) co_return handle.failure();
  auto probing = probe_host_input(runtime, std::move(window), state);
  HostInputReply probed = co_await std::move(probing);
  if (!probed) co_return probed;
  auto elevating = submit_input_request(*handle, std::nullopt, std::nullopt, request::Elevate{});
  HostInputReply elevated = co_await std::move(elevating);
  co_return elevated;
}

// Under Wayland this only inspects the current portal session and does not start an adapter. An
// empty optional is a successful answer there, given when no session has both keyboard and
// pointer. Elsewhere the probe decides, and its failure is returned as an error.
boost::asio::awaitable<Result<std::optional<HostInputStatus>>> get_host_input_permission(Runtime& runtime,
                                                                                         std::string window,
                                                                                         const HostInputState& state) {
  if (window != "main") co_return fail("input_main_window_required");
  if (platform::is_wayland_session()) {
    auto session = platform::current_portal_session();
    if (session && platform::session_has_keyboard_and_pointer(*session)) {
      co_return std::optional<HostInputStatus>(probe_status());
    }
    co_return std::optional<HostInputStatus>();
  }
  auto probing = probe_host_input(runtime, std::move(window), state);
  HostInputReply probed = co_await std::move(probing);
  if (!probed) co_return probed.failure();
  co_return std::optional<HostInputStatus>(*probed);
}

// Changes no state: once the window is accepted, it simply reports success.
Status disable_host_input_permission(std::string_view window) {
  if (window != "main") return fail("input_main_window_required");
  return {};
}

}  // namespace velto::host_input
