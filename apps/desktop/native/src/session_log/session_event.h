#pragma once
// Session events reported by the front end: the record, its strict reader, the rules
// every event must pass before it is logged, its JSON form and the event log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velto/common/result.h"

namespace velto::session_log {

struct SessionEvent {
  std::string event;
  std::string session_id;
  std::string role;
  std::optional<std::string> reason;
  std::optional<std::uint16_t> close_code;
  std::optional<std::string> transfer_id;
  std::optional<std::uint64_t> bytes;
  std::optional<bool> verified;
  bool operator==(const SessionEvent&) const = default;
};

inline constexpr std::string_view kInvalidLifecycleMetadata = "Invalid lifecycle metadata";
inline constexpr std::string_view kLogUnavailableText = "Log unavailable";
inline constexpr std::string_view kClockUnavailable = "Clock unavailable";

// From a parsed JSON value: unknown keys, missing required fields and values of the
// wrong type or range are errors; an optional field may be absent or null.
Result<SessionEvent> read_session_event(const nlohmann::json& value);

// Success or "Invalid lifecycle metadata" for any broken rule. Pure.
Status validate_session_event(const SessionEvent& event);

// The record's JSON form: required keys, then each present optional key, in declared
// order. As a sorted value (log lines) and as compact declared-order text.
nlohmann::json session_event_json(const SessionEvent& event);
std::string serialize_session_event(const SessionEvent& event);

// {"at":..,"record":{..},"runId":..,"version":..} with its keys in byte order.
std::string session_event_log_line(const SessionEvent& event, std::uint64_t at_ms,
                                   const std::optional<std::string>& run_id);

// What write_session_event answers when writing the open log file failed.
std::string log_write_error(int io_error);

// The whole of write_session_event after its argument decoding: validates, takes the
// log lock, appends the line to "events.jsonl". Errors: "Invalid lifecycle metadata",
// "Log unavailable", "Clock unavailable".
Status append_session_event(const SessionEvent& event);

}  // namespace velto::session_log
