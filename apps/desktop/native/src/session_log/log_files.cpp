/*
 * Keeps the JSON line logs in the logs folder, and supplies the clock, bounded reader, run id and
 * lock that the session log code shares. A writer builds one line and passes it to
 * append_log_line, which finds the kind's row in the table, moves a full current file over the
 * previous one and appends to the current name. That function does not take the log lock itself;
 * append_permission_log shows the expected pattern of holding it around both building and
 * appending. The run id and the lock live in function-local statics, one of each for the whole
 * process.
 */
#include "session_log/log_files.h"
#include "velto/platform/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "velto/common/json.h"
#include "velto/platform/data_dir.h"
#include "version.h"

namespace velto::session_log {
namespace {

// Every failed append gives this one text, so a caller can tell that the line was lost but not at
// which step.
constexpr const char* kLogUnavailable = "Log unavailable";

constexpr std::uint64_t kMiB = 1024 * 1024;

// Order follows LogKind.
const std::array<LogSpec, 5> kLogTable{{
    {"events.jsonl", "events.previous.jsonl", 4 * kMiB, false, 0666, true},
    {"diagnostics.jsonl", "diagnostics.previous.jsonl", 4 * kMiB, true, 0666, false},
    {"permissions.jsonl", "permissions.previous.jsonl", 1 * kMiB, false, 0600, true},
    {"lan.jsonl", "lan.previous.jsonl", 1 * kMiB, false, 0666, true},
    {"update.jsonl", "update.previous.jsonl", 1 * kMiB, false, 0666, true},
}};

// The mutex guards `id`, which goes from empty to set once and never changes afterwards.
struct RunIdSlot {
  std::mutex m;
  std::optional<std::string> id;
};

RunIdSlot& run_id_slot() {
  static RunIdSlot slot;
  return slot;
}

// The comparison is exact and case-sensitive: "LAN" does not match "lan".
bool in_list(std::string_view value, std::initializer_list<std::string_view> list) {
  for (auto item : list) {
    if (item == value) return true;
  }
  return false;
}

}  // namespace

// A time of 2 s and 345678901 ns gives 2 * 1000 + 345 = 2345; the rest of the millisecond is cut
// off. A failing clock also gives 0. The fatal signal handler in lifecycle.cpp calls this too, so
// it must not allocate, lock or throw.
std::uint64_t unix_time_ms() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::optional<std::vector<std::uint8_t>> read_file_limited(const std::filesystem::path& path,
                                                           std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Refuses an oversized file before reading any of it. The size may still change afterwards, so
  // the bytes actually read are checked again at the end.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  // No-follow and a check on the descriptor, so a link or FIFO swapped in after the
  // look at the path is not read either.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  // Reading may go one byte past the limit, which is how growth is noticed: with a limit of 2048
  // the loop stops at 2049 bytes, and the final check refuses them. The SIZE_MAX case keeps the
  // addition from wrapping to 0, which would read nothing.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::array<std::uint8_t, 65536> chunk{};
  while (out.size() < cap) {
    std::size_t want = std::min(chunk.size(), cap - out.size());
    ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), chunk.data(), chunk.data() + n);
  }
  ::close(fd);
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::filesystem::path logs_dir() { return platform::data_dir() / "logs"; }

// Returns a copy made under the mutex, so the caller can keep it without holding any lock.
std::optional<std::string> run_id() {
  auto& slot = run_id_slot();
  std::lock_guard lock(slot.m);
  return slot.id;
}

// The first caller wins. start_run_lifecycle reads the id back afterwards to learn whether its own
// was kept.
void set_run_id(std::string id) {
  auto& slot = run_id_slot();
  std::lock_guard lock(slot.m);
  if (!slot.id) slot.id = std::move(id);
}

LogFileLock& log_file_lock() {
  static LogFileLock lock;
  return lock;
}

// The enum value is the row index and is not range-checked, so a new LogKind needs its table row
// at the same position.
const LogSpec& log_spec(LogKind kind) { return kLogTable[static_cast<std::size_t>(kind)]; }

std::filesystem::path log_path(LogKind kind) { return logs_dir() / log_spec(kind).current; }

std::filesystem::path previous_log_path(LogKind kind) {
  return logs_dir() / log_spec(kind).previous;
}

