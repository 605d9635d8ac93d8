#pragma once
// The diagnostics sink: native input-path records go into a ring of the last 1024 that
// the front end drains per session, and every accepted record (the front end's own
// ones too) goes to the single writer thread of "diagnostics.jsonl". Nothing here ever
// waits for a lock held by someone else: overload is counted (dropped, lost) or the
// log line is silently lost.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_log/diagnostic_record.h"

namespace velto {
template <class T>
class BoundedQueue;
}

namespace velto::session_log {

inline constexpr std::size_t kDiagnosticRingCapacity = 1024;
inline constexpr std::size_t kDiagnosticChannelCapacity = 1024;
inline constexpr std::size_t kTakeMaxRecords = 32;
inline constexpr std::size_t kTakeMaxBytes = 7680;

struct DiagnosticItem {
  std::string session_id;
  DiagnosticRecord record;
};

struct TakenDiagnostics {
  std::vector<DiagnosticRecord> records;  // oldest first
  std::uint64_t dropped_or_lost = 0;      // since the previous take, capped at 2^53 - 1
};

// The process keeps one of these (diagnostics_sink()); tests make their own.
class DiagnosticsSink {
 public:
  DiagnosticsSink() = default;
  ~DiagnosticsSink();
  DiagnosticsSink(const DiagnosticsSink&) = delete;
  DiagnosticsSink& operator=(const DiagnosticsSink&) = delete;

  // Creates the empty ring once; later calls change nothing.
  void create_buffer();
  // Starts the writer thread "velto-diagnostic-log" once. If it cannot start, every
  // item offered to the writer is discarded for the life of the sink.
  void start_writer();

  // Validates and keeps the record: ring copy without the native execution and pointer
  // target details, full record to the writer. Never fails, never waits.
  void record(std::string session_id, DiagnosticRecord record);
  // Offers one item to the writer without waiting; a full channel discards it.
  void send_to_writer(std::string session_id, DiagnosticRecord record);
  // Takes this session's records (byte-exact session id match) within the count and
  // byte budget, plus the dropped and lost count since the previous take.
  TakenDiagnostics take(std::string_view session_id) { return take_impl(session_id, {}); }

  // For tests: `during` runs on the taking thread while the ring is held by the take.
  TakenDiagnostics take_holding(std::string_view session_id, const std::function<void()>& during) {
    return take_impl(session_id, during);
  }
  // For tests: the ring as if an operation had failed while holding it.
  void break_ring();
  std::size_t ring_size();
  // 0: not started; 1: running; 2: could not be started.
  int writer_state() const { return writer_state_.load(std::memory_order_acquire); }

 private:
  struct Ring {
    std::mutex mutex;
    std::deque<DiagnosticItem> entries;
    std::uint64_t dropped = 0;
    bool broken = false;
  };

  TakenDiagnostics take_impl(std::string_view session_id, const std::function<void()>& during);
  void push_ring(std::string session_id, DiagnosticRecord reduced);

  std::atomic<Ring*> ring_{nullptr};
  std::atomic<std::uint64_t> lost_{0};
  // 0: writer not started yet; 1: started, channel_ set; 2: could not be started.
  std::atomic<int> writer_state_{0};
  std::atomic<bool> writer_claimed_{false};
  BoundedQueue<DiagnosticItem>* channel_ = nullptr;
};

DiagnosticsSink& diagnostics_sink();

// The process-wide sink's operations under the names the rest of the program uses.
// The set-up hook calls start_session_diagnostics: the diagnostic epoch, the ring and
// the writer, in that order.
void start_session_diagnostics();
void create_diagnostic_buffer();
void start_diagnostic_log();
void record_session_diagnostic(std::string session_id, DiagnosticRecord record);
void send_to_diagnostic_writer(std::string session_id, DiagnosticRecord record);
TakenDiagnostics take_session_diagnostics(std::string_view session_id);

// {"record":{..sorted..},"runId":..,"sessionId":..,"version":..} without the line feed.
std::string diagnostic_log_line(const DiagnosticItem& item, const std::optional<std::string>& run_id);
// One step of the writer: the item's line appended to "diagnostics.jsonl" by its
// rotation rule; any failure loses the line and nothing else.
void write_diagnostic_log_item(const DiagnosticItem& item);
// The writer thread's loop: waits for items until the channel closes.
void run_diagnostic_log_writer(BoundedQueue<DiagnosticItem>& channel);

}  // namespace velto::session_log
