#include "capture/screen_capture.h"

#include "velto/common/watch.h"

#include <map>
#include <thread>
#include <utility>

#include "velto/common/log.h"

namespace velto::capture {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr const char* kTarget = "velto_desktop::capture";
constexpr const char* kLookupUnavailable = "display_inventory_unavailable";
constexpr auto kRetryWait = std::chrono::seconds(1);
constexpr auto kChangedWait = std::chrono::milliseconds(100);
constexpr int kMaxHungLookups = 2;

// A frame taken out of the slot: its pixels go back to the capturer when no one else
// holds it, or else a buffer the frame command gave back does.
void recycle(SharedFrame old, CaptureShared& shared, ScreenCapturer& capturer) {
  if (old && old.use_count() == 1) {
    capturer.recycle(std::move(old->data));
  } else if (auto spare = shared.take_spare()) {
    capturer.recycle(std::move(*spare));
  }
}

void empty_slot(CaptureShared& shared, ScreenCapturer& capturer) {
  SharedFrame old;
  if (auto frame = shared.latest_frame.lock()) old = std::exchange(**frame, nullptr);
  if (old) recycle(std::move(old), shared, capturer);
}

// Marks the thread finished when the body leaves, also by an exception, after the
// capturer (declared later) has been destroyed.
struct FinishMark {
  std::shared_ptr<CaptureShared> shared;
  ~FinishMark() { shared->mark_finished(); }
};

// Threads whose record was ended while they still ran, with their handles.
struct Lingering {
  std::string session_id;
  std::shared_ptr<CaptureShared> shared;
  JoinHandle<void> thread;
};
std::mutex lingering_mutex;
std::vector<Lingering>& lingering() {
  static auto* list = new std::vector<Lingering>();
  return *list;
}

void linger(std::string session_id, std::shared_ptr<CaptureShared> shared, JoinHandle<void> thread) {
  std::lock_guard lock(lingering_mutex);
  lingering().push_back(Lingering{std::move(session_id), std::move(shared), std::move(thread)});
}

}  // namespace

void CaptureShared::give_back(SharedFrame frame) {
  if (!frame || frame.use_count() != 1) return;
  std::lock_guard lock(spares_mutex_);
  if (spares_.size() < 2) spares_.push_back(std::move(frame->data));
}

std::optional<std::vector<uint8_t>> CaptureShared::take_spare() {
  std::lock_guard lock(spares_mutex_);
  if (spares_.empty()) return std::nullopt;
  auto spare = std::move(spares_.back());
  spares_.pop_back();
  return spare;
}

void CaptureShared::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool CaptureShared::wait_unless_stopped(Duration d) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, d, [this] { return stop_.load(std::memory_order_acquire); });
}

void CaptureShared::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool CaptureShared::wait_finished(SteadyClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return finished_.load(std::memory_order_acquire); });
}

CaptureThreadEnv default_capture_thread_env() {
  CaptureThreadEnv env;
  // A capture thread asks before every frame: on X11 it asks on a connection of its
  // own (one per thread, closed when the thread ends), opened again once the server has
  // dropped it, rather than on a new one each time.
  env.find_display = [](const std::string& id) -> Result<DisplayInfo> {
    thread_local std::optional<platform::X11Connection> held;
    if (platform::is_wayland_session()) {
      held.reset();
      return platform::find_display(id);
    }
    if (held && held->broken()) held.reset();
    if (!held) {
      auto opened = platform::open_x11_connection();
      if (!opened) return platform::find_display(id);
      held.emplace(std::move(opened).value());
    }
    auto found = platform::find_display(*held, id);
    if (!found && held->broken()) {
      held.reset();
      return platform::find_display(id);
    }
    return found;
  };
  env.is_wayland = [] { return platform::is_wayland_session(); };
  env.warn = [](const char* message, const std::string& error) {
    log::warn(kTarget, message, {{"error", error}});
  };
  env.wait = [](CaptureShared& shared, Duration d) { shared.wait_unless_stopped(d); };
  return env;
}

