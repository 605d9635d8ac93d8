#pragma once
// The run lifecycle record: one small file per run in logs/lifecycle, written at start,
// completed with the end time and the kind of end when the run ends, plus empty marker
// files that say why a run is about to end. The panic hook completes the record as a
// panic when the process dies of an escaped exception, std::terminate or a fatal
// signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velto/common/result.h"

namespace velto::session_log {

// Exit status of a process ended by a panic (escaped exception or std::terminate).
inline constexpr int kPanicExitStatus = 101;

struct CrashLifecycle {
  std::uint8_t schema_version = 1;
  std::string instance;
  std::uint32_t pid = 0;
  std::string version;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> ended_at;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> exit_code;
  bool operator==(const CrashLifecycle&) const = default;
};

// Exactly one JSON value: the object (keys in any order, no unknown or repeated key,
// null for an unset optional) or an array of the eight values in declared order.
Result<CrashLifecycle> decode_crash_lifecycle(std::string_view bytes);

std::filesystem::path lifecycle_dir();  // logs_dir() / "lifecycle"
std::filesystem::path lifecycle_file(std::string_view id, std::string_view extension);

// Once per process, after the command-line roles: makes the run id, writes the start
// record and installs the panic hook. Silent; a second call changes nothing.
void start_run_lifecycle();

// Writes the empty marker "user", "update" or "panic" of this run; other kinds are
// ignored. Silent; safe on any thread.
void mark_run_end(std::string_view kind);

// The process panic hook (velto::set_panic_hook) for an exception caught at a task,
// job or thread boundary, which the process survives: leaves the "panic" marker, so
// the orderly completion records the run as a panic. Prints nothing.
void panic_hook(std::string_view what) noexcept;

// The completion at the application's exit event: endedAt, kind ("panic", "update" or
// "user" from the markers) and exitCode 0 added to this run's record, which is
// replaced whole through a temporary file. Keys it does not know are kept. Silent.
void complete_run_lifecycle();

// The version of a run of this program with process id `pid` whose record is still
// open; the latest started one when several are.
std::optional<std::string> running_instance_version(std::uint32_t pid);

}  // namespace velto::session_log
