#include "host_input_bridge/bridge_request.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "velto/common/json.h"

namespace velto::host_input_bridge {
namespace {

using json = nlohmann::json;

enum class Action { inject, release, status };
constexpr std::array<std::string_view, 3> action_names = {"inject", "release", "status"};
constexpr std::array<std::string_view, 5> inject_keys = {"event", "diagnosticSequence", "displayId",
                                                         "streamGeneration", "followRequestId"};
constexpr std::array<std::string_view, 1> release_keys = {"recoveryRequestId"};
constexpr std::array<std::string_view, 1> status_keys = {"recoveryRequestId"};

Failure<std::string> refused(std::string why) { return fail(std::move(why)); }

Result<Action> read_action(const json& v) {
  if (!v.is_string()) return refused("invalid type for `action`: expected a string");
  const auto& name = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < action_names.size(); ++i) {
    if (action_names[i] == name) return static_cast<Action>(i);
  }
  return refused("unknown variant `" + name + "`, expected one of `inject`, `release`, `status`");
}

std::span<const std::string_view> keys_of(Action a) {
  switch (a) {
    case Action::inject: return inject_keys;
    case Action::release: return release_keys;
    case Action::status: return status_keys;
  }
  return {};
}

// The fewest members the array form may give: a status asked for during an input
// recovery names it, one without leaves the member out (["status"]).
std::size_t fewest_members(Action a) { return a == Action::status ? 0 : keys_of(a).size(); }

Result<std::optional<std::string>> optional_text(const json* v, std::string_view key) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return refused("invalid type for `" + std::string(key) + "`: expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_sequence(const json* v) {
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() == 0) return std::optional<std::uint64_t>(0);
  return refused("invalid value for `diagnosticSequence`: expected an unsigned integer");
}

// The members of a variant in declaration order, each null when absent.
Result<BridgeRequest> build(Action action, std::span<const json* const> m) {
  switch (action) {
    case Action::inject: {
      if (!m[0] || m[0]->is_null()) return refused("missing field `event`");
      auto event = read_bridge_event(*m[0]);
      if (!event) return event.failure();
      auto sequence = optional_sequence(m[1]);
      if (!sequence) return sequence.failure();
      InjectRequest r{std::move(event).value(), *sequence, {}, {}, {}};
      std::optional<std::string>* texts[] = {&r.display_id, &r.stream_generation, &r.follow_request_id};
      for (std::size_t i = 0; i < 3; ++i) {
        auto t = optional_text(m[2 + i], inject_keys[2 + i]);
        if (!t) return t.failure();
        *texts[i] = std::move(t).value();
      }
      return BridgeRequest{std::move(r)};
    }
    case Action::release: {
      auto id = optional_text(m[0], release_keys[0]);
      if (!id) return id.failure();
      return BridgeRequest{ReleaseRequest{std::move(id).value()}};
    }
    case Action::status: {
      auto id = optional_text(m[0], status_keys[0]);
      if (!id) return id.failure();
      return BridgeRequest{StatusRequest{std::move(id).value()}};
    }
  }
  return refused("unknown action");
}

Result<BridgeRequest> read_request(const json& v) {
  if (v.is_object()) {
    auto action_it = v.find("action");
    if (action_it == v.end()) return refused("missing field `action`");
    auto action = read_action(*action_it);
    if (!action) return action.failure();
    auto keys = keys_of(*action);
    std::array<const json*, 5> members{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "action") continue;
      std::size_t i = 0;
      while (i < keys.size() && keys[i] != it.key()) ++i;
      if (i == keys.size()) return refused("unknown field `" + it.key() + "`");
      members[i] = &it.value();
    }
    return build(*action, std::span(members.data(), keys.size()));
  }
  if (v.is_array()) {
    if (v.empty()) return refused("missing field `action`");
    auto action = read_action(v[0]);
    if (!action) return action.failure();
    auto keys = keys_of(*action);
    const std::size_t given = v.size() - 1;
    if (given > keys.size() || given < fewest_members(*action)) {
      return refused("invalid length " + std::to_string(given) + ", expected " + std::to_string(keys.size()) +
                     " members");
    }
    std::array<const json*, 5> members{};
    for (std::size_t i = 0; i < given; ++i) members[i] = &v[i + 1];
    return build(*action, std::span(members.data(), keys.size()));
  }
  return refused("invalid type: expected a request object or array");
}

Result<input::InputEventKind> read_event_type(const json& v) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    if (auto kind = input::input_event_kind_named(name)) return *kind;
    return refused(input::unknown_input_event_type_message(name));
  }
  std::optional<std::uint64_t> index;
  if (v.is_number_unsigned()) index = v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) index = 0;
  if (index && *index < input::input_event_type_names.size()) return static_cast<input::InputEventKind>(*index);
  return refused("invalid value for `type`: expected a variant name or an index from 0 to 6");
}

}  // namespace

Result<BridgeEvent> read_bridge_event(const json& v) {
  if (v.is_object()) {
    auto type_it = v.find("type");
    if (type_it == v.end()) return refused("missing field `type`");
    auto kind = read_event_type(*type_it);
    if (!kind) return kind.failure();
    auto keys = input::input_event_field_keys(*kind);
    std::array<const json*, 2> fields{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "type") continue;
      std::size_t i = 0;
      while (i < keys.size() && keys[i] != it.key()) ++i;
      if (i == keys.size()) return refused("unknown field `" + it.key() + "`");
      fields[i] = &it.value();
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!fields[i]) return refused("missing field `" + std::string(keys[i]) + "`");
    }
    auto dto = input::input_event_dto_from_fields(*kind, std::span(fields.data(), keys.size()));
    if (!dto) return dto.failure();
    return BridgeEvent{std::move(dto).value()};
  }
  if (v.is_array()) {
    if (v.empty()) return refused("missing field `type`");
    auto kind = read_event_type(v[0]);
    if (!kind) return kind.failure();
    std::vector<const json*> fields;
    for (std::size_t i = 1; i < v.size(); ++i) fields.push_back(&v[i]);
    auto dto = input::input_event_dto_from_fields(*kind, fields);
    if (!dto) return dto.failure();
    return BridgeEvent{std::move(dto).value()};
  }
  return refused("invalid type: expected an input event object or array");
}

Result<BridgeRequest> parse_bridge_request(std::string_view body) {
  // Repeated keys and nesting are refused while parsing, before any value is built
  // from them; anything after the value but JSON whitespace is refused too.
  velto::json::Limits limits;
  limits.max_depth = bridge_max_depth;
  auto value = velto::json::parse_strict(body, limits);
  if (!value) return value.failure();
  return read_request(*value);
}

input::InputEventDto to_input_event_dto(BridgeEvent event) { return std::move(event.event); }

}  // namespace velto::host_input_bridge
