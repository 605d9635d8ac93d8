#include "session_log/lifecycle.h"
#include "velto/platform/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "session_log/diagnostic_record.h"
#include "session_log/log_files.h"
#include "velto/common/json.h"
#include "velto/common/panic.h"
#include "velto/common/uuid.h"
#include "version.h"

namespace velto::session_log {
namespace {

constexpr std::size_t kRecordReadLimit = 2048;
constexpr std::size_t kListedEntriesMax = 1024;
constexpr std::size_t kVersionMaxBytes = 24;

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

void fsync_dir(const char* dir) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Replaces `target` whole: the bytes go to `tmp` (created afresh, exclusively, never
// through a link), are synced, and the file is renamed over the target, so a kill at
// any moment leaves either the old record or the new one. Only async-signal-safe
// calls: the panic path uses it from a signal handler.
bool replace_file(const char* tmp, const char* target, const char* dir, const char* data,
                  std::size_t size) {
  (void)::unlink(tmp);
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = platform::write_all(fd, std::string_view(data, size)) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp, target) != 0) {
    (void)::unlink(tmp);
    return false;
  }
  fsync_dir(dir);
  return true;
}

void create_marker(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

// ---- the panic path -----------------------------------------------------------------
//
// Everything the dying process needs is prepared at start-up into fixed storage, so the
// handlers only format two numbers and make plain system calls.

constexpr std::size_t kPathMax = 4096;

struct PanicPlan {
  char dir[kPathMax];
  char record[kPathMax];
  char tmp[kPathMax];
  char marker[kPathMax];
  // The completed record is {"endedAt":N,"exitCode":N + tail, keys in byte order.
  char tail[512];
  std::size_t tail_size;
  bool have_record;  // only a record this run wrote itself is completed
};

PanicPlan g_plan;
std::atomic<bool> g_plan_ready{false};
std::atomic<long> g_panicking_thread{0};
alignas(16) unsigned char g_alt_stack[64 * 1024];

std::size_t format_u64(char* out, std::uint64_t v) {
  char buf[20];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
  return n;
}

bool copy_path(char (&dst)[kPathMax], const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (s.size() + 1 > kPathMax) return false;
  std::memcpy(dst, s.c_str(), s.size() + 1);
  return true;
}

bool prepare_panic_plan(const std::string& id, std::uint32_t pid, std::uint64_t started_at) {
  auto dir = lifecycle_dir();
  if (!copy_path(g_plan.dir, dir) || !copy_path(g_plan.record, lifecycle_file(id, "json")) ||
      !copy_path(g_plan.tmp, lifecycle_file(id, "json.tmp")) ||
      !copy_path(g_plan.marker, lifecycle_file(id, "panic"))) {
    return false;
  }
  nlohmann::json rest = {{"instance", id},
                         {"kind", "panic"},
                         {"pid", pid},
                         {"schemaVersion", 1},
                         {"startedAt", started_at},
                         {"version", std::string(app_version())}};
  std::string text = json::write_sorted(rest);  // {"instance":...}
  std::string tail = "," + text.substr(1);
  if (tail.size() > sizeof g_plan.tail) return false;
  std::memcpy(g_plan.tail, tail.data(), tail.size());
  g_plan.tail_size = tail.size();
  return true;
}

// Leaves the "panic" marker and completes the record as a panic with `exit_code`.
// Returns false when another thread is already doing it.
bool record_panic_end(std::uint32_t exit_code) {
  long self = ::syscall(SYS_gettid);
  long expected = 0;
  if (!g_panicking_thread.compare_exchange_strong(expected, self)) {
    return false;
  }
  if (!g_plan_ready.load()) return true;
  create_marker(g_plan.marker);
  if (!g_plan.have_record) return true;
  char text[sizeof g_plan.tail + 64];
  std::size_t n = 0;
  static constexpr char kEnded[] = "{\"endedAt\":";
  static constexpr char kExit[] = ",\"exitCode\":";
  std::memcpy(text + n, kEnded, sizeof kEnded - 1);
  n += sizeof kEnded - 1;
  n += format_u64(text + n, unix_time_ms());
  std::memcpy(text + n, kExit, sizeof kExit - 1);
  n += sizeof kExit - 1;
  n += format_u64(text + n, exit_code);
  std::memcpy(text + n, g_plan.tail, g_plan.tail_size);
  n += g_plan.tail_size;
  (void)replace_file(g_plan.tmp, g_plan.record, g_plan.dir, text, n);
  return true;
}

// The other threads that fail meanwhile wait here for the process to end; the thread
// that is recording and fails again inside the recording dies at once.
[[noreturn]] void wait_for_the_end(int signo) {
  if (signo != 0 && g_panicking_thread.load() == ::syscall(SYS_gettid)) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(signo, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
  }
  for (;;) ::pause();
}

[[noreturn]] void on_terminate() {
  if (!record_panic_end(kPanicExitStatus)) wait_for_the_end(0);
  ::_exit(kPanicExitStatus);
}

void on_fatal_signal(int signo, siginfo_t*, void*) {
  int saved_errno = errno;
  // A signal death is stored as its negative status (two's complement), which marks
  // an abnormal end like any other negative status.
  if (!record_panic_end(static_cast<std::uint32_t>(-signo))) wait_for_the_end(signo);
  // Die of the same signal, so the parent and a core dump see the real cause: with the
  // default action back, the re-raised signal ends the process once the handler returns
  // (and a fault re-executes its instruction under the default action).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(signo, &dfl, nullptr);
  ::raise(signo);
  errno = saved_errno;
}

void install_panic_hook() {
  set_panic_hook(&panic_hook);
  std::set_terminate(on_terminate);
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  (void)::sigaltstack(&ss, nullptr);  // lets a stack overflow on this thread be recorded
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kFatalSignals) (void)::sigaction(s, &sa, nullptr);
}

// ---- reading records ----------------------------------------------------------------

template <class T>
bool as_unsigned(const nlohmann::json& v, T& out) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
    n = 0;  // "-0"
  } else {
    return false;
  }
  if (n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

template <class T>
bool optional_unsigned(const nlohmann::json* v, std::optional<T>& out) {
  if (!v || v->is_null()) return true;
  T n{};
  if (!as_unsigned(*v, n)) return false;
  out = n;
  return true;
}

bool optional_text(const nlohmann::json* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace

Result<CrashLifecycle> decode_crash_lifecycle(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return parsed.failure();
  const nlohmann::json& v = *parsed;

  static constexpr std::array<const char*, 8> kKeys = {
      "schemaVersion", "instance", "pid", "version", "startedAt", "endedAt", "kind", "exitCode"};
  std::array<const nlohmann::json*, 8> field{};
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      std::size_t i = 0;
      while (i < kKeys.size() && key != kKeys[i]) ++i;
      if (i == kKeys.size()) return fail("lifecycle_unknown_field");
      field[i] = &value;
    }
  } else if (v.is_array()) {
    if (v.size() != kKeys.size()) return fail("lifecycle_invalid_length");
    for (std::size_t i = 0; i < kKeys.size(); ++i) field[i] = &v[i];
  } else {
    return fail("lifecycle_not_object");
  }

  CrashLifecycle r;
  for (std::size_t i = 0; i < 5; ++i) {
    if (!field[i] || field[i]->is_null()) return fail("lifecycle_missing_field");
  }
  if (!as_unsigned(*field[0], r.schema_version) || !field[1]->is_string() ||
      !as_unsigned(*field[2], r.pid) || !field[3]->is_string() ||
      !as_unsigned(*field[4], r.started_at) || !optional_unsigned(field[5], r.ended_at) ||
      !optional_text(field[6], r.kind) || !optional_unsigned(field[7], r.exit_code)) {
    return fail("lifecycle_wrong_type");
  }
  r.instance = field[1]->get<std::string>();
  r.version = field[3]->get<std::string>();
  return r;
}

