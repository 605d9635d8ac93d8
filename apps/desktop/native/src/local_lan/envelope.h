#pragma once
// The gate for the data that two front ends exchange over a LAN session. The native
// side never acts on a payload; it decides, for every envelope that leaves and every
// one that arrives, whether it may pass: the envelope against the connection's session
// (active, unexpired, same id, rising sequence, exact keys) and the payload by its
// "type" against a rule table (who may send it, which permission it needs, its keys
// and limits). Large contents are measured, never decoded, except a print chunk.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "local_lan/connection.h"
#include "velto/common/result.h"

namespace velto::local_lan {

enum class Direction { outgoing, incoming };

inline constexpr std::uint64_t kMaxSequence = 9007199254740991ULL;  // 2^53 - 1

// With the connection locked. true: deliver or send; false: well-formed but a missing
// permission (or audio control) keeps it back; else "lan_permission_denied",
// "lan_session_expired" or "lan_message_invalid". Changes only the direction's
// sequence counter, which a dropped envelope still consumes.
Result<bool> check_envelope(LanConnection& connection, const nlohmann::json& envelope, Direction direction,
                            Instant now);
Result<bool> check_envelope(LanConnection& connection, const nlohmann::json& envelope, Direction direction);

// Pure: whether this payload may pass when sent by the controller (or the host) under
// these permissions. Anything it cannot read answers false.
bool payload_allowed(const nlohmann::json& payload, bool sent_by_controller, const LocalPermissions& permissions);

// The sub-checks of the rule table.
bool keys_allowed(const nlohmann::json& payload, std::span<const std::string_view> keys);
bool has_uuid_key(const nlohmann::json& payload, std::string_view key);
bool is_sha256_hex(std::string_view text);
bool is_nonce(std::string_view text);
bool is_image_format(const nlohmann::json& value);
bool check_chat_text(std::string_view text);
bool check_printer_list(const nlohmann::json& printers);
bool check_input_follow(const nlohmann::json& payload, const nlohmann::json& follow_request_id);
bool check_monitor_follow(const nlohmann::json& payload, const nlohmann::json& monitor_follow);
bool parse_input_event(const nlohmann::json& event);

}  // namespace velto::local_lan
