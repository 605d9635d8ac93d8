#pragma once
// The LAN event log "lan.jsonl": one line per failure or end of a LAN connection,
// saying when, on which side, at which stage and with which public LAN code. Only
// texts from fixed lists are written, so the log never carries free text.

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::session_log {

// {"at":..,"code":..,"role":..,"stage":..,"version":..} without the line feed.
std::string lan_event_log_line(bool is_controller, std::string_view stage, std::string_view code,
                               std::uint64_t at_ms);

// Appends one line when the stage is one of "handshake", "authentication", "send",
// "receive", "ended" and the error's public code is one the log keeps ("self_connection"
// is not). Takes the log lock, waiting for it. Silent on every failure: an unknown
// stage or code, a poisoned lock, a folder or file that cannot be written.
void append_lan_event(bool is_controller, std::string_view stage, std::string_view error) noexcept;

}  // namespace velto::session_log
