#pragma once
// The heartbeat of host input, once a second on "velto-host-diagnostic-tick": one
// record per live session (queue depth, lease left, requests since the last beat), a
// "release" record and further beats for the followed session once it ends, and a
// probe of how long the GTK main thread takes to run a step posted to it.
//
// The tick only reads host input: it never waits for the `sessions` lock (a held or
// broken lock gives an empty list for that second), only tries lease locks after the
// list is taken, and changes nothing but each session's `submitted` counter.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host_input/state.h"

namespace velto::host_input {

// Shared by the tick and the step it posts; changed only by compare-and-swap.
struct MainThreadCell {
  std::atomic<std::uint64_t> pending_generation{0};
  std::atomic<std::uint64_t> generation_counter{0};
};

struct MainThreadReport {
  std::string session_id;
  Instant made;
  std::uint64_t generation = 0;
};

// The main-thread report record: count the generation, elapsedMs the time since the
// report was made (at most 120000).
session_log::DiagnosticRecord build_host_diagnostic_tick(const MainThreadReport& report, Instant now,
                                                         std::optional<session_log::DiagnosticCode> code);

// What the tick reaches through the shell. `post_to_main` answers false when the main
// loop no longer takes work.
struct TickHost {
  std::function<std::shared_ptr<HostInputState>()> state;
  std::function<bool(std::function<void()>)> post_to_main;
  // The last focus change the shell reported for window "main"; none before the first.
  std::function<std::optional<bool>()> focus;
};

// The step posted to the main thread.
void report_host_input_generation(const TickHost& host, const MainThreadReport& report,
                                  const std::shared_ptr<MainThreadCell>& cell);

class HostDiagnosticTick {
 public:
  explicit HostDiagnosticTick(TickHost host);
  // One iteration; false once host input is shut down (the thread ends).
  bool iterate();
  // After an iteration: no session was registered, and nothing is left to report of an
  // earlier one (its loss reports are over and no main-thread probe is waiting).
  bool idle(Instant now) const;

 private:
  struct Target {
    std::string id;
    SharedLease lease;
    SharedFlag stopped;
    std::shared_ptr<SessionCounters> counters;
  };

  void heartbeat(HostInputState& state, const Target& session, Duration left, bool lost,
                 std::optional<session_log::DiagnosticCode> code);
  void check_target(HostInputState& state);
  void probe_main_thread(HostInputState& state);

  TickHost host_;
  std::optional<Target> target_;
  std::optional<Instant> lost_since_;
  bool loss_reported_ = false;
  std::shared_ptr<MainThreadCell> cell_ = std::make_shared<MainThreadCell>();
  std::optional<MainThreadReport> pending_report_;
  bool no_sessions_ = false;
};

// The thread body: an iteration at once and then every second until host input shuts
// down; while the tick is idle it waits for host input's activity instead (looking again
// after a minute at the latest), so an idle program is not woken every second.
inline constexpr auto kTickIdleLimit = std::chrono::seconds(60);
void run_host_diagnostic_tick(TickHost host);

// Starts "velto-host-diagnostic-tick" detached with a 2 MiB stack; false when it
// cannot be started (no tick records are made then).
bool start_host_diagnostic_tick(TickHost host);

}  // namespace velto::host_input
