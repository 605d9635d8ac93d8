#include "session_log/crash_reports.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>

#include "service_origins.h"
#include "session_log/diagnostic_record.h"
#include "session_log/log_files.h"
#include "session_log/session_event.h"
#include "velto/common/json.h"
#include "velto/platform/child_process.h"
#include "velto/platform/fd.h"


namespace velto::session_log {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using Fd = platform::UniqueFd;

bool version_form(std::string_view v) {
  int groups = 0;
  std::size_t digits = 0;
  for (char c : v) {
    if (c == '.') {
      if (digits == 0) return false;
      ++groups;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 5) return false;
    } else {
      return false;
    }
  }
  return digits > 0 && groups == 2;
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One directory entry through steps 4 to 14; the classified record or nothing.
std::optional<CrashLifecycle> crash_record_of(const fs::path& folder, const std::string& name, std::uint64_t now) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) {
    return std::nullopt;
  }
  const std::string stem = name.substr(0, dot);
  auto bytes = read_file_limited(folder / name, kCrashRecordLimit);
  if (!bytes) return std::nullopt;
  auto decoded = decode_crash_lifecycle(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!decoded) return std::nullopt;
  CrashLifecycle r = std::move(decoded).value();
  if (r.schema_version != 1) return std::nullopt;
  if (!is_uuid_text(r.instance)) return std::nullopt;
  if (auto current = run_id(); current && *current == r.instance) return std::nullopt;
  if (r.pid == 0) return std::nullopt;
  if (!version_form(r.version)) return std::nullopt;
  if (r.started_at < 1 || r.started_at > now || now - r.started_at > kCrashMaxAgeMs) return std::nullopt;
  if (r.ended_at) {
    if (*r.ended_at < r.started_at || *r.ended_at > now) return std::nullopt;
    if (r.exit_code && *r.exit_code >= 2147483648U) {
      r.kind = (r.kind && *r.kind == "panic") ? "panic" : "unexpected";
    }
    if (!r.kind || (*r.kind != "panic" && *r.kind != "unexpected")) return std::nullopt;
  } else {
    if (r.kind) return std::nullopt;
    if (process_alive(r.pid)) return std::nullopt;
    r.kind = "interrupted";
  }
  if (stem != r.instance) return std::nullopt;
  if (*r.kind == "interrupted" &&
      (exists_followed(folder / (r.instance + ".user")) || exists_followed(folder / (r.instance + ".update")))) {
    return std::nullopt;
  }
  return r;
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Calls `fn` with every line of the file of at most 4 MiB, lines over 8192 bytes left out.
template <class F>
void for_each_log_line(const fs::path& path, F&& fn) {
  auto bytes = read_file_limited(path, kCrashLogReadLimit);
  if (!bytes) return;
  std::string_view rest = text_of(*bytes);
  while (true) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.size() <= kCrashLogLineLimit) fn(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
}

// Calls `fn` with the lines of the file as `for_each_log_line` gives them, last line
// first, until `fn` answers false.
template <class F>
void for_each_log_line_backwards(const fs::path& path, F&& fn) {
  auto bytes = read_file_limited(path, kCrashLogReadLimit);
  if (!bytes) return;
  std::string_view rest = text_of(*bytes);
  while (true) {
    const auto lf = rest.rfind('\n');
    std::string_view line = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
    if (line.size() <= kCrashLogLineLimit && !fn(line)) return;
    if (lf == std::string_view::npos) return;
    rest = rest.substr(0, lf);
  }
}

// Whether the line can be of run `instance` as far as its bytes tell: a line whose
// "runId" our writer put down as another id is left without being decoded. Anything
// the bytes do not settle is decoded and checked in full.
bool may_be_of_run(std::string_view line, std::string_view instance) {
  constexpr std::string_view key = "\"runId\":\"";
  const auto at = line.find(key);
  if (at == std::string_view::npos || line.find(key, at + key.size()) != std::string_view::npos) return true;
  std::string_view value = line.substr(at + key.size());
  const auto end = value.find_first_of("\"\\");
  if (end == std::string_view::npos || value[end] != '"') return true;
  return value.substr(0, end) == instance;
}

std::optional<Json> parse_line(std::string_view line) {
  json::Limits limits;
  limits.max_depth = 128;
  auto value = json::parse_strict(line, limits);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value).value();
}

Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

