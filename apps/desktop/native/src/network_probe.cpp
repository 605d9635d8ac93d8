// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "network_probe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands.h"
#include "updater/child_process.h"
#include "updater/system_paths.h"
#include "velto/common/runtime.h"
#include "velto/platform/fd.h"

namespace velto::commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kWatchInterval = 10ms;
constexpr auto kWatchLimit = 7s;
// "%{http_code}" is three digits; anything longer than this cannot be a status and is
// not kept.
constexpr std::size_t kOutputCap = 4096;

// One probe at a time in the whole process.
std::atomic<bool> g_probe_running{false};

ProbeAnswer answer_of(std::string_view status) { return ProbeAnswer{std::string(status), std::nullopt}; }

// Reads what the child has written so far without blocking. False once the pipe is at
// its end or broken, or once more than the cap came: the rest is not read at all, so a
// child that writes without end cannot keep the watch from its clock.
bool drain(int fd, std::string& out, bool& overflow) {
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > kOutputCap) {
        overflow = true;
        return false;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void kill_and_reap(pid_t pid, bool still_ours) {
  if (still_ours) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Clears the probe flag when the command ends by any road, a failed blocking job or a
// task torn down with the runtime included.
class ProbeFlagGuard {
 public:
  ProbeFlagGuard() = default;
  ProbeFlagGuard(const ProbeFlagGuard&) = delete;
  ProbeFlagGuard& operator=(const ProbeFlagGuard&) = delete;
  ~ProbeFlagGuard() { clear(); }
  void clear() {
    if (held_) g_probe_running.store(false);
    held_ = false;
  }

 private:
  bool held_ = true;
};

boost::asio::awaitable<void> probe_server_network(Runtime& runtime, std::shared_ptr<const ProbeRunner> runner,
                                                  shell::Invocation inv) {
  auto index = args_of(inv).unsigned_int<std::uint8_t>("serverIndex");
  if (!index) {
    inv.reject(Json(index.error()));
    co_return;
  }
  if (auto main = require_main(inv, "network_main_window_required"); !main) {
    inv.reject(Json(main.error()));
    co_return;
  }
  const auto& servers = updater::system_paths().servers;
  if (*index >= servers.size()) {
    inv.reject(Json("invalid_server"));
    co_return;
  }
  bool idle = false;
  if (!g_probe_running.compare_exchange_strong(idle, true)) {
    inv.reject(Json("network_probe_pending"));
    co_return;
  }
  ProbeFlagGuard flag;
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto job = runtime.run_blocking([runner, host = servers[*index]] { return (*runner)(host); });
  auto answer = co_await std::move(job);
  // Cleared before the answer, so a caller that probes again on the answer finds the
  // flag down.
  flag.clear();
  if (!answer) {
    inv.reject(Json("network_probe_failed"));
    co_return;
  }
  inv.resolve(probe_answer_json(*answer));
}

}  // namespace

ProbeAnswer probe_server_reachability(const std::string& host) {
  if (!is_probe_host_name(host)) return answer_of("unknown");
  updater::ChildSpec probe;
  probe.program = updater::system_paths().curl;
  probe.args = {"--disable",
                "--silent",
                "--proto", "=https",
                "--tlsv1.2",
                "--connect-timeout", "3",
                "--max-time", "5",
                "--max-filesize", "2048",
                "--output", "/dev/null",
                "--write-out", "%{http_code}",
                "https://" + host + "/health"};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return answer_of("unknown");
  platform::UniqueFd out_read(pipe_fds[0]), out_write(pipe_fds[1]);
  if (::fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0) return answer_of("unknown");
  probe.out = out_write.get();
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = updater::start_child(probe);
  if (pid < 0) return answer_of("unknown");
  out_write.reset();

  std::string output;
  bool overflow = false;
  bool open = true;
  int status = 0;
  for (;;) {
    if (open) open = drain(out_read.get(), output, overflow);
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) {
      // Not ours to kill any more when the system says it has no such child.
      kill_and_reap(pid, errno != ECHILD);
      return answer_of("timeout");
    }
    if (std::chrono::steady_clock::now() - started >= kWatchLimit) {
      kill_and_reap(pid, true);
      return answer_of("timeout");
    }
    std::this_thread::sleep_for(kWatchInterval);
  }

  if (WIFSIGNALED(status) || !WIFEXITED(status)) return answer_of("unknown");
  if (WEXITSTATUS(status) != 0) return answer_of(classify_curl_exit(WEXITSTATUS(status)));
  // A descendant that still holds the pipe cannot make the probe wait: the read end
  // does not block.
  if (open) drain(out_read.get(), output, overflow);
  if (overflow) return answer_of("unknown");
  const auto code = parse_probe_http_status(output);
  if (!code) return answer_of("unknown");
  return ProbeAnswer{*code == 200 ? "reachable" : "http", *code};
}

void register_network_probe_commands(Router& router, ProbeRunner runner) {
  Runtime& runtime = router.runtime();
  auto shared = std::make_shared<const ProbeRunner>(std::move(runner));
  router.add_async("probe_server_network", [&runtime, shared](shell::Invocation inv) {
    return probe_server_network(runtime, shared, std::move(inv));
  });
}

void register_network_probe_commands(Router& router) {
  register_network_probe_commands(router, probe_server_reachability);
}

}  // namespace velto::commands
