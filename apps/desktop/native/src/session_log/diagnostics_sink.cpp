// unity: own
#include "session_log/diagnostics_sink.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "session_log/log_files.h"
#include "velto/common/json.h"
#include "velto/common/queue.h"
#include "velto/common/thread.h"
#include "version.h"

namespace velto::session_log {
namespace {

// Takes in diagnostic records from any thread and fans each one out two ways: a reduced copy into
// a mutex-guarded ring that is drained per session, and the full record into a bounded channel
// that one detached thread pops and appends to the log. Producers only try the ring's lock and
// only try to push, so contention costs a record, not time. The ring and the channel are published
// through atomics after they are built; until then, records for them are discarded.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// Comparing against max - b avoids the wrap that testing a + b would hit: with a at the maximum
// and b = 1, a > max - 1 holds and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// What the front end may see of a native record: no execution details, no pointer target.
DiagnosticRecord ring_copy(const DiagnosticRecord& r) {
  // Starts from a full copy and clears by name, so a field newly added to DiagnosticRecord reaches
  // the front end unless it is reset here too.
  DiagnosticRecord c = r;
  c.input_operation.reset();
  c.input_execution.reset();
  c.worker_generation.reset();
  c.recovery_request_id.reset();
  c.native_input_error.reset();
  c.pointer_target_sequence.reset();
  c.pointer_target_matched.reset();
  c.pointer_target_age_ms.reset();
  c.pointer_observed_at_utc_ms.reset();
  return c;
}

// The record's share of the drained JSON array: its text and one separator.
std::size_t take_size(const DiagnosticRecord& r) {
  std::string text;
  serialize_diagnostic_record(r, text);
  return text.size() + 1;
}

}  // namespace

// No other thread may still be recording or taking: the ring is deleted without locking its mutex.
DiagnosticsSink::~DiagnosticsSink() {
  delete ring_.load(std::memory_order_acquire);
  // Ends the writer thread once it has drained; the channel itself is never freed.
  if (writer_state() == 1) channel_->close();
}

void DiagnosticsSink::create_buffer() {
  if (ring_.load(std::memory_order_acquire) != nullptr) return;
  auto* fresh = new Ring;
  Ring* expected = nullptr;
  // When two callers race, the first exchange wins and the loser deletes its own ring. The pointer
  // is never replaced afterwards, so a loaded pointer stays valid until the destructor.
  if (!ring_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

void DiagnosticsSink::start_writer() {
  // The exchange lets one caller through; a second one returns at once, possibly before the first
  // has set writer_state_.
  if (writer_claimed_.exchange(true)) return;
  // The channel outlives the detached thread's every use of it: it is never freed.
  auto* channel = new BoundedQueue<DiagnosticItem>(kDiagnosticChannelCapacity);
  // Dropping the handle detaches the thread: it lives as long as the process.
  auto handle = spawn_joinable("velto-diagnostic-log", [channel] { run_diagnostic_log_writer(*channel); },
                               ThreadOptions{2 * 1024 * 1024});
  if (!handle) {
    delete channel;
    writer_state_.store(2, std::memory_order_release);
    return;
  }
  // channel_ is a plain pointer, so it must be set before the release store of 1; a thread that
  // reads 1 with acquire then sees it.
  channel_ = channel;
  writer_state_.store(1, std::memory_order_release);
}

// Refused records vanish without being counted as dropped or lost.
void DiagnosticsSink::record(std::string session_id, DiagnosticRecord record) {
  if (!is_uuid_text(session_id)) return;
  if (record.origin != DiagnosticOrigin::host_native) return;
  if (!validate_diagnostic_record(record)) return;
  // The reduced copy has to be made before the next line moves the record away.
  if (ring_.load(std::memory_order_acquire) != nullptr) push_ring(session_id, ring_copy(record));
  send_to_writer(std::move(session_id), std::move(record));
}

void DiagnosticsSink::push_ring(std::string session_id, DiagnosticRecord reduced) {
  Ring* ring = ring_.load(std::memory_order_acquire);
  std::unique_lock lock(ring->mutex, std::try_to_lock);
  if (!lock.owns_lock() || ring->broken) {
    // The mutex is not held on this path when another thread has it, hence an atomic outside the
    // ring.
    lost_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    // Evicts before adding: at 1024 entries the oldest goes, leaving 1023, and the push restores
    // 1024.
    if (ring->entries.size() >= kDiagnosticRingCapacity) {
      ring->entries.pop_front();
      ring->dropped = std::min(saturating_add(ring->dropped, 1), kMaxSafeInteger);
    }
    ring->entries.push_back(DiagnosticItem{std::move(session_id), std::move(reduced)});
  } catch (...) {
    // Storage failed half-way; the ring can no longer be trusted.
    ring->broken = true;
  }
}

// Does no validation or origin check of its own; those are made in record().
void DiagnosticsSink::send_to_writer(std::string session_id, DiagnosticRecord record) {
  if (writer_state_.load(std::memory_order_acquire) != 1) return;
  (void)channel_->try_push(DiagnosticItem{std::move(session_id), std::move(record)});
}

TakenDiagnostics DiagnosticsSink::take_impl(std::string_view session_id,
                                            const std::function<void()>& during) {
  TakenDiagnostics out;
  std::uint64_t dropped = 0;
  if (Ring* ring = ring_.load(std::memory_order_acquire)) {
    std::unique_lock lock(ring->mutex, std::try_to_lock);
    if (lock.owns_lock() && !ring->broken) {
      if (during) during();
      try {
        std::deque<DiagnosticItem> kept;
        std::size_t total = 2;  // the brackets of the array the records travel in
        for (auto& entry : ring->entries) {
          bool take = false;
          std::size_t size = 0;
          if (out.records.size() < kTakeMaxRecords && entry.session_id == session_id) {
            size = take_size(entry.record);
            // A record that does not fit stays in the ring while the scan goes on, so a smaller,
            // later one may still be taken. With total at 7600, a size of 80 fits exactly and 81
            // does not.
            take = total + size <= kTakeMaxBytes;
          }
          if (take) {
            total += size;
            out.records.push_back(std::move(entry.record));
          } else {
            kept.push_back(std::move(entry));
          }
        }
        ring->entries = std::move(kept);
        // Evictions are counted for all sessions together, so whichever session drains next
        // receives and clears the whole count.
        dropped = ring->dropped;
        ring->dropped = 0;
      } catch (...) {
        ring->broken = true;
        out.records.clear();
        dropped = 0;
      }
    }
  }
  // Runs even when the ring is absent, busy or broken; the exchange reads and clears in one step,
  // so a concurrent increment lands in this take or the next.
  std::uint64_t lost = lost_.exchange(0, std::memory_order_acq_rel);
  out.dropped_or_lost = std::min(saturating_add(dropped, lost), kMaxSafeInteger);
  return out;
}

void DiagnosticsSink::break_ring() {
  if (Ring* ring = ring_.load(std::memory_order_acquire)) {
    std::lock_guard lock(ring->mutex);
    ring->broken = true;
  }
}

std::size_t DiagnosticsSink::ring_size() {
  Ring* ring = ring_.load(std::memory_order_acquire);
  if (!ring) return 0;
  std::lock_guard lock(ring->mutex);
  return ring->entries.size();
}

DiagnosticsSink& diagnostics_sink() {
  // Never destroyed: producers on other threads may still call it during exit.
  static DiagnosticsSink* sink = new DiagnosticsSink;
  return *sink;
}

void start_session_diagnostics() {
  force_diagnostic_epoch();
  create_diagnostic_buffer();
  start_diagnostic_log();
}

void create_diagnostic_buffer() { diagnostics_sink().create_buffer(); }
void start_diagnostic_log() { diagnostics_sink().start_writer(); }

void record_session_diagnostic(std::string session_id, DiagnosticRecord record) {
  diagnostics_sink().record(std::move(session_id), std::move(record));
}

void send_to_diagnostic_writer(std::string session_id, DiagnosticRecord record) {
  diagnostics_sink().send_to_writer(std::move(session_id), std::move(record));
}

TakenDiagnostics take_session_diagnostics(std::string_view session_id) {
  return diagnostics_sink().take(session_id);
}

std::string diagnostic_log_line(const DiagnosticItem& item, const std::optional<std::string>& run_id) {
  nlohmann::json line = nlohmann::json::object();
  line["record"] = diagnostic_record_json(item.record);
  line["runId"] = run_id ? nlohmann::json(*run_id) : nlohmann::json(nullptr);
  line["sessionId"] = item.session_id;
  line["version"] = std::string(app_version());
  return json::write_sorted(line);
}

void write_diagnostic_log_item(const DiagnosticItem& item) {
  try {
    (void)append_log_line(LogKind::diagnostics, diagnostic_log_line(item, run_id()));
  } catch (...) {
    // Out of memory while building the line: this line is lost, the writer goes on.
  }
}

void run_diagnostic_log_writer(BoundedQueue<DiagnosticItem>& channel) {
  for (;;) {
    auto item = channel.pop();
    if (!item) return;  // closed and drained
    write_diagnostic_log_item(*item);
  }
}

}  // namespace velto::session_log