std::mutex g_target_mutex;
std::string g_host = service::host_of(service::service_origins().crash_reports);
std::string g_program = "/usr/bin/curl";

void kill_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Writes all of `text` with SIGPIPE blocked on this thread only, so that a reader that
// has gone makes the write fail with EPIPE instead of ending the process. A SIGPIPE
// left pending by the write is taken before the mask is restored.
bool write_all_no_sigpipe(int fd, std::string_view text) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const bool ok = platform::write_all(fd, text);
  if (!was_pending) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

}  // namespace

bool process_alive(std::uint32_t pid) { return exists_followed(fs::path("/proc") / std::to_string(pid)); }

Result<std::vector<CrashLifecycle>, std::error_code> scan_crash_records(const fs::path& folder,
                                                                        std::size_t max_entries) {
  return scan_crash_records_at(folder, max_entries, unix_time_ms());
}

Result<std::vector<CrashLifecycle>, std::error_code> scan_crash_records_at(const fs::path& folder,
                                                                           std::size_t max_entries,
                                                                           std::uint64_t now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<CrashLifecycle>{};
    return fail(ec);
  }
  std::vector<CrashLifecycle> out;
  for (std::size_t examined = 0; it != fs::directory_iterator() && examined < max_entries; ++examined) {
    if (auto r = crash_record_of(folder, it->path().filename().native(), now)) out.push_back(std::move(*r));
    it.increment(ec);
    if (ec) return fail(ec);
  }
  return out;
}

std::vector<CrashLifecycle> list_crash_records(const fs::path& folder) {
  auto scanned = scan_crash_records(folder, kCrashListEntries);
  if (!scanned) return {};
  std::vector<CrashLifecycle> records = std::move(scanned).value();
  std::stable_sort(records.begin(), records.end(),
                   [](const CrashLifecycle& a, const CrashLifecycle& b) { return a.started_at > b.started_at; });
  if (records.size() > kCrashListLength) records.resize(kCrashListLength);
  return records;
}

std::string crash_receipt_error(std::error_code) { return std::string(kCrashReceiptFailed); }

Status remove_crash_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(std::string(kCrashClearFailed));
}

bool crash_receipt_exists(const fs::path& folder, std::string_view id) {
  return regular_file(folder / (std::string(id) + ".sent"));
}

Result<void, std::error_code> write_crash_receipt(const fs::path& folder, std::string_view id,
                                                  std::uint64_t sent_at) {
  nlohmann::ordered_json receipt;
  receipt["reportId"] = std::string(id);
  receipt["sentAt"] = sent_at;
  const std::string text = json::write_ordered(receipt);
  const fs::path path = folder / (std::string(id) + ".sent");
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return fail(std::error_code(errno, std::generic_category()));
  if (!platform::write_all(fd.get(), text)) return fail(std::error_code(errno, std::generic_category()));
  return {};
}

namespace {

// An event line as this program's writer puts it down, taken apart without building a
// JSON value: {"at":N,"record":{...},"runId":"..." or null,"version":"..."}, no spaces,
// the record's keys known and in ascending order, texts of printable ASCII without
// escapes, whole numbers without leading zeros. Every such line means to the strict
// parser exactly what is read here; any other line answers nothing and is decoded in
// full instead.
// An event line's record as scanned: its texts still in the line.
struct RecordView {
  std::string_view event, session_id, role;
  std::optional<std::string_view> reason, transfer_id;
  std::optional<std::uint16_t> close_code;
  std::optional<std::uint64_t> bytes;
  std::optional<bool> verified;
};

struct EventLine {
  std::uint64_t at = 0;
  std::optional<bool> of_run;  // whether "runId" names the run; nothing when it is no text
  RecordView record;
};

class LineScanner {
 public:
  explicit LineScanner(std::string_view text) : rest_(text) {}

