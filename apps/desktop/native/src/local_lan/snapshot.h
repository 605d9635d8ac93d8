#pragma once
// What the front end sees of LAN mode: the snapshot of one connection record (keys in
// byte order), the state events that carry it, the queue through which a session's
// data waits for an attached front end, and the wall clock of every LAN timestamp.
//
// Events are emitted with the record's lock held; emitting never waits for the front
// end, so no LAN lock is ever held across a wait for the main thread.

#include <cstdint>
#include <ctime>

#include <nlohmann/json.hpp>

#include "local_lan/connection.h"
#include "local_lan/lan_shell.h"
#include "velto/common/result.h"

namespace velto::local_lan {

inline constexpr std::size_t kChannelEventSlots = 16;
inline constexpr std::uint64_t kChannelEventBudget = 4194304;

// With the record locked; locks each peer record in turn. Never fails: a poisoned peer
// is left out.
nlohmann::json snapshot(const LanConnection& record, Instant now);
nlohmann::json snapshot(const LanConnection& record);

// With the record locked: bumps its revision, builds its snapshot and emits it as
// "lan-peer-state" for a record with an owner, else "lan-state".
void emit_state(const LanShell& shell, LanConnection& record);

// With the record locked: queues one data event {connectionId, sessionId, kind "data",
// wire} for the attached front end. "lan_session_expired" without a link,
// "lan_queue_full" (nothing queued) when 16 wait or the bytes would pass 4 MiB.
Status queue_channel_event(LanConnection& record, const nlohmann::json& envelope);

// Real time in Unix milliseconds, at most 2^53 - 1; 0 before 1970.
std::uint64_t epoch_millis();
std::uint64_t epoch_millis_of(const timespec& clock);

// Whether the record carries the peer marker: it belongs to a primary's peers.
bool is_peer_record(const LanConnection& record);

// The remaining lease of a session as the snapshot shows it.
std::uint64_t lease_ms(const LanConnection& record, Instant now);

}  // namespace velto::local_lan
