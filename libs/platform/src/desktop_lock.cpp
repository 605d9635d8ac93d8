// unity: own
#include "velto/platform/desktop_lock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "velto/common/mutex.h"
#include "velto/common/thread.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_access.h"

namespace velto::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUnavailable = "input_desktop_state_unavailable";
constexpr auto kCacheLife = std::chrono::milliseconds(250);
// The bus call is bounded to one second and the whole question, connecting included,
// to three, so a wedged bus cannot hold every capture and injection behind the lock.
constexpr auto kQuestionTimeLimit = std::chrono::seconds(3);
constexpr auto kCallTimeLimit = std::chrono::milliseconds(1000);

// An answer is asked again on a helper thread while callers still get it, early enough
// that the new one is in before the old one expires (three times the last question's
// time and 50 ms ahead, never before it is 100 ms old): a desktop in use finds a fresh
// answer without waiting, and the screen saver is asked four to six times a second.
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

// What GNOME's screen saver said on the session bus.
enum class BusAnswer { locked, unlocked, other, unanswered };

// The lock question's own connection to the session bus: made on first use, again when
// DBUS_SESSION_BUS_ADDRESS changes or the bus closed it. Connecting (which, with no
// address set, may start dbus-launch as every session-bus client does) runs on a thread
// of its own, so a bus that never completes the handshake holds no question past its
// limit; a question that gives up leaves the attempt running for the next one.
struct BusLink {
  std::mutex mutex;
  std::condition_variable changed;
  std::string address;  // the variable's value the connection was made for
  GDBusConnection* bus = nullptr;
  bool connecting = false;
  std::uint64_t attempts = 0;  // attempts finished
};

// Never destroyed, as the cache: a connecting thread may outlive the process's exit.
BusLink& bus_link() {
  static BusLink* l = new BusLink();
  return *l;
}

GDBusConnection* connect_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (!address) return nullptr;
  // A connection of its own: closing does not end the process, and no other user of
  // the bus shares its queue.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  g_free(address);
  return bus;
}

// A reference to the connection for the current address, or null when none is made by
// `deadline`.
GDBusConnection* session_bus(Clock::time_point deadline) {
  BusLink& link = bus_link();
  const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string address = value ? value : "";
  std::unique_lock lock(link.mutex);
  if (link.bus && (link.address != address || g_dbus_connection_is_closed(link.bus))) {
    g_object_unref(link.bus);
    link.bus = nullptr;
  }
  if (link.bus) return G_DBUS_CONNECTION(g_object_ref(link.bus));
  const std::uint64_t seen = link.attempts;
  if (!link.connecting) {
    link.connecting = true;
    try {
      std::thread([address, &link] {
        set_current_thread_name("velto-lock-bus");
        GDBusConnection* bus = connect_session_bus();
        std::lock_guard done(link.mutex);
        if (link.bus) g_object_unref(link.bus);
        link.bus = bus;
        link.address = address;
        link.connecting = false;
        ++link.attempts;
        link.changed.notify_all();
      }).detach();
    } catch (...) {
      link.connecting = false;
      return nullptr;
    }
  }
  link.changed.wait_until(lock, deadline, [&] { return link.attempts != seen; });
  if (link.bus && link.address == address) return G_DBUS_CONNECTION(g_object_ref(link.bus));
  return nullptr;
}

// org.gnome.ScreenSaver.GetActive within the question's time limit, the call itself
// within one second.
BusAnswer ask_screen_saver() {
  const auto deadline = Clock::now() + kQuestionTimeLimit;
  GDBusConnection* bus = session_bus(deadline);
  if (!bus) return BusAnswer::unanswered;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto timeout = std::min<std::chrono::milliseconds>(left, kCallTimeLimit);
  GVariant* reply = nullptr;
  if (timeout.count() > 0) {
    GError* error = nullptr;
    reply = g_dbus_connection_call_sync(bus, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                        "org.gnome.ScreenSaver", "GetActive", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &error);
    g_clear_error(&error);
  }
  g_object_unref(bus);
  if (!reply) return BusAnswer::unanswered;
  BusAnswer answer = BusAnswer::other;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
    gboolean active = FALSE;
    g_variant_get(reply, "(b)", &active);
    answer = active ? BusAnswer::locked : BusAnswer::unlocked;
  }
  g_variant_unref(reply);
  return answer;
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
  switch (ask_screen_saver()) {
    case BusAnswer::locked:
      return LockState::locked;
    case BusAnswer::unlocked:
      return LockState::unlocked;
    case BusAnswer::other:
      return fail(kUnavailable);
    case BusAnswer::unanswered:
      break;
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
