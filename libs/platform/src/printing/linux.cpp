#include "velto/platform/printing.h"
#include "velto/platform/child_process.h"
#include "velto/platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "velto/common/encoding.h"
#include "velto/common/thread.h"
#include "velto/common/uuid.h"

extern char** environ;

namespace velto::platform::printing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoDestinations = "lpstat: No destinations added.";

// A started tool that has not been reaped yet. Whatever path leaves the runner, the
// tool and its process group are killed and waited for, so no child outlives a call.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { kill_and_reap(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Asks without blocking whether the tool has ended: its wait status when it has,
  // nullopt while it runs, an error when the query failed.
  Result<std::optional<int>> try_wait() {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return std::optional<int>(status);
      }
      if (got == 0) return std::optional<int>();
      if (errno == EINTR) continue;
      return fail(kCupsUnavailable);
    }
  }

  // Idempotent; a tool already reaped is left alone.
  void kill_and_reap() {
    if (pid_ <= 0) return;
    // The tool leads a process group of its own: helpers it started go with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// One of the tool's two output pipes, read without blocking.
struct Stream {
  explicit Stream(int read_end) : fd(read_end) {}

  UniqueFd fd;
  std::string data;
  bool open = true;
  bool overflow = false;
  bool failed = false;

  // Reads what is there now, to EOF or until the pipe is empty.
  void drain() {
    char buf[65536];
    while (open) {
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        if (data.size() + static_cast<std::size_t>(got) > kMaxToolOutputBytes) {
          overflow = true;
          open = false;
          return;
        }
        data.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0) {
        open = false;
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      failed = true;
      open = false;
      return;
    }
  }
  bool bad() const { return overflow || failed; }
};

// Reads both pipes until `until`; an interrupted wait is resumed for the rest of its
// time. Returns early only when a pipe went bad.
void read_until(Stream& out, Stream& err, Clock::time_point until) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (!out.open && !err.open) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
      }
      return;
    }
    pollfd fds[2] = {{out.open ? out.fd.get() : -1, POLLIN, 0},
                     {err.open ? err.fd.get() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.failed = true;
      return;
    }
    Stream* streams[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) streams[i]->drain();
    }
    if (out.bad() || err.bad()) return;
  }
}

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point at the start of `s` and its length; a byte that starts no well-formed
// sequence stands for itself (never white space, never a control character).
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};
CodePoint code_point_at(std::string_view s) {
  const std::size_t n = utf8_sequence_length(s);
  if (n == 0) return {0xFFFD, 1, false};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  char32_t c = 0;
  switch (n) {
    case 1: c = b(0); break;
    case 2: c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu); break;
    case 3: c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); break;
    default:
      c = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
  return {c, n, true};
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text without leading (when `leading`) and trailing white space. A byte that
// starts no well-formed sequence counts as a character that is not white space, as its
// replacement character would.
std::string_view trim_white_space(std::string_view s, bool leading) {
  std::size_t first = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = code_point_at(s.substr(i));
    if (!cp.valid || !is_white_space(cp.value)) {
      if (first == std::string_view::npos) first = i;
      end = i + cp.length;
    }
    i += cp.length;
  }
  if (first == std::string_view::npos) return {};
  return leading ? s.substr(first, end - first) : s.substr(0, end);
}

// The run of non-white-space characters a line begins with; empty when the line begins
// with white space.
std::string_view first_word(std::string_view line) {
  std::size_t end = 0;
  while (end < line.size()) {
    const CodePoint cp = code_point_at(line.substr(end));
    if (cp.valid && is_white_space(cp.value)) break;
    end += cp.length;
  }
  return line.substr(0, end);
}

// Calls `visit` with each line of `text` until it answers false. Lines end at "\n",
// with a "\r" just before it dropped; a last line without "\n" counts.
template <class Visit>
void each_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line) || nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 36-character hyphenated form, hex digits in either case.
bool is_uuid_text(std::string_view s) { return s.size() == 36 && Uuid::parse(s).ok(); }

// The environment of a tool: ours with LC_ALL replaced by "C".
std::vector<std::string> tool_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!has_prefix(*e, "LC_ALL=")) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

