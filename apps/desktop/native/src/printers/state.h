#pragma once
// Printer sharing's process-wide state: the printer sessions of both roles with their
// leases, shared printers, peer printers and jobs; the host's printers with the ids they
// carry for this run; and the threads that remove controller-side queues.
//
// Lock order: `local_printers` before `sessions`; `removal_threads` is never held with
// either. No CUPS tool runs and no thread is joined while any of them is held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host_input/clock.h"
#include "host_input/state.h"
#include "velto/common/mutex.h"
#include "velto/common/watch.h"
#include "velto/common/oneshot.h"
#include "velto/common/result.h"
#include "velto/platform/printing.h"

namespace velto::printers {

using host_input::Instant;

inline constexpr const char* kPermissionDenied = "print_permission_denied";
inline constexpr const char* kMainWindowRequired = "print_main_window_required";
inline constexpr const char* kListUnavailable = "print_list_unavailable";
inline constexpr const char* kCleanupFailed = "print_cleanup_failed";

inline constexpr std::uint64_t kMaxLeaseMs = 35000;
inline constexpr std::size_t kMaxSharedIds = 16;
// The declared sizes of every job of every session together may not exceed this.
inline constexpr std::uint64_t kSpoolLimitBytes = 104857600;

// IPP job-state values a job moves through.
namespace job_state {
inline constexpr std::int32_t pending = 3;
inline constexpr std::int32_t pending_held = 4;
inline constexpr std::int32_t processing = 5;
inline constexpr std::int32_t canceled = 7;
inline constexpr std::int32_t aborted = 8;
inline constexpr std::int32_t completed = 9;
}  // namespace job_state

// The hash of every map here, keyed at random per map, so that nobody who picks the
// keys can choose their collisions.
struct KeyedHash {
  KeyedHash();
  std::size_t operator()(std::string_view key) const noexcept;
  std::uint64_t k0, k1;
};
template <class V>
using Map = std::unordered_map<std::string, V, KeyedHash>;
using IdSet = std::unordered_set<std::string, KeyedHash>;

// A CUPS queue this program created on the controller.
struct QueueIdentity {
  std::string name;
  std::string port;  // the device URI
  std::string driver;
  bool operator==(const QueueIdentity&) const = default;
};

struct PeerPrinter {
  std::string id;
  std::string name;
  std::string token;
  std::optional<QueueIdentity> queue;  // empty while the queue is being made
};

// A shareable printer as it crosses the command interface.
struct Printer {
  std::string id;
  std::string name;
  bool operator==(const Printer&) const = default;
};
// [{"id":…,"name":…},…], compact, keys in that order.
std::string printers_json(const std::vector<Printer>& printers);

// Set once, never cleared; whoever still works on a job after the sessions lock is
// released holds its own reference and polls it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct PrintJob {
  std::string job_id;
  std::string printer_id;
  std::vector<std::uint8_t> document;
  std::string sha256;
  Instant deadline{};
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t size = 0;  // counts towards the spool limit
  std::int32_t ipp_job_id = 0;
  std::int32_t state = job_state::pending;
};

struct PrinterSession {
  std::string role;  // "controller" or "host"
  Instant lease_deadline{};
  IdSet shared_ids;                  // host
  Map<PeerPrinter> peer_printers;    // controller
  Map<PrintJob> outgoing_jobs;       // controller
  Map<PrintJob> incoming_jobs;       // host
};
using SessionMap = Map<PrinterSession>;

class PrinterState;

// The body of a queue removal: removes the listed queues and answers ok or the last
// error through the slot.
using RemoveQueues = std::function<void(std::vector<QueueIdentity>, OneshotSender<Status>)>;
// The host's shareable queue names (printing::list_queues).
using ListQueues = std::function<Result<std::vector<std::string>>()>;

struct PrinterOptions {
  std::shared_ptr<const host_input::Clock> clock = host_input::steady_clock();
  host_input::LanCheck lan_check;  // empty: local_lan::check_session_use
  ListQueues list_queues;          // empty: printing::list_queues
  RemoveQueues remove_queues;      // empty: remove_print_queues with tool_limits
  platform::printing::ToolLimits tool_limits;  // of every CUPS tool the controller runs
  platform::printing::ToolLimits submit_limits;  // of `lp` printing a received document
};

