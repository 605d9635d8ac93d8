#include "host_input/diagnostic_tick.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "velto/common/thread.h"

namespace velto::host_input {
namespace {

using session_log::DiagnosticCode;
using session_log::DiagnosticRecord;
using session_log::DiagnosticStage;

constexpr Duration kLossReportFor = std::chrono::seconds(120);
constexpr double kMaxElapsedMs = 120000;
constexpr double kMaxLeaseMs = 35000;
constexpr double kMaxCount = 1000000;
constexpr double kMaxQueueDepth = 256;
constexpr std::uint64_t kGenerations = 1000000;

double ms(Duration d, double cap) {
  auto v = std::chrono::duration<double, std::milli>(std::max(d, Duration::zero())).count();
  return std::min(std::floor(v), cap);
}

// The time left on a lease without waiting for its lock; nothing when it is held or broken.
std::optional<Duration> try_remaining(LeaseCell& lease) {
  auto deadline = lease.deadline.try_lock();
  if (!deadline) return std::nullopt;
  auto now = lease.clock->now();
  return **deadline > now ? **deadline - now : Duration::zero();
}

}  // namespace

DiagnosticRecord build_host_diagnostic_tick(const MainThreadReport& report, Instant now,
                                            std::optional<DiagnosticCode> code) {
  auto record = session_log::new_diagnostic_record(DiagnosticStage::heartbeat);
  record.count = static_cast<double>(report.generation);
  record.elapsed_ms = ms(now - report.made, kMaxElapsedMs);
  record.code = code;
  return record;
}

void report_host_input_generation(const TickHost& host, const MainThreadReport& report,
                                  const std::shared_ptr<MainThreadCell>& cell) {
  auto state = host.state();
  if (state && !state->shut_down->load(std::memory_order_acquire) &&
      cell->pending_generation.load() == report.generation) {
    state->record(report.session_id, build_host_diagnostic_tick(report, state->clock().now(), DiagnosticCode::ok));
  }
  std::uint64_t expected = report.generation;
  cell->pending_generation.compare_exchange_strong(expected, 0);
}

HostDiagnosticTick::HostDiagnosticTick(TickHost host) : host_(std::move(host)) {}

void HostDiagnosticTick::heartbeat(HostInputState& state, const Target& session, Duration left, bool lost,
                                   std::optional<DiagnosticCode> code) {
  auto record = session_log::new_diagnostic_record(DiagnosticStage::heartbeat);
  record.queue_depth = std::min(static_cast<double>(session.counters->pending.load()), kMaxQueueDepth);
  record.lease_ms = ms(left, kMaxLeaseMs);
  record.count = std::min(static_cast<double>(session.counters->submitted.exchange(0)), kMaxCount);
  record.focused = host_.focus ? host_.focus() : std::nullopt;
  record.input_available = lost ? false : session.counters->input_available.load();
  record.elevation_required = session.counters->elevation_required.load();
  record.code = code;
  state.record(session.id, std::move(record));
}

void HostDiagnosticTick::check_target(HostInputState& state) {
  auto left = try_remaining(*target_->lease);
  if (!left) return;
  if (!target_->stopped->load(std::memory_order_acquire) && *left > Duration::zero()) {
    lost_since_.reset();
    return;
  }
  const Instant now = state.clock().now();
  if (!lost_since_) lost_since_ = now;
  const DiagnosticCode code = *left > Duration::zero() ? DiagnosticCode::stopped : DiagnosticCode::input_session_expired;
  if (!loss_reported_) {
    auto release = session_log::new_diagnostic_record(DiagnosticStage::release);
    release.lease_ms = ms(*left, kMaxLeaseMs);
    release.code = code;
    state.record(target_->id, std::move(release));
    loss_reported_ = true;
  }
  if (now - *lost_since_ > kLossReportFor) return;
  heartbeat(state, *target_, *left, true, code);
}

void HostDiagnosticTick::probe_main_thread(HostInputState& state) {
  const Instant now = state.clock().now();
  if (pending_report_) {
    if (cell_->pending_generation.load() != pending_report_->generation) {
      pending_report_.reset();
    } else {
      if (now - pending_report_->made <= kLossReportFor) {
        state.record(pending_report_->session_id, build_host_diagnostic_tick(*pending_report_, now, std::nullopt));
      }
      return;
    }
  }
  if (!target_ || (lost_since_ && now - *lost_since_ > kLossReportFor)) return;
  if (cell_->pending_generation.load() != 0) return;
  std::uint64_t c = cell_->generation_counter.load();
  std::uint64_t generation;
  do {
    generation = c % kGenerations + 1;
  } while (!cell_->generation_counter.compare_exchange_weak(c, generation));
  std::uint64_t idle = 0;
  if (!cell_->pending_generation.compare_exchange_strong(idle, generation)) return;

  MainThreadReport report{target_->id, now, generation};
  state.record(report.session_id, build_host_diagnostic_tick(report, now, std::nullopt));
  bool posted = host_.post_to_main && host_.post_to_main([host = host_, report, cell = cell_] {
    report_host_input_generation(host, report, cell);
  });
  if (!posted) {
    std::uint64_t expected = generation;
    if (cell_->pending_generation.compare_exchange_strong(expected, 0)) {
      state.record(report.session_id, build_host_diagnostic_tick(report, state.clock().now(), DiagnosticCode::stopped));
    }
  }
  pending_report_ = std::move(report);
}

bool HostDiagnosticTick::iterate() {
  auto state = host_.state();
  if (!state || state->shut_down->load(std::memory_order_acquire)) return false;

  std::vector<Target> live;
  no_sessions_ = false;
  if (auto sessions = state->sessions.try_lock()) {
    no_sessions_ = (*sessions)->empty();
    for (auto& [id, session] : **sessions) {
      if (session.stopped->load(std::memory_order_acquire)) continue;
      if (lease_remaining(*session.lease) <= Duration::zero()) continue;
      live.push_back(Target{id, session.lease, session.stopped, session.counters});
    }
  }

  if (!live.empty() && (!target_ || target_->counters != live.front().counters)) {
    target_ = live.front();
    lost_since_.reset();
    loss_reported_ = false;
  }
  for (const auto& session : live) {
    if (auto left = try_remaining(*session.lease)) heartbeat(*state, session, *left, false, DiagnosticCode::ok);
  }
  if (target_) check_target(*state);
  probe_main_thread(*state);
  return true;
}

bool HostDiagnosticTick::idle(Instant now) const {
  if (!no_sessions_ || pending_report_) return false;
  if (!target_) return true;
  return lost_since_ && now - *lost_since_ > kLossReportFor;
}

void run_host_diagnostic_tick(TickHost host) {
  HostDiagnosticTick tick(host);
  for (;;) {
    auto state = host.state();
    if (!state) return;
    // Taken before the look: a session registered after it still ends the wait below.
    const std::uint64_t seen = state->activity.version();
    if (!tick.iterate()) return;
    if (tick.idle(state->clock().now())) {
      (void)state->activity.wait_changed(seen, kTickIdleLimit);
    } else {
      state->clock().sleep_for(std::chrono::seconds(1));
    }
  }
}

bool start_host_diagnostic_tick(TickHost host) {
  // Dropping the handle detaches the thread.
  auto thread = spawn_joinable(
      "velto-host-diagnostic-tick", [host = std::move(host)]() mutable { run_host_diagnostic_tick(std::move(host)); },
      ThreadOptions{.stack_size = 2u * 1024 * 1024});
  return thread.ok();
}

}  // namespace velto::host_input