  bool literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  bool text(std::string_view& out) {
    if (!literal("\"")) return false;
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      const char c = rest_[i];
      if (c == '"') {
        out = rest_.substr(0, i);
        rest_.remove_prefix(i + 1);
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  }
  bool number(std::uint64_t& out) {
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    // Nineteen digits always fit; a leading zero is not JSON.
    if (n == 0 || n > 19 || (n > 1 && rest_[0] == '0')) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) out = out * 10 + static_cast<std::uint64_t>(rest_[i] - '0');
    if (n < rest_.size() && (rest_[n] == '.' || rest_[n] == 'e' || rest_[n] == 'E')) return false;
    rest_.remove_prefix(n);
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool scan_record(LineScanner& in, RecordView& r) {
  if (!in.literal("{")) return false;
  // The keys in byte order, as the writer sorts them.
  static constexpr std::array<std::string_view, 8> kOrder = {"bytes", "closeCode", "event", "reason",
                                                             "role",  "sessionId", "transferId", "verified"};
  std::size_t next = 0;  // keys before this one are used up
  bool has_event = false, has_session = false, has_role = false;
  for (bool first = true;; first = false) {
    if (in.literal("}")) return !first && has_event && has_session && has_role;
    if (!first && !in.literal(",")) return false;
    std::string_view key;
    if (!in.text(key) || !in.literal(":")) return false;
    std::size_t k = next;
    while (k < kOrder.size() && kOrder[k] != key) ++k;
    if (k == kOrder.size()) return false;
    next = k + 1;
    std::string_view t;
    std::uint64_t n = 0;
    switch (k) {
      case 0:
        if (!in.number(n)) return false;
        r.bytes = n;
        break;
      case 1:
        if (!in.number(n) || n > 65535) return false;
        r.close_code = static_cast<std::uint16_t>(n);
        break;
      case 7:
        if (in.literal("true")) r.verified = true;
        else if (in.literal("false")) r.verified = false;
        else return false;
        break;
      default:
        if (!in.text(t)) return false;
        if (k == 2) r.event = t, has_event = true;
        if (k == 3) r.reason = t;
        if (k == 4) r.role = t, has_role = true;
        if (k == 5) r.session_id = t, has_session = true;
        if (k == 6) r.transfer_id = t;
    }
  }
}

// An event line as this program's writer puts it down, taken apart without building a
// JSON value: {"at":N,"record":{...},"runId":"..." or null,"version":"..."}, no spaces,
// the record's keys known and in ascending order, texts of printable ASCII without
// escapes, whole numbers without leading zeros. Every such line means to the strict
// parser exactly what is read here; any other line answers nothing and is decoded in
// full instead.
std::optional<EventLine> scan_event_line(std::string_view line, std::string_view instance) {
  LineScanner in(line);
  EventLine out;
  std::string_view run, version;
  if (!in.literal("{\"at\":") || !in.number(out.at) || !in.literal(",\"record\":") || !scan_record(in, out.record) ||
      !in.literal(",\"runId\":")) {
    return std::nullopt;
  }
  if (in.text(run)) out.of_run = run == instance;
  else if (!in.literal("null")) return std::nullopt;
  if (!in.literal(",\"version\":") || !in.text(version) || !in.literal("}") || !in.done()) return std::nullopt;
  return out;
}

// Puts the scanned record into `e`, whose texts keep their room from line to line.
void take_record(const RecordView& r, SessionEvent& e) {
  e.event.assign(r.event);
  e.session_id.assign(r.session_id);
  e.role.assign(r.role);
  if (r.reason) e.reason = std::string(*r.reason);
  else e.reason.reset();
  e.close_code = r.close_code;
  if (r.transfer_id) e.transfer_id = std::string(*r.transfer_id);
  else e.transfer_id.reset();
  e.bytes = r.bytes;
  e.verified = r.verified;
}

// Counts the event of one line, read into `e`, towards its session.
void count_crash_event(const SessionEvent& event, std::uint64_t at, std::vector<CrashSessionSummary>& sessions) {
  if (!validate_session_event(event)) return;
  auto found = std::find_if(sessions.begin(), sessions.end(),
                            [&](const CrashSessionSummary& s) { return s.session_id == event.session_id; });
  if (found == sessions.end()) {
    if (sessions.size() >= kCrashPayloadSessions) return;
    sessions.push_back({event.session_id, event.role, {}, {}, {}});
    found = sessions.end() - 1;
  }
  if (event.event == "connection_requested") found->requested_at = at;
  if (event.event == "connection_started") found->started_at = at;
  if (event.event == "connection_ended") found->ended_at = at;
}

// Whether a line of time `at`, whose run id is `of_run` as EventLine tells it, counts.
bool in_run(const CrashLifecycle& record, std::uint64_t upper_bound, std::uint64_t at, std::optional<bool> of_run) {
  if (at < record.started_at || at > upper_bound) return false;
  return of_run ? *of_run : record.ended_at.has_value();
}

void add_event_line(std::string_view line, const CrashLifecycle& record, std::uint64_t upper_bound,
                    std::vector<CrashSessionSummary>& sessions, SessionEvent& scratch) {
  if (auto fast = scan_event_line(line, record.instance)) {
    if (!in_run(record, upper_bound, fast->at, fast->of_run)) return;
    take_record(fast->record, scratch);
    count_crash_event(scratch, fast->at, sessions);
    return;
  }
  if (!may_be_of_run(line, record.instance)) return;
  auto value = parse_line(line);
  if (!value) return;
  const Json& v = *value;
  auto at_it = v.find("at");
  if (at_it == v.end() || !at_it->is_number_unsigned()) return;
  const std::uint64_t at = at_it->get<std::uint64_t>();
  auto run = v.find("runId");
  std::optional<bool> of_run;
  if (run != v.end() && run->is_string()) of_run = run->get_ref<const std::string&>() == record.instance;
  if (!in_run(record, upper_bound, at, of_run)) return;
  auto rec = v.find("record");
  if (rec == v.end()) return;
  auto event = read_session_event(*rec);
  if (!event) return;
  count_crash_event(*event, at, sessions);
}

}  // namespace

void add_crash_event_line(std::string_view line, const CrashLifecycle& record, std::uint64_t upper_bound,
                          std::vector<CrashSessionSummary>& sessions) {
  SessionEvent scratch;
  add_event_line(line, record, upper_bound, sessions, scratch);
}

std::optional<Json> crash_diagnostic_line(std::string_view line, const CrashLifecycle& record) {
  if (!may_be_of_run(line, record.instance)) return std::nullopt;
  auto value = parse_line(line);
  if (!value) return std::nullopt;
  const Json& v = *value;
  auto run = v.find("runId");
  if (run == v.end() || !run->is_string() || run->get_ref<const std::string&>() != record.instance) {
    return std::nullopt;
  }
  auto session = v.find("sessionId");
  if (session == v.end() || !session->is_string() || !is_uuid_text(session->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  auto rec = v.find("record");
  if (rec == v.end()) return std::nullopt;
  auto decoded = read_diagnostic_record(*rec);
  if (!decoded || !validate_diagnostic_record(*decoded)) return std::nullopt;
  const DiagnosticRecord& d = *decoded;
  Json s = Json::object();
  s["atMs"] = std::isfinite(d.at_ms) ? Json(d.at_ms) : Json(nullptr);
  if (d.code) s["code"] = std::string(diagnostic_code_text(*d.code));
  if (d.focused) s["focused"] = *d.focused;
  if (d.input_available) s["inputAvailable"] = *d.input_available;
  if (d.minimized) s["minimized"] = *d.minimized;
  s["origin"] = std::string(diagnostic_origin_text(d.origin));
  s["sessionId"] = *session;
  s["stage"] = std::string(diagnostic_stage_text(d.stage));
  return s;
}

Json build_crash_report_payload(const CrashLifecycle& record, const fs::path& logs) {
  const std::uint64_t upper = record.ended_at ? *record.ended_at : unix_time_ms();
  std::vector<CrashSessionSummary> sessions;
  SessionEvent scratch;
  for (const char* name : {"events.previous.jsonl", "events.jsonl"}) {
    for_each_log_line(logs / name, [&](std::string_view line) { add_event_line(line, record, upper, sessions, scratch); });
  }
  // Only the last diagnostics are kept, so they are read from the end, newest file
  // first, and no line before them is decoded.
  std::vector<Json> diagnostics;
  for (const char* name : {"diagnostics.jsonl", "diagnostics.previous.jsonl"}) {
    if (diagnostics.size() >= kCrashPayloadDiagnostics) break;
    for_each_log_line_backwards(logs / name, [&](std::string_view line) {
      if (auto summary = crash_diagnostic_line(line, record)) diagnostics.push_back(std::move(*summary));
      return diagnostics.size() < kCrashPayloadDiagnostics;
    });
  }
  std::reverse(diagnostics.begin(), diagnostics.end());
  std::sort(sessions.begin(), sessions.end(),
            [](const CrashSessionSummary& a, const CrashSessionSummary& b) { return a.session_id < b.session_id; });
  Json session_array = Json::array();
  for (const auto& s : sessions) {
    Json item = Json::object();
    if (s.ended_at) item["endedAt"] = *s.ended_at;
    if (s.requested_at) item["requestedAt"] = *s.requested_at;
    item["role"] = s.role;
    item["sessionId"] = s.session_id;
    if (s.started_at) item["startedAt"] = *s.started_at;
    session_array.push_back(std::move(item));
  }
  Json payload = Json::object();
  payload["appVersion"] = record.version;
  payload["diagnostics"] = Json(std::move(diagnostics));
  payload["endedAt"] = optional_json(record.ended_at);
  payload["exitCode"] = record.exit_code ? Json(*record.exit_code) : Json(nullptr);
  payload["kind"] = record.kind ? Json(*record.kind) : Json(nullptr);
  payload["platform"] = "linux";
  payload["reportId"] = record.instance;
  payload["schemaVersion"] = 1;
  payload["sessions"] = std::move(session_array);
  payload["startedAt"] = record.started_at;
  auto& diags = payload["diagnostics"];
  while (!diags.empty()) {
    std::optional<std::size_t> size;
    try {
      size = json::write_sorted(payload).size();
    } catch (...) {
    }
    if (size && *size <= kCrashPayloadLimit) break;
    diags.erase(diags.begin());
  }
  return payload;
}

void set_crash_service_host(std::string host) {
  std::lock_guard lock(g_target_mutex);
  g_host = std::move(host);
}

std::string crash_service_host() {
  std::lock_guard lock(g_target_mutex);
  return g_host;
}

std::string crash_report_endpoint() { return "https://" + crash_service_host() + "/v2/crash-reports"; }

void set_crash_upload_program(std::string program) {
  std::lock_guard lock(g_target_mutex);
  g_program = std::move(program);
}

std::string crash_send_error(std::string_view) { return std::string(kCrashSendFailed); }

Result<Json> upload_crash_report(const Json& payload) {
  const auto failed = [] { return fail(std::string(kCrashSendFailed)); };
  std::string program;
  {
    std::lock_guard lock(g_target_mutex);
    program = g_program;
  }
  std::vector<std::string> args = {program,
                                   "--disable",
                                   "--fail",
                                   "--silent",
                                   "--proto",
                                   "=https",
                                   "--tlsv1.2",
                                   "--connect-timeout",
                                   "5",
                                   "--max-time",
                                   "15",
                                   "--max-filesize",
                                   "2048",
                                   "--header",
                                   "Content-Type: application/json",
                                   "--data-binary",
                                   "@-",
                                   crash_report_endpoint()};
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return failed();
  Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failed();
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);

  platform::ChildStart start;
  start.program = program;
  start.args.assign(args.begin() + 1, args.end());
  start.in = in_read.get();
  start.out = out_write.get();
  const pid_t pid = platform::start_child(start);
  if (pid < 0) return failed();
  in_read.reset();
  out_write.reset();

  std::string body;
  try {
    body = json::write_sorted(payload);
  } catch (...) {
    kill_and_wait(pid);
    return failed();
  }
  if (!write_all_no_sigpipe(in_write.get(), body)) {
    kill_and_wait(pid);
    return failed();
  }
  in_write.reset();

  std::string reply;
  char chunk[1024];
  while (reply.size() <= kCrashReplyLimit) {
    const std::size_t want = std::min(sizeof chunk, kCrashReplyLimit + 1 - reply.size());
    ssize_t n = ::read(out_read.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kill_and_wait(pid);
      return failed();
    }
    if (n == 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  if (reply.size() > kCrashReplyLimit) {
    kill_and_wait(pid);
    return failed();
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed();
  auto parsed = json::parse_strict(reply);
  if (!parsed) return fail(crash_send_error(parsed.error()));
  return std::move(parsed).value();
}

bool crash_upload_accepted(const Json& reply, std::string_view report_id) {
  if (!reply.is_object()) return false;
  auto accepted = reply.find("accepted");
  auto id = reply.find("reportId");
  return accepted != reply.end() && accepted->is_boolean() && accepted->get<bool>() && id != reply.end() &&
         id->is_string() && id->get_ref<const std::string&>() == report_id;
}

bool crash_reply_accepted(std::string_view reply_text, std::string_view report_id) {
  auto parsed = json::parse_strict(reply_text);
  return parsed && crash_upload_accepted(*parsed, report_id);
}

}  // namespace velto::session_log
