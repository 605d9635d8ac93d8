// unity: own
#include "velto/screen-capture/wayland_capturer.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "velto/platform/desktop_lock.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_request.h"
#include "velto/screen-capture/capture_worker.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace velto::screen_capture {
namespace {

constexpr const char* kUnavailable = "linux_pipewire_unavailable";
constexpr int kFirstHighFd = 64;

std::mutex program_mutex;
std::string program_for_testing;

std::string worker_program_override() {
  std::lock_guard lock(program_mutex);
  return program_for_testing;
}

Failure<std::string> errno_failure() { return fail(std::string(std::strerror(errno))); }
Failure<std::string> protocol_failure() { return fail("capture_worker_protocol"); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

Status send_all(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno_failure() : protocol_failure();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status recv_exact(int fd, uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure();
    if (n == 0) return protocol_failure();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// What the child reports through its error pipe when a step before exec fails.
[[noreturn]] void child_fail(int pipe_fd) {
  int e = errno;
  (void)!::write(pipe_fd, &e, sizeof e);
  ::_exit(127);
}

struct Spawned {
  pid_t pid;
  int pidfd;
};

// Starts the worker program with the socket end on 0 and 1, the null device on 2 and the
// PipeWire remote (`pipewire_high`, at 64 or above) on 3. Between fork and exec only
// async-signal-safe calls run.
Result<Spawned> spawn_worker(int worker_end, int pipewire_high) {
  const std::string override_path = worker_program_override();
  std::string argv0 = override_path;
  if (argv0.empty()) {
    std::error_code ec;
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return errno_failure();
    argv0.assign(buf, static_cast<std::size_t>(n));
  }
  // A new image of the running executable, even when an update replaced the file its
  // path names.
  const std::string exec_path = override_path.empty() ? std::string("/proc/self/exe") : override_path;
  char flag[] = "--wayland-capture-worker";
  char* argv[] = {argv0.data(), flag, nullptr};

  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return errno_failure();
  // Everything the child moves must lie above 2 so that setting 0, 1 and 2 clobbers
  // nothing it still needs.
  int end = worker_end;
  if (end < 3) end = ::fcntl(worker_end, F_DUPFD_CLOEXEC, 3);
  if (null < 3) {
    int high = ::fcntl(null, F_DUPFD_CLOEXEC, 3);
    ::close(null);
    null = high;
  }
  int report[2];
  if (end < 0 || null < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    auto failure = errno_failure();
    if (end != worker_end && end >= 0) ::close(end);
    if (null >= 0) ::close(null);
    return failure;
  }
  if (report[1] < 4) {
    // Kept out of the range the child closes below 64 only by luck otherwise.
    int high = ::fcntl(report[1], F_DUPFD_CLOEXEC, 4);
    ::close(report[1]);
    report[1] = high;
  }

  const pid_t host = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (::dup2(end, 0) < 0 || ::dup2(end, 1) < 0 || ::dup2(null, 2) < 0) child_fail(report[1]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(report[1]);
    if (::getppid() != host) {
      errno = ESRCH;
      child_fail(report[1]);
    }
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) child_fail(report[1]);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) child_fail(report[1]);
    if (::dup2(pipewire_high, 3) < 0) child_fail(report[1]);
    ::close(pipewire_high);
    // Nothing else of the host reaches the worker; the report pipe closes on exec.
    const unsigned keep = static_cast<unsigned>(report[1]);
    if (keep > 4) ::close_range(4, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ::execve(exec_path.c_str(), argv, environ);
    child_fail(report[1]);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  if (end != worker_end) ::close(end);
  ::close(null);
  if (pid < 0) {
    ::close(report[0]);
    errno = fork_errno;
    return errno_failure();
  }
  // The child is not reaped yet, so its pid still names it.
  const int pidfd = pidfd_open(pid);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0 || pidfd < 0) {
    if (pidfd >= 0) {
      (void)pidfd_kill(pidfd);
      siginfo_t info{};
      (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
      ::close(pidfd);
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return fail(std::string(std::strerror(n > 0 ? child_errno : ESRCH)));
  }
  return Spawned{pid, pidfd};
}

// Step 11: the node id out, the ready byte in.
Status handshake(int parent_end, uint32_t node) {
  const uint8_t id[4] = {static_cast<uint8_t>(node), static_cast<uint8_t>(node >> 8),
                         static_cast<uint8_t>(node >> 16), static_cast<uint8_t>(node >> 24)};
  VELTO_TRY(send_all(parent_end, id, sizeof id));
  uint8_t ready = 0;
  VELTO_TRY(recv_exact(parent_end, &ready, 1));
  if (ready != kWorkerReady) return protocol_failure();
  return {};
}

// The PipeWire remote of the session; owned by the caller.
Result<int> open_pipewire_remote(const platform::PortalSession& session) {
  auto reply = platform::portal_call_with_fds(session.connection(), platform::kScreenCastInterface,
                                              "OpenPipeWireRemote",
                                              platform::session_call_args(session.handle(), {}));
  if (!reply) return fail(kUnavailable);
  GVariant* tuple = reply->reply.get();
  if (!tuple || !g_variant_is_container(tuple) || g_variant_n_children(tuple) < 1) return fail(kUnavailable);
  platform::VariantRef child = platform::VariantRef::adopt(g_variant_get_child_value(tuple, 0));
  if (!g_variant_is_of_type(child.get(), G_VARIANT_TYPE_HANDLE) || !reply->fds) return fail(kUnavailable);
  GError* error = nullptr;
  int fd = g_unix_fd_list_get(reply->fds, g_variant_get_handle(child.get()), &error);
  if (fd < 0) {
    if (error) g_error_free(error);
    return fail(kUnavailable);
  }
  return fd;
}

}  // namespace

void set_capture_worker_program_for_testing(std::string path) {
  std::lock_guard lock(program_mutex);
  program_for_testing = std::move(path);
}

CaptureWorker::~CaptureWorker() {
  stop();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (socket_ >= 0) ::close(socket_);
}

Result<bool> CaptureWorker::ended() {
  if (reaped_) return true;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0)
    return errno_failure();
  if (info.si_pid == 0) return false;
  reaped_ = true;
  return true;
}

void CaptureWorker::stop() {
  if (stopped_) return;
  stopped_ = true;
  const uint8_t stop_byte = kWorkerStop;
  (void)::send(socket_, &stop_byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)::shutdown(socket_, SHUT_RDWR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (;;) {
    auto gone = ended();
    if (gone && *gone) return;
    if (!gone || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped_) return;
  // Through the pidfd: the process it names is our worker even if its number has been
  // handed on.
  (void)pidfd_kill(pidfd_);
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  reaped_ = true;
}

Result<std::optional<WorkerFrame>> read_worker_reply(const ReadExact& read, std::vector<uint8_t> reuse) {
  uint8_t kind = 0;
  VELTO_TRY(read(&kind, 1));
  if (kind == kWorkerNoFrame) return std::optional<WorkerFrame>();
  if (kind != kWorkerFrame) return protocol_failure();
  uint8_t head[kWorkerHeaderSize];
  VELTO_TRY(read(head, sizeof head));
  WorkerFrame frame;
  frame.width = le32(head);
  frame.height = le32(head + 4);
  frame.timestamp_ms = le32(head + 8) | static_cast<uint64_t>(le32(head + 12)) << 32;
  const uint32_t length = le32(head + 16);
  const uint64_t pixels = static_cast<uint64_t>(frame.width) * frame.height;
  if (frame.width < 1 || frame.width > kWorkerMaxSide || frame.height < 1 || frame.height > kWorkerMaxSide ||
      pixels > kWorkerMaxPixels || static_cast<uint64_t>(length) != pixels * 4)
    return protocol_failure();
  frame.pixels = std::move(reuse);
  frame.pixels.resize(length);
  VELTO_TRY(read(frame.pixels.data(), frame.pixels.size()));
  return std::optional<WorkerFrame>(std::move(frame));
}

WaylandCapturer::WaylandCapturer(bool skip_pacing)
    : last_capture_(std::chrono::steady_clock::now() - std::chrono::seconds(1)), skip_pacing_(skip_pacing) {}

WaylandCapturer::~WaylandCapturer() { (void)stop(); }

CaptureResult<std::vector<CaptureDisplayInfo>> WaylandCapturer::displays() {
  auto list = platform::list_displays();
  if (!list) return capture_failure(kUnavailable);
  std::vector<CaptureDisplayInfo> out;
  for (const auto& d : *list) out.push_back({d.id, d.name, d.width, d.height, d.is_primary});
  return out;
}

std::optional<pid_t> WaylandCapturer::worker_pid() const {
  if (!worker_) return std::nullopt;
  return worker_->pid();
}

void WaylandCapturer::stop_worker() { worker_.reset(); }

void WaylandCapturer::mark_session_lost() {
  if (session_ && session_->alive->exchange(false)) session_->invalidated.store(true);
}

CaptureResult<void> WaylandCapturer::start(const std::string& display_id) {
  (void)stop();
  auto ensured = platform::ensure_portal_session("");
  if (!ensured || !ensured->session) return capture_failure(kUnavailable);
  platform::PortalSessionRef session = std::move(ensured->session);
  auto stream = platform::portal_display(*session, display_id);
  if (!stream || !session->live()) return capture_failure(kUnavailable);
  auto remote = open_pipewire_remote(*session);
  if (!remote) return capture_failure(kUnavailable);
  int pipewire = *remote;
  session_ = std::move(session);
  stream_ = std::move(*stream);

  int pair[2] = {-1, -1};
  int pipewire_high = -1;
  std::optional<Spawned> spawned;
  auto fail_start = [&]() -> CaptureResult<void> {
    if (spawned) {
      CaptureWorker doomed(spawned->pid, spawned->pidfd, pair[0]);
      pair[0] = -1;
      doomed.stop();
    }
    close_fd(pair[0]);
    close_fd(pair[1]);
    close_fd(pipewire);
    close_fd(pipewire_high);
    mark_session_lost();
    worker_.reset();
    return capture_failure(kUnavailable);
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_start();
  set_timeout(pair[0], SO_RCVTIMEO, std::chrono::seconds(5));
  set_timeout(pair[0], SO_SNDTIMEO, std::chrono::milliseconds(100));
  pipewire_high = ::fcntl(pipewire, F_DUPFD_CLOEXEC, kFirstHighFd);
  if (pipewire_high < 0) return fail_start();
  auto child = spawn_worker(pair[1], pipewire_high);
  close_fd(pipewire);
  close_fd(pipewire_high);
  if (!child) return fail_start();
  spawned = *child;
  if (!handshake(pair[0], stream_->node_id)) return fail_start();
  close_fd(pair[1]);
  set_timeout(pair[0], SO_RCVTIMEO, std::chrono::seconds(2));
  worker_ = std::make_unique<CaptureWorker>(spawned->pid, spawned->pidfd, pair[0]);
  return {};
}

CaptureResult<void> WaylandCapturer::stop() {
  stop_worker();
  stream_.reset();
  session_.reset();
  return {};
}

void WaylandCapturer::set_fps(uint32_t fps) { fps_ = clamp_fps(fps); }

CaptureResult<std::optional<CapturedFrame>> WaylandCapturer::capture_frame() {
  if (!session_) return std::optional<CapturedFrame>();
  if (!session_->live()) {
    stop_worker();
    return capture_failure(kUnavailable);
  }
  auto lock = platform::desktop_lock_state();
  if (!lock || *lock != platform::LockState::unlocked) return capture_failure(kUnavailable);

  const auto interval = std::chrono::milliseconds(1000 / fps_);
  const auto now = std::chrono::steady_clock::now();
  if (!skip_pacing_ && now - last_capture_ < interval) std::this_thread::sleep_for(interval - (now - last_capture_));
  last_capture_ = std::chrono::steady_clock::now();

  if (!stream_ || !worker_) return velto::Failure<CaptureError>{CaptureError::not_started()};

  // The exchange: a worker that has ended gets no request byte.
  auto exchange = [&]() -> Result<std::optional<WorkerFrame>> {
    VELTO_TRY_ASSIGN(bool gone, worker_->ended());
    if (gone) return protocol_failure();
    const uint8_t request = kWorkerRequest;
    VELTO_TRY(send_all(worker_->socket(), &request, 1));
    const int fd = worker_->socket();
    return read_worker_reply([fd](uint8_t* data, std::size_t size) { return recv_exact(fd, data, size); },
                             std::move(spare_));
  };
  auto answer = exchange();
  if (!answer) {
    mark_session_lost();
    stop_worker();
    return capture_failure(kUnavailable);
  }
  if (!*answer) return std::optional<CapturedFrame>();
  WorkerFrame& f = **answer;
  CapturedFrame frame;
  frame.display_id = stream_->display.id;
  frame.data = std::move(f.pixels);
  frame.timestamp_ms = f.timestamp_ms;
  frame.width = f.width;
  frame.height = f.height;
  return std::optional<CapturedFrame>(std::move(frame));
}

}  // namespace velto::screen_capture
