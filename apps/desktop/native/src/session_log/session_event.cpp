#include "session_log/session_event.h"

#include <array>
#include <chrono>

#include "session_log/json_fields.h"
#include "session_log/log_files.h"
#include "velto/common/json.h"
#include "version.h"

namespace velto::session_log {
namespace {

constexpr std::array<std::string_view, 2> kEndedReasons = {"relay_reconnect_timeout",
                                                           "relay_policy_closed"};
constexpr std::array<std::string_view, 16> kInterruptionReasons = {
    "relay_closed",          "host_offline",          "ended_by_host",
    "lease_expired",         "service_update",        "session_revoked",
    "session_replaced",      "permission_denied",     "relay_policy_closed",
    "host_login_replaced",   "ended_by_controller",   "peer_record_invalid",
    "peer_limit_exceeded",   "authentication_failed", "peer_transport_failed",
    "policy_authority_unavailable"};
constexpr std::array<std::string_view, 8> kEvents = {
    "connection_requested", "connection_started", "connection_ended", "connection_interrupted",
    "file_started",         "file_finished",      "file_failed",      "file_cancelled"};

constexpr std::uint64_t kMaxBytes = 262144000;  // 250 MiB

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& list) {
  for (auto item : list) {
    if (item == v) return true;
  }
  return false;
}

// 36 bytes of ASCII hex digits or hyphens; where the hyphens stand is not checked.
bool id_shaped(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid(const SessionEvent& e) {
  if (!one_of(e.event, kEvents)) return false;
  if (e.event == "connection_ended") {
    if (e.reason && !one_of(*e.reason, kEndedReasons)) return false;
  } else if (e.event == "connection_interrupted") {
    if (!e.reason || !one_of(*e.reason, kInterruptionReasons)) return false;
  } else if (e.reason) {
    return false;
  }
  if (!id_shaped(e.session_id)) return false;
  if (e.role != "controller" && e.role != "host") return false;
  if (e.close_code) {
    if (e.event != "connection_interrupted") return false;
    if (*e.close_code < 1000 || *e.close_code > 4999) return false;
  }
  if (e.transfer_id && !id_shaped(*e.transfer_id)) return false;
  if (e.bytes && *e.bytes > kMaxBytes) return false;
  return true;
}

template <class J>
J event_json(const SessionEvent& e) {
  J obj = J::object();
  obj["event"] = e.event;
  obj["sessionId"] = e.session_id;
  obj["role"] = e.role;
  if (e.reason) obj["reason"] = *e.reason;
  if (e.close_code) obj["closeCode"] = *e.close_code;
  if (e.transfer_id) obj["transferId"] = *e.transfer_id;
  if (e.bytes) obj["bytes"] = *e.bytes;
  if (e.verified) obj["verified"] = *e.verified;
  return obj;
}

}  // namespace

Result<SessionEvent> read_session_event(const nlohmann::json& value) {
  // The array form gives the fields in declaration order: at least the three required
  // ones, the optional ones may be cut off from the end.
  constexpr std::array<const char*, 8> kKeys = {"event",      "sessionId", "role",  "reason",
                                                "closeCode",  "transferId", "bytes", "verified"};
  if (value.is_array()) {
    if (value.size() < 3 || value.size() > kKeys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct SessionEvent with 3 to 8 elements");
    }
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[kKeys[i]] = value[i];
    return read_session_event(object);
  }
  detail::Fields f(value, "struct SessionEvent",
                   {"event", "sessionId", "role", "reason", "closeCode", "transferId", "bytes",
                    "verified"});
  SessionEvent e;
  f.req("event", e.event);
  f.req("sessionId", e.session_id);
  f.req("role", e.role);
  f.opt("reason", e.reason);
  f.opt("closeCode", e.close_code);
  f.opt("transferId", e.transfer_id);
  f.opt("bytes", e.bytes);
  f.opt("verified", e.verified);
  if (f.failed()) return fail(std::move(f.error()));
  return e;
}

Status validate_session_event(const SessionEvent& event) {
  if (valid(event)) return {};
  return fail(std::string(kInvalidLifecycleMetadata));
}

nlohmann::json session_event_json(const SessionEvent& event) {
  return event_json<nlohmann::json>(event);
}

std::string serialize_session_event(const SessionEvent& event) {
  return json::write_ordered(event_json<nlohmann::ordered_json>(event));
}

std::string session_event_log_line(const SessionEvent& event, std::uint64_t at_ms,
                                   const std::optional<std::string>& run_id) {
  nlohmann::json line = nlohmann::json::object();
  line["at"] = at_ms;
  line["record"] = session_event_json(event);
  line["runId"] = run_id ? nlohmann::json(*run_id) : nlohmann::json(nullptr);
  line["version"] = std::string(app_version());
  return json::write_sorted(line);
}

std::string log_write_error(int) { return std::string(kLogUnavailableText); }

Status append_session_event(const SessionEvent& event) {
  VELTO_TRY(validate_session_event(event));
  Status result = fail(std::string(kLogUnavailableText));
  bool ran = with_log_file_lock([&] {
    if (std::chrono::system_clock::now().time_since_epoch().count() < 0) {
      result = fail(std::string(kClockUnavailable));
      return;
    }
    std::string line = session_event_log_line(event, unix_time_ms(), run_id());
    result = append_log_line(LogKind::events, line);
  });
  if (!ran) return fail(std::string(kLogUnavailableText));
  return result;
}

}  // namespace velto::session_log
