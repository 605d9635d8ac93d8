#include "audio.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "host_input/state.h"
#include "local_lan/host_session.h"
#include "velto/common/uuid.h"

namespace velto::audio {
namespace {

using shell::Invocation;
using Json = nlohmann::json;

constexpr std::uint64_t kMaxLeaseMs = 10000;

bool lease_in_range(std::uint64_t ms) { return ms >= 1 && ms <= kMaxLeaseMs; }

// The outcome of the start and next commands after their argument and window checks.
// `check_id`: start checks the id's UUID form, next does not.
Status start_or_next(Invocation& inv, const std::string& session_id, std::uint64_t lease_ms, bool check_id,
                     const char* answer_when_authorised) {
  auto audio = inv.state<AudioCaptureState>("state");
  if (!audio) return audio.failure();
  auto input = inv.state<host_input::HostInputState>("hostInput");
  if (!input) return input.failure();
  if (check_id && !Uuid::parse(session_id)) return fail("audio_session_invalid");
  if (!lease_in_range(lease_ms)) return fail("audio_lease_invalid");
  auto captures = (*audio)->captures.lock_or("audio_state_unavailable");
  if (!captures) return captures.failure();
  auto authorised = local_lan::host_session_deadline(**input, session_id);
  if (!authorised) return authorised;
  return fail(answer_when_authorised);
}

template <class Body>
void sync_command(Invocation& inv, Body&& body) {
  Status outcome = body();
  commands::answer(inv, outcome);
}

void start_system_audio(Invocation& inv) {
  sync_command(inv, [&]() -> Status {
    auto args = commands::args_of(inv);
    auto id = args.text("sessionId");
    if (!id) return id.failure();
    auto lease = args.unsigned_int<std::uint64_t>("leaseMs");
    if (!lease) return lease.failure();
    VELTO_TRY(commands::require_main(inv, "audio_main_window_required"));
    return start_or_next(inv, *id, *lease, true, "audio_windows_required");
  });
}

void next_system_audio(Invocation& inv) {
  sync_command(inv, [&]() -> Status {
    auto args = commands::args_of(inv);
    auto id = args.text("sessionId");
    if (!id) return id.failure();
    auto lease = args.unsigned_int<std::uint64_t>("leaseMs");
    if (!lease) return lease.failure();
    VELTO_TRY(commands::require_main(inv, "audio_main_window_required"));
    return start_or_next(inv, *id, *lease, false, "audio_capture_not_started");
  });
}

void stop_system_audio(Invocation& inv) {
  sync_command(inv, [&]() -> Status {
    auto id = commands::args_of(inv).text("sessionId");
    if (!id) return id.failure();
    VELTO_TRY(commands::require_main(inv, "audio_main_window_required"));
    auto audio = inv.state<AudioCaptureState>("state");
    if (!audio) return audio.failure();
    auto captures = (*audio)->captures.lock_or("audio_state_unavailable");
    if (!captures) return captures.failure();
    (**captures).erase(*id);  // nothing is ever kept; an unknown id is no error
    return {};
  });
}

boost::asio::awaitable<void> service_audio_tick(Invocation inv) {
  auto args = commands::args_of(inv);
  auto id = args.text("sessionId");
  if (!id) co_return (void)inv.reject(Json(id.error()));
  auto revision = args.optional_unsigned_int<std::uint64_t>("revision");
  if (!revision) co_return (void)inv.reject(Json(revision.error()));
  auto main = commands::require_main(inv, "audio_main_window_required");
  if (!main) co_return (void)inv.reject(Json(main.error()));
  inv.reject(Json("audio_windows_required"));
}

}  // namespace

void register_audio_commands(commands::Router& router) {
  router.add_sync("start_system_audio", start_system_audio);
  router.add_sync("next_system_audio", next_system_audio);
  router.add_sync("stop_system_audio", stop_system_audio);
  router.add_async("service_audio_tick", service_audio_tick);
}

}  // namespace velto::audio