void run_capture_thread(ScreenCapturer& capturer, const std::string& start_display_id,
                        const std::optional<DisplayInfo>& display, CaptureShared& shared,
                        const CaptureThreadEnv& env) {
  bool started = false;
  auto changed = [&] {
    shared.display_changed.store(true, std::memory_order_release);
    empty_slot(shared, capturer);
    (void)capturer.stop();
    env.wait(shared, kChangedWait);
  };
  while (!shared.stop_requested()) {
    if (shared.display_changed.load(std::memory_order_acquire)) {
      changed();
      continue;
    }
    if (display) {
      auto found = env.find_display(display->id);
      if (!found || !platform::same_display(*found, *display)) {
        changed();
        continue;
      }
    }
    if (!started) {
      auto begun = capturer.start(start_display_id);
      if (!begun) {
        env.warn("screen capture waiting for desktop", begun.error().text());
        env.wait(shared, kRetryWait);
        continue;
      }
    }
    auto frame = capturer.capture_frame();
    if (frame && frame->has_value()) {
      auto fresh = std::make_shared<CapturedFrame>(std::move(**frame));
      SharedFrame old;
      if (auto slot = shared.latest_frame.lock()) old = std::exchange(**slot, std::move(fresh));
      if (old) recycle(std::move(old), shared, capturer);
      started = true;
      continue;
    }
    if (frame) {
      if (env.is_wayland()) {
        started = true;
        continue;
      }
      (void)capturer.stop();
      empty_slot(shared, capturer);
    } else {
      env.warn("screen capture paused; retrying", frame.error().text());
      empty_slot(shared, capturer);
      (void)capturer.stop();
    }
    env.wait(shared, kRetryWait);
    started = false;
  }
  (void)capturer.stop();
}

Result<std::unique_ptr<ScreenCapture>> spawn_capture_thread(std::unique_ptr<ScreenCapturer> capturer,
                                                            uint32_t max_width, uint8_t quality, uint32_t fps,
                                                            bool show_cursor, std::string start_display_id,
                                                            std::optional<DisplayInfo> display,
                                                            std::string stream_generation, CaptureThreadEnv env) {
  capturer->set_fps(fps);
  capturer->set_show_cursor(show_cursor);
  auto shared = std::make_shared<CaptureShared>();
  auto thread = spawn_joinable(
      "velto-capture",
      [shared, capturer = std::move(capturer), start_display_id, display, env = std::move(env)]() mutable {
        FinishMark mark{shared};
        std::unique_ptr<ScreenCapturer> owned = std::move(capturer);
        run_capture_thread(*owned, start_display_id, display, *shared, env);
      });
  if (!thread) return std::move(thread).failure();
  auto record = std::make_unique<ScreenCapture>();
  record->stream_generation = std::move(stream_generation);
  record->display = std::move(display);
  record->shared = std::move(shared);
  record->thread.emplace(std::move(thread).value());
  record->max_width = max_width;
  record->quality = quality;
  return record;
}

void drop_screen_captures(std::vector<std::unique_ptr<ScreenCapture>> captures, Duration join_limit) {
  for (auto& c : captures) {
    if (c && c->shared) c->shared->request_stop();
  }
  const auto deadline = SteadyClock::now() + join_limit;
  for (auto& c : captures) {
    if (!c || !c->thread) continue;
    JoinHandle<void> thread = std::move(*c->thread);
    c->thread.reset();
    if (c->shared->wait_finished(deadline)) {
      (void)thread.join();  // a thread that ended by an exception is ignored
    } else {
      log::warn(kTarget, "screen capture thread still busy; leaving it to finish");
      // The handle is kept: no new capture of the session starts before it has ended.
      linger(c->session_id, c->shared, std::move(thread));
    }
  }
}

bool capture_thread_lingers(const std::string& session_id) {
  std::lock_guard lock(lingering_mutex);
  auto& list = lingering();
  bool running = false;
  for (auto it = list.begin(); it != list.end();) {
    if (it->shared->finished()) {
      (void)it->thread.join();  // it has left its body: this returns at once
      it = list.erase(it);
      continue;
    }
    running = running || it->session_id == session_id;
    ++it;
  }
  return running;
}

void drop_screen_capture(std::unique_ptr<ScreenCapture> capture, Duration join_limit) {
  std::vector<std::unique_ptr<ScreenCapture>> one;
  one.push_back(std::move(capture));
  drop_screen_captures(std::move(one), join_limit);
}

namespace {
Watch<std::uint64_t>& capture_activity() {
  static Watch<std::uint64_t> activity;
  return activity;
}
}  // namespace

void notify_capture_activity() { capture_activity().set(0); }

void stop_all_screen_captures(CaptureMap& captures, Duration join_limit) {
  {
    auto map = captures.lock();
    if (!map) return;
    std::vector<std::unique_ptr<ScreenCapture>> all;
    for (auto& [id, record] : **map) all.push_back(std::move(record));
    (*map)->clear();
    drop_screen_captures(std::move(all), join_limit);
  }
  // The host services stop host input before the captures: a waiting watchdog wakes
  // and ends.
  notify_capture_activity();
}

