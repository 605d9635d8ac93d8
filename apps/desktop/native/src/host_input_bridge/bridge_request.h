#pragma once
// The body of an "/input" request: one JSON value, a BridgeRequest tagged by "action".
// The reader is strict: a key that a request or event does not declare is refused, and
// so is a repeated key, a wrong type, a number in the wrong form and nesting deeper
// than 127 levels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "velto/common/result.h"
#include "velto/input/input_event.h"

namespace velto::host_input_bridge {

// The event of an inject request: the variants of an input event, read strictly and
// with the "type" also given as the variant's index.
struct BridgeEvent {
  input::InputEventDto event;
};

struct InjectRequest {
  BridgeEvent event;
  std::optional<std::uint64_t> diagnostic_sequence;
  std::optional<std::string> display_id;
  std::optional<std::string> stream_generation;
  std::optional<std::string> follow_request_id;
};

struct ReleaseRequest {
  std::optional<std::string> recovery_request_id;
};

struct StatusRequest {
  std::optional<std::string> recovery_request_id;
};

using BridgeRequest = std::variant<InjectRequest, ReleaseRequest, StatusRequest>;

inline constexpr std::size_t bridge_max_depth = 127;

// Reads the body, which holds one JSON value with nothing but JSON whitespace around
// it. A failure's message is for logs only; the endpoint answers "input_event_invalid".
Result<BridgeRequest> parse_bridge_request(std::string_view body);

Result<BridgeEvent> read_bridge_event(const nlohmann::json& value);

// Variant for variant; strings are moved.
input::InputEventDto to_input_event_dto(BridgeEvent event);

}  // namespace velto::host_input_bridge