class PrinterState : public std::enable_shared_from_this<PrinterState> {
 public:
  explicit PrinterState(PrinterOptions options = {});
  // Joins the removal threads still running.
  ~PrinterState();
  PrinterState(const PrinterState&) = delete;
  PrinterState& operator=(const PrinterState&) = delete;

  const host_input::Clock& clock() const { return *options_.clock; }
  const PrinterOptions& options() const { return options_; }
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  void set_closing() {
    closing_.store(true, std::memory_order_release);
    activity.set(0);
  }
  // Set when a printer session is opened or the state closes: the lifetime sweeper
  // waits on it while there is no session to sweep.
  Watch<std::uint64_t> activity;

  // A handle left behind unjoined lets its thread run on to its end.
  struct RemovalThread {
    RemovalThread(std::thread t, std::shared_ptr<std::atomic<bool>> f) : thread(std::move(t)), finished(std::move(f)) {}
    RemovalThread(RemovalThread&&) = default;
    RemovalThread& operator=(RemovalThread&&) = default;
    ~RemovalThread();
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  PoisonMutex<std::vector<RemovalThread>> removal_threads;
  // Whether the IPP endpoint has been started; held only while it is being bound.
  PoisonMutex<bool> install_lock;
  PoisonMutex<SessionMap> sessions;
  // Printer id to CUPS queue name.
  PoisonMutex<Map<std::string>> local_printers;
  std::atomic<std::int32_t> next_ipp_job_id{1};
  std::atomic<std::uint16_t> ipp_port{0};

 private:
  PrinterOptions options_;
  std::atomic<bool> closing_{false};
};

// Alive: in the map (the caller found it there), not closing, lease still ahead.
bool session_alive(const PrinterState& state, const PrinterSession& session);
bool printer_shared(const PrinterSession& session, std::string_view printer_id);
// The declared sizes of every outgoing and incoming job of every session.
std::uint64_t spooled_bytes(const SessionMap& sessions);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Cancels every job of a session already taken out of the map and answers the
// identities of its peer printers' queues; everything else of it is released.
std::vector<QueueIdentity> retire_session(PrinterSession session);

// Starts removing the queues on a thread of its own (on the calling thread once the
// state is closing) and answers the slot of its outcome; the caller may drop it.
OneshotReceiver<Status> spawn_queue_removal(PrinterState& state, std::vector<QueueIdentity> queues);
// Waits for a removal's outcome however long it takes (every tool run in it is
// bounded); a slot dropped unanswered gives "print_cleanup_failed".
Status wait_for_removal(OneshotReceiver<Status>& slot);

// The host's printers after a fresh listing: entries whose queue is gone are dropped,
// new names get a new random id, known names keep theirs.
Result<std::vector<Printer>> update_local_printers(PrinterState& state, const std::vector<std::string>& queues);

struct SessionRequest {
  std::string session_id;
  std::string role;
  bool active = false;
  std::uint64_t lease_ms = 0;
  std::vector<std::string> shared_ids;
};
// Opens, renews or closes; closing waits for the queue removal's outcome.
Result<std::vector<Printer>> set_printer_session(PrinterState& state, const SessionRequest& request);

// One pass of the lease sweeper: retires sessions whose lease ran out, aborts outgoing
// jobs and drops incoming jobs past their deadline. Answers the retired session ids.
std::vector<std::string> sweep_printer_lifetimes(PrinterState& state);

// The body of the thread "velto-printer-lifetimes": a pass once a second until the
// state is gone or closing. Holds the state only during a pass.
void run_printer_lifetimes(std::weak_ptr<PrinterState> state);
// Starts that thread detached; false when it could not be started.
bool start_printer_lifetimes(std::weak_ptr<PrinterState> state);

// The exit: closing first, then every session retired with its queues removed on this
// thread, then every removal thread joined.
void stop_printer_sharing(PrinterState& state);

// The end of a LAN session: its printer session, if any, is retired and its queues
// removed in the background.
void release_lan_printer_session(PrinterState& state, const std::string& session_id);

}  // namespace velto::printers
