#pragma once
// What the session log's files share: the folder "logs" under the data directory, the
// Unix millisecond clock, the size-limited reader, the run id carried by every line,
// the process-wide log lock and the append procedure with each log's rotation rule.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/mutex.h"
#include "velto/common/result.h"

namespace velto::session_log {

// Wall-clock milliseconds since the Unix epoch; 0 while the clock reads before it.
std::uint64_t unix_time_ms() noexcept;

// The whole file at `path` when it is a regular file (a symbolic link is not followed)
// of at most `limit` bytes; nothing on any problem, a file that grew past the limit
// while it was read included.
std::optional<std::vector<std::uint8_t>> read_file_limited(const std::filesystem::path& path,
                                                           std::size_t limit);

// platform::data_dir() / "logs".
std::filesystem::path logs_dir();

// The run id of this process (a random UUID made at start-up); null until set.
std::optional<std::string> run_id();
// Sets the run id once; later calls change nothing.
void set_run_id(std::string id);

// The process-wide log lock: it guards no data, only serialises the appends and
// rotations of the locked logs. Once a holder leaves by an exception it is poisoned
// for the rest of the process and no writer takes it again.
class LogFileLock : public PoisonMutex<> {
 public:
  // For tests: poisons the lock as a holder that failed would.
  void poison() noexcept { poison_for_test(); }
};

LogFileLock& log_file_lock();

// Runs `fn` while holding the log lock and returns true; returns false without running
// it when the lock is poisoned. An exception leaving `fn` poisons the lock and goes on.
template <class F>
bool with_log_file_lock(F&& fn) {
  auto guard = log_file_lock().lock();
  if (!guard) return false;
  fn();
  return true;
}

enum class LogKind { events, diagnostics, permissions, lan, update };

// One row of the log table.
struct LogSpec {
  const char* current;     // "events.jsonl"
  const char* previous;    // "events.previous.jsonl"
  std::uint64_t limit;     // bytes
  bool counts_new_line;    // rotate when size + line > limit, else when size > limit
  mode_t new_file_mode;    // before the umask
  bool holds_lock;         // the writer holds log_file_lock() for the whole append
};
const LogSpec& log_spec(LogKind kind);
std::filesystem::path log_path(LogKind kind);           // logs_dir() / current
std::filesystem::path previous_log_path(LogKind kind);  // logs_dir() / previous

// Appends one line to the log of `kind`: creates the logs folder, rotates the current
// file by its row's rule, then appends `line` (compact JSON without the line feed) and
// a line feed in one write. The caller holds the log lock when the row says so.
// A current file that is not a regular file (a symbolic link, a folder, a FIFO) is
// never written through. Fails with "Log unavailable"; the line is then lost.
Status append_log_line(LogKind kind, std::string_view line);

// Writes one line to "permissions.jsonl" when owner ("internet", "lan"), stage
// ("parent", "portal") and code (one of the portal failure codes) are all known, and
// nothing otherwise. Takes the log lock itself; reports nothing, ever.
void append_permission_log(std::string_view owner, std::string_view stage, std::string_view code);

}  // namespace velto::session_log