void sleep_period(std::chrono::milliseconds d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Result<std::string> run_cups_tool(const ToolCommand& command, bool allow_no_destinations,
                                  const ToolLimits& limits) {
  if (command.program.empty() || command.program.find('/') != std::string::npos) {
    return fail(kCupsUnavailable);
  }

  // The write ends stay blocking (the tool owns them); only our read ends poll.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(kCupsUnavailable);
  Stream out(out_pipe[0]);
  UniqueFd out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(kCupsUnavailable);
  Stream err(err_pipe[0]);
  UniqueFd err_w(err_pipe[1]);
  if (::fcntl(out.fd.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(err.fd.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(kCupsUnavailable);
  }

  ChildStart tool;
  tool.program = command.program;
  tool.search_path = true;
  tool.args = command.args;
  tool.out = out_w.get();
  tool.err = err_w.get();
  tool.new_process_group = true;
  tool.environment = tool_environment();
  const pid_t pid = start_child(tool);
  out_w.reset();
  err_w.reset();
  if (pid < 0) return fail(kCupsUnavailable);
  Child child(pid);

  // The pipes are read while the tool runs: a tool whose output outgrows the pipe
  // buffer would otherwise block until the time limit.
  const auto start = Clock::now();
  int status = 0;
  for (;;) {
    auto exited = child.try_wait();
    if (!exited) return exited.failure();
    if (*exited) {
      status = **exited;
      break;
    }
    if (Clock::now() - start > limits.time_limit) {
      child.kill_and_reap();
      return fail(kQueueTimeout);
    }
    read_until(out, err, Clock::now() + limits.poll_period);
    if (out.bad() || err.bad()) return fail(kCupsUnavailable);  // the child is killed on return
  }
  // What the tool wrote before it ended is in the pipes; a helper it left behind that
  // still holds them is not waited for.
  out.drain();
  err.drain();
  if (out.bad() || err.bad()) return fail(kCupsUnavailable);

  if (allow_no_destinations) {
    if (WIFSIGNALED(status)) return fail(kCupsUnavailable);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && out.data.empty() &&
        trim_white_space(err.data, true) == kNoDestinations) {
      return std::string();
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(kCupsUnavailable);
  if (!is_valid_utf8(out.data)) return fail(kCupsUnavailable);
  return std::move(out.data);
}

std::vector<std::string_view> lpstat_queue_names(std::string_view output) {
  std::vector<std::string_view> names;
  each_line(output, [&](std::string_view line) {
    const std::string_view name = first_word(line);
    if (!name.empty()) names.push_back(name);
    return true;
  });
  return names;
}

std::vector<std::string> shareable_queues(std::string_view output) {
  std::vector<std::string> queues;
  each_line(output, [&](std::string_view line) {
    const std::string_view name = first_word(line);
    if (name.empty() || name.size() > kMaxQueueNameBytes || has_prefix(name, kQueuePrefix)) return true;
    for (std::size_t i = 0; i < name.size();) {
      const CodePoint cp = code_point_at(name.substr(i));
      if (!cp.valid || is_control(cp.value)) return true;
      i += cp.length;
    }
    queues.emplace_back(name);
    return queues.size() < kMaxListedQueues;  // later lines are not looked at
  });
  return queues;
}

Result<std::vector<std::string>> list_queues(const ToolLimits& limits) {
  VELTO_TRY_ASSIGN(std::string output, run_cups_tool({"lpstat", {"-a"}}, true, limits));
  return shareable_queues(output);
}

bool lpstat_lists_queue(std::string_view output, std::string_view name) {
  if (name.empty()) return false;
  bool found = false;
  each_line(output, [&](std::string_view line) {
    found = first_word(line) == name;
    return !found;
  });
  return found;
}

bool lpstat_device_is(std::string_view output, std::string_view uri) {
  if (uri.empty()) return false;
  const std::string_view trimmed = trim_white_space(output, false);
  if (trimmed.size() < uri.size() + 2) return false;
  return trimmed.substr(trimmed.size() - uri.size() - 2) == std::string(": ").append(uri);
}

bool is_valid_queue_identity(std::string_view name, std::string_view uri) {
  if (name.size() < 6 || name.size() > 120 || !has_prefix(name, kQueuePrefix)) return false;
  if (!std::all_of(name.begin(), name.end(), is_name_char)) return false;

  const std::string_view rest = name.substr(6);
  const bool plain = rest.size() >= 37 && is_uuid_text(rest.substr(0, 36)) && rest[36] == '-';
  std::size_t ids_start = 0;
  if (!plain) {
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash < 1 || dash > 24) return false;
    ids_start = dash + 1;
  }
  const std::string_view ids = rest.substr(ids_start);
  if (ids.size() < 73 || !is_uuid_text(ids.substr(0, 36)) || ids[36] != '-' ||
      !is_uuid_text(ids.substr(37, 36))) {
    return false;
  }
  const std::string_view first_id = ids.substr(0, 36), second_id = ids.substr(37, 36);
  const std::string_view suffix = ids.substr(73);
  if (!plain && !suffix.empty()) return false;
  if (plain && !suffix.empty() && (suffix[0] != '-' || suffix.size() > 25)) return false;

  std::string_view tail;
  if (has_prefix(uri, "ipp://127.0.0.1:")) {
    tail = uri.substr(16);
  } else if (has_prefix(uri, "http://127.0.0.1:")) {
    tail = uri.substr(17);
  } else {
    return false;
  }
  const std::size_t slash = tail.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  unsigned long port = 0;
  for (char c : tail.substr(0, slash)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return false;
  }
  if (port == 0) return false;

  std::vector<std::string_view> segments;
  std::string_view path = tail.substr(slash + 1);
  for (;;) {
    const std::size_t next = path.find('/');
    segments.push_back(path.substr(0, next));
    if (next == std::string_view::npos) break;
    path = path.substr(next + 1);
  }
  if (segments.size() != 4 || segments[0] != "velto" || segments[1] != first_id ||
      segments[2] != second_id || segments[3].size() != 32) {
    return false;
  }
  return std::all_of(segments[3].begin(), segments[3].end(), is_hex);
}

Status write_job_to_pipe(int fd, std::span<const std::uint8_t> bytes) {
  UniqueFd pipe(fd);
  // A reader that closed its end raises SIGPIPE on this thread's write. Blocked here, it
  // stays pending instead of ending the process, and the write fails with EPIPE.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old) == 0;
  bool broken = false, failed = false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(pipe.get(), bytes.data() + done, bytes.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    broken = wrote < 0 && errno == EPIPE;
    failed = true;
    break;
  }
  pipe.reset();
  if (masked) {
    if (broken) {
      // Take the pending signal, so that unblocking does not deliver it after all.
      const timespec zero{0, 0};
      sigset_t pending;
      while (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        if (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno != EINTR) break;
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (failed) return fail(kSubmitFailed);
  return {};
}

std::optional<std::string> lp_request_id(std::string_view output) {
  constexpr std::string_view kLead = "request id is ";
  const std::size_t at = output.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kLead.size());
  const std::string_view id = rest.substr(0, rest.find_first_of(" \t\r\n"));
  const std::size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == id.size() || dash > kMaxQueueNameBytes ||
      id.size() - dash - 1 > 10) {
    return std::nullopt;
  }
  for (std::size_t i = dash + 1; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return std::nullopt;
  }
  for (char c : id.substr(0, dash)) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '/' || c == '#') return std::nullopt;
  }
  if (!is_valid_utf8(id)) return std::nullopt;
  return std::string(id);
}

Status wait_for_submission(int pid, int stdin_fd, std::vector<std::uint8_t> document,
                           const StillWanted& still_wanted, std::chrono::steady_clock::time_point started,
                           const ToolLimits& limits, int output_fd) {
  UniqueFd output(output_fd);
  Child child(static_cast<pid_t>(pid));
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(document));
  auto writer = spawn_joinable("velto-print-writer", [stdin_fd, bytes]() -> Status {
    return write_job_to_pipe(stdin_fd, *bytes);
  });
  if (!writer) {
    ::close(stdin_fd);
    return fail(kSubmitFailed);  // the child is killed and reaped on return
  }
  Status result;
  for (;;) {
    if (!still_wanted || !still_wanted()) {
      child.kill_and_reap();
      result = fail(kPrintCancelled);
      break;
    }
    if (Clock::now() - started > limits.time_limit) {
      child.kill_and_reap();
      result = fail(kQueueTimeout);
      break;
    }
    auto exited = child.try_wait();
    if (!exited) {
      child.kill_and_reap();
      result = fail(kSubmitFailed);
      break;
    }
    if (*exited) {
      const int status = **exited;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result = fail(kSubmitFailed);
      break;
    }
    sleep_period(limits.poll_period);
  }
  // The tool is gone and reaped: the pipe has no reader left, so the writer ends.
  Status wrote = writer->join();
  if (!wrote && result) result = fail(kSubmitFailed);
  // A `lp` killed after CUPS took the whole document (it exited, or was about to, with
  // the job's id on its output) leaves a job that prints: it is cancelled by that id
  // before the submission is answered as cancelled or timed out. A `lp` killed while
  // it still streamed printed no id; its job never gets its document and never prints.
  const bool killed = !result && (result.error() == kPrintCancelled || result.error() == kQueueTimeout);
  if (killed && output.valid()) {
    Stream out(output.release());
    out.drain();  // the tool is reaped: everything it wrote is there, then the end
    if (auto id = lp_request_id(out.data)) {
      auto cancelled = run_cups_tool({"cancel", {*id}}, false, limits);
      if (!cancelled) return cancelled.failure();
    }
  }
  return result;
}

Status submit_document(const std::string& queue, std::vector<std::uint8_t> document,
                       const StillWanted& still_wanted, const ToolLimits& limits) {

  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(kCupsUnavailable);
  UniqueFd in_r(in_pipe[0]);
  UniqueFd in_w(in_pipe[1]);
  // lp's output carries the job's id once CUPS has the job ("request id is ..."); it is
  // read only when lp had to be killed.
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(kCupsUnavailable);
  UniqueFd out_r(out_pipe[0]);
  UniqueFd out_w(out_pipe[1]);
  if (::fcntl(out_r.get(), F_SETFL, O_NONBLOCK) != 0) return fail(kCupsUnavailable);

  ChildStart start;
  start.program = "lp";
  start.search_path = true;
  start.args = {"-d", queue, "-t", "Velto", "-o", "fit-to-page"};
  start.in = in_r.get();
  start.out = out_w.get();
  start.new_process_group = true;
  start.environment = tool_environment();
  const pid_t pid = start_child(start);
  in_r.reset();
  out_w.reset();
  if (pid < 0) return fail(kCupsUnavailable);
  const auto started = Clock::now();
  const int fd = in_w.release();  // handed to the writer
  return wait_for_submission(pid, fd, std::move(document), still_wanted, started, limits, out_r.release());
}

}  // namespace velto::platform::printing