// Size check, rename and open are separate steps. Two writers interleaving here could rotate
// twice, pushing a nearly empty file over the previous log; the log lock rules that out for the
// rows that ask for it.
Status append_log_line(LogKind kind, std::string_view line) {
  const LogSpec& spec = log_spec(kind);
  // A line feed inside the line would split one record into two broken ones.
  if (line.find('\n') != std::string_view::npos) return fail(kLogUnavailable);
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  // Such a line would not fit even into an empty file, so it is refused before it can cause a
  // rotation.
  if (spec.counts_new_line && text.size() > spec.limit) return fail(kLogUnavailable);

  const std::filesystem::path dir = logs_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 before the umask
  if (ec) return fail(kLogUnavailable);
  const std::filesystem::path current = dir / spec.current;

  // A log is only ever a regular file of its own: a link or anything else planted at
  // its name is left alone and the line is not written.
  struct stat st {};
  bool have_size = false;
  // A missing file needs no rotation and is created by the open below. Other lstat failures also
  // fall through, and the open decides.
  if (::lstat(current.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(kLogUnavailable);
    have_size = true;
  }

  if (have_size) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // With a limit of 1048576 and a file of 1048500 bytes, a 76-byte text still fits exactly,
    // while 77 bytes rotate first. Under the other rule only the existing size counts, so the file
    // may pass its limit by the last line written.
    const bool rotate = spec.counts_new_line ? size + text.size() > spec.limit : size > spec.limit;
    if (rotate) {
      const std::filesystem::path previous = dir / spec.previous;
      // No previous file is the normal first case. For kinds other than events a failed unlink is
      // not final, because the rename below replaces an existing file by itself.
      if (::unlink(previous.c_str()) != 0 && errno != ENOENT && kind == LogKind::events) {
        return fail(kLogUnavailable);
      }
      if (::rename(current.c_str(), previous.c_str()) != 0) return fail(kLogUnavailable);
    }
  }

  // The mode applies only when the file is created, as after a rotation; an existing log keeps its
  // permissions. O_NONBLOCK makes opening a FIFO that has no reader fail instead of hanging.
  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  spec.new_file_mode);
  if (fd < 0) return fail(kLogUnavailable);
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return fail(kLogUnavailable);
  }
  const bool written = platform::write_all(fd, text);
  // Closed even after a failed write, so the descriptor is not leaked, and checked because close
  // can report a late write error.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return fail(kLogUnavailable);
  return {};
}

void append_permission_log(std::string_view owner, std::string_view stage, std::string_view code) {
  if (!in_list(owner, {"internet", "lan"})) return;
  if (!in_list(stage, {"parent", "portal"})) return;
  if (!in_list(code, {"linux_portal_closed",
                      "linux_portal_denied",
                      "linux_portal_timeout",
                      "linux_portal_cancelled",
                      "linux_portal_unavailable",
                      "linux_portal_start_failed",
                      "linux_portal_parent_invalid",
                      "linux_portal_response_invalid",
                      "linux_portal_parent_unavailable",
                      "linux_portal_permission_required",
                      "linux_portal_geometry_unavailable",
                      "linux_portal_response_type_invalid",
                      "linux_portal_create_session_failed",
                      "linux_portal_select_devices_failed",
                      "linux_portal_select_sources_failed",
                      "linux_portal_request_handle_invalid",
                      "linux_portal_session_handle_invalid"})) {
    return;
  }
  try {
    with_log_file_lock([&] {
      // Built under the lock so `at` never runs backwards through the file.
      nlohmann::json row = nlohmann::json::object();
      row["at"] = unix_time_ms();
      row["code"] = code;
      row["owner"] = owner;
      // This takes the run id mutex while the log lock is held. The run id functions never take
      // the log lock, so the two cannot deadlock.
      auto id = run_id();
      // Before the run id is set the key is written as null, so each row has the same keys.
      row["runId"] = id ? nlohmann::json(*id) : nlohmann::json(nullptr);
      row["stage"] = stage;
      row["version"] = std::string(app_version());
      (void)append_log_line(LogKind::permissions, json::write_sorted(row));
    });
  } catch (...) {
    // Never reported; the lock is poisoned by now and later lines are dropped.
  }
}

}  // namespace velto::session_log
