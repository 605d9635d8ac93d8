#pragma once
// The process-wide state of host input: the registry of input sessions (each a lease
// renewed by the front end), their capture leases, the slot of the one executor and
// the list of removed sessions whose executor-side teardown may still be running.
//
// Lock order: `sessions` before a session's lease cell and before `stopping`. The
// capture-lease map is never held with another lock of host input. The executor takes
// none of these locks.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host_input/clock.h"
#include "host_input/lease.h"
#include "host_input/request.h"
#include "host_input/session.h"
#include "host_input/sharing_state.h"
#include "session_log/diagnostic_record.h"
#include "velto/common/mutex.h"
#include "velto/common/watch.h"
#include "velto/input/input_adapter.h"

namespace velto::host_input {

// Receives every diagnostic record of host input with its session id; never blocks.
using DiagnosticSink = std::function<void(const std::string& session_id, session_log::DiagnosticRecord)>;
using DisplayFinder = std::function<Result<platform::DisplayInfo>(std::string_view display_id)>;

// What a session id is used for, as LAN mode's session check numbers it.
enum class LanUse { session = 0, host_lease = 1, input = 2, text_clipboard = 3, image_clipboard = 4, files = 5 };
// LAN mode's check of a session id it issued: the deadline narrowed to the LAN session's
// limits, or LAN mode's error code. Ids that LAN mode did not issue come back unchanged.
using LanCheck = std::function<Result<Instant>(const std::string& session_id, std::string_view role, LanUse use,
                                               Instant deadline)>;

// Hands records to the session log.
DiagnosticSink session_log_sink();

// Seams for tests; production uses the defaults.
struct HostInputOptions {
  std::shared_ptr<const Clock> clock = steady_clock();
  DiagnosticSink sink;                 // empty: the session log
  input::AdapterStarter start_adapter;  // empty: input::start_input_adapter
  DisplayFinder find_display;          // empty: platform::find_display
  Duration answer_timeout = std::chrono::seconds(3);
  Duration stopping_wait = std::chrono::seconds(2);
  LanCheck lan_check;                  // empty: no LAN mode, every id passes unchanged
};

struct CaptureLease {
  SharedLease lease;
  SharedFlag stopped;
};
using CaptureLeaseMap = PoisonMutex<std::unordered_map<std::string, CaptureLease>>;

// A host input session as the registry holds it. Destroying it sets `stopped` and
// releases its sending end of the request queue.
class InputSession {
 public:
  InputSession(std::shared_ptr<RequestQueue> queue, std::string id, std::shared_ptr<DisplayBinding> binding,
               SharedLease lease, SharedFlag stopped, SharedFlag done,
               std::shared_ptr<SessionCounters> counters, ControlSender executor);
  InputSession(InputSession&&) noexcept = default;
  InputSession& operator=(InputSession&& other) noexcept;
  ~InputSession();

  std::shared_ptr<RequestQueue> queue;
  std::string id;
  std::shared_ptr<DisplayBinding> binding;
  SharedLease lease;
  SharedFlag stopped;
  SharedFlag done;
  std::shared_ptr<SessionCounters> counters;
  ControlSender executor;

 private:
  void end();
};

using SessionMap = std::unordered_map<std::string, InputSession>;

class HostInputState {
 public:
  explicit HostInputState(HostInputOptions options = {});
  ~HostInputState();
  HostInputState(const HostInputState&) = delete;
  HostInputState& operator=(const HostInputState&) = delete;

  const Clock& clock() const { return *options_->clock; }
  const std::shared_ptr<const Clock>& clock_share() const { return options_->clock; }
  const HostInputOptions& options() const { return *options_; }
  const std::shared_ptr<const HostInputOptions>& options_share() const { return options_; }
  void record(const std::string& session_id, session_log::DiagnosticRecord record) const;

  const std::shared_ptr<CaptureLeaseMap> capture_leases = std::make_shared<CaptureLeaseMap>();
  const SharedFlag shut_down = make_flag();
  PoisonMutex<SessionMap> sessions;
  // Set when a session is registered and when host input shuts down: the diagnostic
  // tick waits on it while there is no session to report on.
  Watch<std::uint64_t> activity;
  PoisonMutex<std::vector<SharedFlag>> stopping;
  // Never held with another lock of host input, nor across a wait.
  PoisonMutex<SharingPermissionState> sharing;

  // Set once by ensure_input_executor, never emptied.
  std::mutex executor_mutex;
  std::optional<ControlSender> executor;

 private:
  std::shared_ptr<const HostInputOptions> options_;
};

// Registration of a new session with the executor; the caller inserts it into
// `sessions`. "input_session_expired" unless the deadline lies after now;
// "input_worker_unavailable" when the executor is gone.
Result<InputSession> register_input_session(const HostInputState& state, std::string id, Instant deadline,
                                            std::shared_ptr<DisplayBinding> binding, ControlSender executor);

// The caller holds `sessions` for the next four.
// Moves a live session's deadline (earlier too); a passed lease is never revived.
Status renew_input_lease(InputSession& session, Instant deadline);
std::vector<std::string> collect_expired_input_sessions(SessionMap& sessions);
void remove_input_session(HostInputState& state, SessionMap& sessions, const std::string& id);
void stop_input_session(HostInputState& state, SessionMap& sessions, const std::string& id);

void stop_input_session_by_id(HostInputState& state, const std::string& id);

// Waits (up to the stopping limit, 2 s) until the executor has let go of every
// removed session. Called with `sessions` held.
Status wait_for_stopping_sessions(HostInputState& state);

// Idempotent: sets the shut-down flag and ends every capture lease and session.
void shutdown_host_input(HostInputState& state);

// The stop of the run's end: shutdown_host_input, then up to `limit` for the executor to
// let go of what the ended sessions held. False when some session was still held then.
bool shutdown_host_input_and_wait(HostInputState& state, Duration limit = std::chrono::milliseconds(500));

// LAN mode's check through the options; unchanged when there is no LAN mode.
Result<Instant> check_lan_session_use(const HostInputState& state, const std::string& session_id,
                                      std::string_view role, LanUse use, Instant deadline);

Result<CaptureLease> capture_lease_liveness(HostInputState& state, const std::string& id);
Status check_input_executor_running(const HostInputState& state);

}  // namespace velto::host_input
