#pragma once
// What a host input session shares between its record, its submitters and the
// executor: the display binding and the counters.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "velto/common/mutex.h"
#include "velto/platform/displays.h"

namespace velto::host_input {

// Which captured display and capture stream injected coordinates refer to. Both texts
// are kept as received and compared byte for byte.
struct DisplayContext {
  std::string display_id;
  std::string stream_generation;
  bool operator==(const DisplayContext&) const = default;
};

struct BoundDisplay {
  DisplayContext context;
  platform::DisplayInfo display;
};

struct DisplayBinding {
  // Set by the session's first display selection and never cleared: from then on only
  // injections naming the bound context are applied.
  std::atomic<bool> selection_active{false};
  PoisonMutex<std::optional<BoundDisplay>> bound;
};

struct SessionCounters {
  // Requests queued and not yet taken by the executor.
  std::atomic<std::uint64_t> pending{0};
  // Flags of the last status the executor produced for the session.
  std::atomic<bool> input_available{false};
  std::atomic<bool> elevated{false};
  std::atomic<bool> elevation_required{false};
  // Milliseconds since the diagnostic epoch plus one of the last sampled mouse move;
  // 0 means never.
  std::atomic<std::uint64_t> last_move_queued_ms{0};
  // Requests accepted since the diagnostic tick last read and reset this.
  std::atomic<std::uint64_t> submitted{0};

  // A random lower-case UUID made at the first call and kept for the counters' life.
  const std::string& worker_generation();

 private:
  std::once_flag generation_once_;
  std::string generation_;
};

// Subtracts one, never going below zero.
void decrement_pending(std::atomic<std::uint64_t>& pending);

}  // namespace velto::host_input