namespace {
// Per capture session: look-ups whose waiter gave up and whose thread has not come
// back yet. The count lives as long as a hung look-up (or a waiter) holds it.
using HungCount = std::shared_ptr<std::atomic<int>>;
std::mutex hung_mutex;

HungCount hung_count_of(const std::string& session_id) {
  static auto* counts = new std::map<std::string, std::weak_ptr<std::atomic<int>>>();
  std::lock_guard lock(hung_mutex);
  for (auto it = counts->begin(); it != counts->end();) {
    it = it->second.expired() ? counts->erase(it) : std::next(it);
  }
  auto& slot = (*counts)[session_id];
  HungCount count = slot.lock();
  if (!count) {
    count = std::make_shared<std::atomic<int>>(0);
    slot = count;
  }
  return count;
}
}  // namespace

struct DisplayLookup::Job {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<DisplayInfo>> answer;
  bool abandoned = false;
  HungCount hung;
};

DisplayLookup::DisplayLookup(std::string display_id, DisplayFinder finder, const std::string& session_id)
    : job_(std::make_shared<Job>()) {
  job_->hung = hung_count_of(session_id);
  if (job_->hung->load(std::memory_order_acquire) >= kMaxHungLookups) {
    job_->answer = fail(kLookupUnavailable);
    return;
  }
  if (!finder) finder = [](const std::string& id) { return platform::find_display(id); };
  try {
    spawn_named("velto-display-lookup", [job = job_, display_id = std::move(display_id), finder = std::move(finder)] {
      Result<DisplayInfo> answer = fail(kLookupUnavailable);
      try {
        answer = finder(display_id);
      } catch (...) {
      }
      std::lock_guard lock(job->mutex);
      if (job->abandoned) job->hung->fetch_sub(1, std::memory_order_acq_rel);
      job->answer = std::move(answer);
      job->cv.notify_all();
    }).detach();
  } catch (...) {
    job_->answer = fail(kLookupUnavailable);
  }
}

Result<DisplayInfo> DisplayLookup::wait(Duration limit) {
  if (!job_) return fail(kLookupUnavailable);
  auto job = std::move(job_);
  std::unique_lock lock(job->mutex);
  if (!job->cv.wait_for(lock, limit, [&] { return job->answer.has_value(); })) {
    job->abandoned = true;
    job->hung->fetch_add(1, std::memory_order_acq_rel);
    return fail(kLookupUnavailable);
  }
  return std::move(*job->answer);
}

void run_capture_lease_watchdog(host_input::SharedFlag shut_down, std::weak_ptr<CaptureMap> captures,
                                std::weak_ptr<host_input::CaptureLeaseMap> leases, Duration period) {
  for (;;) {
    if (shut_down->load(std::memory_order_acquire)) return;
    // Taken before the look: a capture started after it still ends the wait below.
    const std::uint64_t seen = capture_activity().version();
    auto capture_map = captures.lock();
    auto lease_map = leases.lock();
    if (!capture_map || !lease_map) return;
    std::vector<std::unique_ptr<ScreenCapture>> removed;
    bool none_left = false;
    {
      auto map = capture_map->lock();
      auto held = lease_map->lock();
      if (map && held) {
        std::vector<std::string> lapsed;
        for (const auto& [id, record] : **map) {
          auto it = (*held)->find(id);
          const bool live = it != (*held)->end() && !it->second.stopped->load(std::memory_order_acquire) &&
                            host_input::lease_remaining(*it->second.lease) > Duration::zero();
          if (!live) lapsed.push_back(id);
        }
        for (const auto& id : lapsed) {
          auto node = (*map)->extract(id);
          removed.push_back(std::move(node.mapped()));
        }
        none_left = (*map)->empty();
      }
    }
    drop_screen_captures(std::move(removed));
    capture_map.reset();
    lease_map.reset();
    if (none_left) {
      (void)capture_activity().wait_changed(seen, kWatchdogIdleLimit);
    } else {
      std::this_thread::sleep_for(period);
    }
  }
}

Status start_capture_lease_watchdog(host_input::SharedFlag shut_down, std::weak_ptr<CaptureMap> captures,
                                    std::weak_ptr<host_input::CaptureLeaseMap> leases, Duration period) {
  try {
    spawn_named("velto-capture-leases", [shut_down = std::move(shut_down), captures = std::move(captures),
                                         leases = std::move(leases), period] {
      run_capture_lease_watchdog(shut_down, captures, leases, period);
    }).detach();
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

}  // namespace velto::capture
