/*
 * Checks the wallpaper commands and keeps the sessions' leases in one locked map. Setting and
 * restoring read their arguments and check the calling window in a coroutine, then do the locked
 * work in a blocking job whose Status becomes the reply. A new lease is entered, tried through
 * apply_wallpaper_leases and withdrawn again under the same lock, so no other command sees it. No
 * path of set_lease returns success, so set_host_wallpaper answers with an error code even when
 * its arguments are valid.
 */
#include "wallpaper.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "host_input/state.h"
#include "velto/common/runtime.h"

namespace velto::wallpaper {
namespace {

using shell::Invocation;
using Json = nlohmann::json;

// Checked twice: on the requested length when the command arrives, and on the time left once the
// lock is held.
constexpr std::uint64_t kMaxLeaseMs = 10000;

// Zero and negative durations give 0, so the unsigned cast never meets a negative count. Fractions
// are cut off: 1.9 ms gives 1 and 0.9 ms gives 0.
std::uint64_t whole_ms(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// All three must hold: host input is not shut down, this lease is not stopped, and some of its
// time remains. The flags can change from other threads, so the answer only holds for the moment
// of the call.
bool capture_lease_live(const host_input::HostInputState& input, host_input::CaptureLease& lease) {
  return !input.shut_down->load() && !lease.stopped->load() &&
         host_input::lease_remaining(*lease.lease) > host_input::Duration::zero();
}

// Removes the session's lease and applies what is left; the outcome is dropped.
void withdraw(WallpaperData& data, const std::string& session_id) {
  data.leases.erase(session_id);
  (void)apply_wallpaper_leases(data);
}

// The blocking part of set_host_wallpaper.
Status set_lease(WallpaperState& state, host_input::HostInputState& input, const std::string& session_id,
                 bool visible, Clock::time_point deadline) {
  auto capture = host_input::capture_lease_liveness(input, session_id);
  if (!capture) return capture.failure();
  auto data = state.data.lock_or("wallpaper_state_unavailable");
  if (!data) return data.failure();
  // Asked after the lock is held, because the capture lease may have been stopped or run out while
  // this thread waited for it.
  if (!capture_lease_live(input, *capture)) return fail("input_session_expired");
  // The deadline was fixed when the command arrived, so queueing and waiting for the lock use up
  // the lease. With leaseMs 50 and a wait of 60 ms, whole_ms gives 0 and the lease is refused
  // before it enters the map.
  const std::uint64_t left = whole_ms(deadline - Clock::now());
  if (left < 1 || left > kMaxLeaseMs) return fail("wallpaper_lease_invalid");
  (**data).leases.insert_or_assign(session_id, WallpaperLease{visible, deadline});
  // The outcome is kept before withdraw runs, since withdraw applies the remaining leases again
  // and drops that second result. Withdrawing on both outcomes keeps a refused lease from staying
  // in the map.
  auto applied = apply_wallpaper_leases(**data);
  withdraw(**data, session_id);
  if (!applied) return applied.failure();
  // "restored": the new lease lapsed before it could be applied.
  return fail("wallpaper_state_unavailable");
}

// Asks nothing about the capture lease, so a session that has already ended can still be restored.
// Erasing an id that holds no lease counts as success.
Status remove_lease(WallpaperState& state, const std::string& session_id) {
  auto data = state.data.lock_or("wallpaper_state_unavailable");
  if (!data) return data.failure();
  (**data).leases.erase(session_id);
  return {};
}

// A blocking task that ended without a result answers "wallpaper_guard_unavailable".
Status guarded(Status outcome) {
  if (!outcome && outcome.error() == kJoinFailed) return fail("wallpaper_guard_unavailable");
  return outcome;
}

// The order of the checks decides which error the caller sees: a leaseMs of 0 from another window
// is answered with the main-window error, not with "wallpaper_lease_invalid".
boost::asio::awaitable<void> set_host_wallpaper(Runtime& runtime, Invocation inv) {
  auto args = commands::args_of(inv);
  auto id = args.text("sessionId");
  if (!id) co_return (void)inv.reject(Json(id.error()));
  auto visible = args.boolean("visible");
  if (!visible) co_return (void)inv.reject(Json(visible.error()));
  auto lease = args.unsigned_int<std::uint64_t>("leaseMs");
  if (!lease) co_return (void)inv.reject(Json(lease.error()));
  auto main = commands::require_main(inv, "wallpaper_main_window_required");
  if (!main) co_return (void)inv.reject(Json(main.error()));
  // Taken before the state lookups and the blocking job, so that their delay counts against the
  // lease instead of extending it.
  const Clock::time_point t0 = Clock::now();
  if (*lease < 1 || *lease > kMaxLeaseMs) co_return (void)inv.reject(Json("wallpaper_lease_invalid"));
  const Clock::time_point deadline = t0 + std::chrono::milliseconds(*lease);
  auto state = inv.state<WallpaperState>("state");
  if (!state) co_return (void)inv.reject(Json(state.error()));
  auto input = inv.state<host_input::HostInputState>("hostInput");
  if (!input) co_return (void)inv.reject(Json(input.error()));
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto job = runtime.run_blocking([state = *state, input = *input, id = *id, visible = *visible, deadline] {
    return set_lease(*state, *input, id, visible, deadline);
  });
  auto outcome = co_await std::move(job);
  commands::answer(inv, guarded(std::move(outcome)));
}

boost::asio::awaitable<void> restore_host_wallpaper(Runtime& runtime, Invocation inv) {
  auto id = commands::args_of(inv).text("sessionId");
  if (!id) co_return (void)inv.reject(Json(id.error()));
  auto main = commands::require_main(inv, "wallpaper_main_window_required");
  if (!main) co_return (void)inv.reject(Json(main.error()));
  auto state = inv.state<WallpaperState>("state");
  if (!state) co_return (void)inv.reject(Json(state.error()));
  auto job = runtime.run_blocking([state = *state, id = *id] { return remove_lease(*state, id); });
  auto outcome = co_await std::move(job);
  commands::answer(inv, guarded(std::move(outcome)));
}

// Reads its arguments and checks the window as the other commands do, then rejects even a valid
// call. It touches no state, which is why it needs no runtime.
boost::asio::awaitable<void> set_service_host_wallpaper(Invocation inv) {
  auto args = commands::args_of(inv);
  auto id = args.text("sessionId");
  if (!id) co_return (void)inv.reject(Json(id.error()));
  auto revision = args.unsigned_int<std::uint64_t>("revision");
  if (!revision) co_return (void)inv.reject(Json(revision.error()));
  auto visible = args.boolean("visible");
  if (!visible) co_return (void)inv.reject(Json(visible.error()));
  auto main = commands::require_main(inv, "wallpaper_main_window_required");
  if (!main) co_return (void)inv.reject(Json(main.error()));
  inv.reject(Json("wallpaper_windows_required"));
}

}  // namespace

Result<std::string> apply_wallpaper_leases(WallpaperData& data) {
  const Clock::time_point now = Clock::now();
  // A lease whose deadline equals the current time is already over. On failure the live leases
  // stay in the map, so a caller that added one has to take it out itself.
  std::erase_if(data.leases, [now](const auto& entry) { return entry.second.deadline <= now; });
  if (data.leases.empty()) {
    (void)restore_wallpaper(data);
    return std::string("restored");
  }
  return fail("wallpaper_windows_required");
}

Status restore_wallpaper(WallpaperData& data) {
  data.leases.clear();
  return {};
}

void shutdown_wallpaper(WallpaperState& state) {
  auto data = state.data.lock();
  if (!data) return;
  (void)restore_wallpaper(**data);
}

void register_wallpaper_commands(commands::Router& router) {
  // The handlers below capture this reference, so the runtime has to live for as long as they can
  // be called.
  Runtime& runtime = router.runtime();
  router.add_async("set_host_wallpaper",
                   [&runtime](Invocation inv) { return set_host_wallpaper(runtime, std::move(inv)); });
  router.add_async("restore_host_wallpaper",
                   [&runtime](Invocation inv) { return restore_host_wallpaper(runtime, std::move(inv)); });
  router.add_async("set_service_host_wallpaper", set_service_host_wallpaper);
}

}  // namespace velto::wallpaper
