// unity: own
#include "velto/platform/desktop_lock.h"
#include "velto/platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <glib.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "velto/common/mutex.h"
#include "velto/common/thread.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_access.h"

extern char** environ;

namespace velto::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUnavailable = "input_desktop_state_unavailable";
constexpr auto kCacheLife = std::chrono::milliseconds(250);
// The tool bounds its own bus call to one second; this bounds the whole child, so a
// wedged bus or tool cannot hold every capture and injection behind the lock.
constexpr auto kToolTimeLimit = std::chrono::seconds(3);
constexpr size_t kMaxToolOutput = 4096;

// An answer is asked again on a helper thread while callers still get it, early enough
// that the new one is in before the old one expires (three times the last question's
// time and 50 ms ahead, never before it is 100 ms old): a desktop in use finds a fresh
// answer without waiting, and the tool runs four to six times a second.
constexpr auto kRefreshEarliest = std::chrono::milliseconds(100);
constexpr auto kRefreshMargin = std::chrono::milliseconds(50);

struct CacheEntry {
  std::string display_key;
  Clock::time_point obtained_at;
  LockState answer;
};

// One entry for the whole process. The question itself is asked without the lock: one
// at a time (`asking`), and callers that find no fresh answer while one is out wait for
// it instead of asking their own.
struct LockCache {
  std::optional<CacheEntry> entry;
  bool asking = false;
  std::uint64_t answered = 0;  // questions finished, successful or not
  Clock::duration last_question{};  // wall time of the last question asked

  Clock::duration refresh_age() const {
    const Clock::duration ahead = 3 * last_question + kRefreshMargin;
    const Clock::duration age = kCacheLife - std::min<Clock::duration>(ahead, kCacheLife);
    return std::max<Clock::duration>(age, kRefreshEarliest);
  }
};

struct LockShared {
  PoisonMutex<LockCache> state;
  std::condition_variable finished;
};

std::atomic<Clock::time_point (*)()> g_clock{nullptr};

Clock::time_point now() {
  auto f = g_clock.load();
  return f ? f() : Clock::now();
}

// Never destroyed: a helper thread may still be asking while the process exits.
LockShared& cache() {
  static LockShared* c = new LockShared();
  return *c;
}

std::string utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !g_utf8_validate(v, -1, nullptr)) return {};
  return v;
}

struct ToolRun {
  bool exited_zero = false;
  std::string out;
};

// Runs gdbus for org.gnome.ScreenSaver.GetActive with stdin on /dev/null and its output
// captured. A child that outlives the time limit is killed with its process group and
// counts as ended by a signal.
ToolRun run_gdbus() {
  ToolRun run;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"gdbus", "call", "--timeout", "1", "--session",
                        "--dest", "org.gnome.ScreenSaver", "--object-path", "/org/gnome/ScreenSaver",
                        "--method", "org.gnome.ScreenSaver.GetActive", nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "gdbus", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return run;

  const auto deadline = Clock::now() + kToolTimeLimit;
  bool out_open = true, err_open = true, timed_out = false;
  char buf[1024];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_open ? out_r.get() : -1, POLLIN, 0}, {err_open ? err_r.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      if (i == 0 && run.out.size() < kMaxToolOutput) {
        run.out.append(buf, std::min<size_t>(static_cast<size_t>(got), kMaxToolOutput - run.out.size()));
      }
    }
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (timed_out) {
    // Whatever the group left behind is gone too; its output does not count.
    run.out.clear();
    return run;
  }
  run.exited_zero = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

Result<LockState> screen_saver_state() {
  auto conn = open_x11_connection();
  if (!conn) return conn.failure();
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
  if (!ext || !ext->present) return fail(kUnavailable);
  xcb_generic_error_t* error = nullptr;
  xcb_screensaver_query_info_reply_t* reply =
      xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, conn->root()), &error);
  std::free(error);
  if (!reply) return fail(kUnavailable);
  const uint8_t state = reply->state;
  std::free(reply);
  // Off and Disabled (blanking switched off) mean nothing covers the desktop; only a
  // running saver, On or Cycle, counts as locked.
  if (state == XCB_SCREENSAVER_STATE_OFF || state == XCB_SCREENSAVER_STATE_DISABLED) return LockState::unlocked;
  return LockState::locked;
}

Result<LockState> ask_desktop() {
  ToolRun run = run_gdbus();
  if (run.exited_zero) {
    if (run.out == "(true,)\n") return LockState::locked;
    if (run.out == "(false,)\n") return LockState::unlocked;
    return fail(kUnavailable);
  }
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop && g_utf8_validate(desktop, -1, nullptr)) {
    std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(desktop, -1), g_free);
    if (lowered && is_gnome_desktop(lowered.get())) return fail(kUnavailable);
  }
  if (is_wayland_session()) {
    if (portal_access()->live_session()) return LockState::unlocked;
    return fail(kUnavailable);
  }
  return screen_saver_state();
}

}  // namespace

std::string_view lock_state_text(LockState state) {
  return state == LockState::locked ? "locked" : "unlocked";
}

void set_desktop_lock_clock(Clock::time_point (*now)()) { g_clock.store(now); }

bool is_gnome_desktop(std::string_view lowered_name) {
  return lowered_name.find("gnome") != std::string_view::npos;
}

namespace {

// Ends a question: the answer is stored under the key it was asked for (errors never
// are) and every waiter looks again.
void finish_question(LockCache& state, const std::string& key, const Result<LockState>& answer,
                     Clock::duration took) {
  state.asking = false;
  state.last_question = took;
  ++state.answered;
  if (answer) state.entry = CacheEntry{key, now(), *answer};
}

void refresh_in_background(LockCache& state, const std::string& key) {
  state.asking = true;
  try {
    std::thread([key] {
      set_current_thread_name("velto-lock-state");
      Result<LockState> answer = fail(kUnavailable);
      const auto started = Clock::now();
      try {
        answer = ask_desktop();
      } catch (...) {
      }
      const auto took = Clock::now() - started;
      auto guard = cache().state.lock_or(kUnavailable);
      if (guard) finish_question(guard->get(), key, answer, took);
      cache().finished.notify_all();
    }).detach();
  } catch (...) {
    state.asking = false;  // no thread: the next caller past the entry's life asks itself
  }
}

}  // namespace

Result<LockState> desktop_lock_state() {
  const std::string key = utf8_env("DISPLAY");
  auto guard = cache().state.lock_or(kUnavailable);
  if (!guard) return guard.failure();
  LockCache& state = guard->get();
  for (;;) {
    if (state.entry && state.entry->display_key == key) {
      auto age = now() - state.entry->obtained_at;  // an earlier stored time counts as no time passed
      if (age < kCacheLife) {
        if (age >= state.refresh_age() && !state.asking) refresh_in_background(state, key);
        return state.entry->answer;
      }
    }
    if (!state.asking) break;
    const std::uint64_t seen = state.answered;
    cache().finished.wait(guard->native(), [&] { return state.answered != seen; });
  }
  state.asking = true;
  guard->native().unlock();
  Result<LockState> answer = fail(kUnavailable);
  const auto started = Clock::now();
  try {
    answer = ask_desktop();
  } catch (...) {
    answer = fail(kUnavailable);
  }
  const auto took = Clock::now() - started;
  guard->native().lock();
  finish_question(state, key, answer, took);
  cache().finished.notify_all();
  return answer;
}

}  // namespace velto::platform