std::filesystem::path lifecycle_dir() { return logs_dir() / "lifecycle"; }

std::filesystem::path lifecycle_file(std::string_view id, std::string_view extension) {
  std::string name;
  name.reserve(id.size() + 1 + extension.size());
  name.append(id).append(".").append(extension);
  return lifecycle_dir() / name;
}

void start_run_lifecycle() {
  std::string id = Uuid::random_v4().to_string();
  if (run_id()) return;
  set_run_id(id);
  if (run_id() != id) return;  // another call won the race

  std::error_code ec;
  std::filesystem::create_directories(lifecycle_dir(), ec);  // 0777 before the umask
  if (ec || !std::filesystem::is_directory(lifecycle_dir(), ec)) return;

  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t started_at = unix_time_ms();
  nlohmann::json record = {{"instance", id},
                           {"pid", pid},
                           {"schemaVersion", 1},
                           {"startedAt", started_at},
                           {"version", std::string(app_version())}};
  const std::string text = json::write_sorted(record) + "\n";
  const auto path = lifecycle_file(id, "json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool have_record = false;
  if (fd >= 0) {
    have_record = platform::write_all(fd, text);
    ::close(fd);
  }

  g_plan.have_record = have_record;
  if (prepare_panic_plan(id, pid, started_at)) g_plan_ready.store(true);
  install_panic_hook();
}

void mark_run_end(std::string_view kind) {
  if (kind != "user" && kind != "update" && kind != "panic") return;
  auto id = run_id();
  if (!id) return;
  create_marker(lifecycle_file(*id, kind).c_str());
}

void panic_hook(std::string_view) noexcept {
  try {
    mark_run_end("panic");
  } catch (...) {
    // Out of memory while naming the marker: nothing more can be recorded.
  }
}

void complete_run_lifecycle() {
  auto id = run_id();
  if (!id) return;
  const auto path = lifecycle_file(*id, "json");
  auto bytes = read_file_limited(path, 1 << 20);
  if (!bytes) return;
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(bytes->begin(), bytes->end());
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!record.is_object()) return;

  std::error_code ec;
  const char* kind = "user";
  if (std::filesystem::exists(lifecycle_file(*id, "panic"), ec)) {
    kind = "panic";
  } else if (std::filesystem::exists(lifecycle_file(*id, "update"), ec)) {
    kind = "update";
  }
  record["endedAt"] = unix_time_ms();
  record["kind"] = kind;
  record["exitCode"] = 0;
  const std::string text = json::write_sorted(record);
  const auto tmp = lifecycle_file(*id, "json.tmp");
  (void)replace_file(tmp.c_str(), path.c_str(), lifecycle_dir().c_str(), text.data(), text.size());
}

std::optional<std::string> running_instance_version(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto dir = lifecycle_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<CrashLifecycle> best;
  for (std::size_t examined = 0; examined < kListedEntriesMax; ++examined) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (!has_json_extension(name)) continue;
    auto bytes = read_file_limited(dir / std::string(name), kRecordReadLimit);
    if (!bytes) continue;
    auto r = decode_crash_lifecycle(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!r) continue;
    const CrashLifecycle& c = *r;
    bool candidate = c.schema_version == 1 && !c.ended_at && !c.kind && !c.exit_code &&
                     c.pid == pid && c.started_at != 0 && c.version.size() <= kVersionMaxBytes &&
                     is_uuid_text(c.instance);
    if (candidate && (!best || c.started_at > best->started_at)) best = c;
  }
  ::closedir(d);
  if (!best) return std::nullopt;
  return best->version;
}

}  // namespace velto::session_log
