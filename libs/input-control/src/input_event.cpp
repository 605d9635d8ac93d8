/*
 * Turns JSON into checked input events in two stages. The first reads an object or a positional
 * array into a transfer variant: both forms look up the kind by name, collect pointers to the
 * field values in a fixed order and hand them to one shared builder, whose errors are descriptive
 * texts. The second stage checks the values, narrows them to the types used for injection and
 * answers a bad value with a single error code. No state is kept between calls, and the number
 * helpers set how JSON numbers become floats and key codes.
 */
#include "velto/input/input_event.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::input {
namespace {

using json = nlohmann::json;

// The order in these arrays is the order of the positional form and of the pointers the builder
// reads: x is f[0] and y is f[1]. Reordering one changes which value lands in which member.
constexpr std::array<std::string_view, 2> keys_move = {"x", "y"};
constexpr std::array<std::string_view, 1> keys_button = {"button"};
constexpr std::array<std::string_view, 2> keys_wheel = {"delta_x", "delta_y"};
constexpr std::array<std::string_view, 1> keys_key = {"key_code"};
constexpr std::array<std::string_view, 1> keys_text = {"text"};

Failure<std::string> read_failure(std::string message) { return fail(std::move(message)); }

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

Result<float> read_float(const json& v, std::string_view key) {
  if (auto f = json_number_as_f32(v)) return *f;
  return read_failure("invalid type for " + quoted(key) + ": expected a number, got " +
                      std::string(v.type_name()));
}

Result<std::string> read_text(const json& v, std::string_view key) {
  if (v.is_string()) return v.get<std::string>();
  return read_failure("invalid type for " + quoted(key) + ": expected a string, got " +
                      std::string(v.type_name()));
}

// The message prints the value itself and not just its type, since a number can fail here by being
// negative, fractional or too large.
Result<std::uint32_t> read_key_code(const json& v, std::string_view key) {
  if (auto k = json_key_code(v)) return *k;
  return read_failure("invalid value for " + quoted(key) +
                      ": expected an integer from 0 to 4294967295, got " + v.dump());
}

Failure<std::string> invalid() { return fail("input_event_invalid"); }

}  // namespace

// The position in the name table is cast straight to the enum, so the table and the enumerators
// must stay in the same order. Matching is exact and case-sensitive.
std::optional<InputEventKind> input_event_kind_named(std::string_view name) {
  for (std::size_t i = 0; i < input_event_type_names.size(); ++i) {
    if (input_event_type_names[i] == name) return static_cast<InputEventKind>(i);
  }
  return std::nullopt;
}

std::string unknown_input_event_type_message(std::string_view got) {
  std::string msg = "unknown variant `" + std::string(got) + "`, expected one of ";
  for (std::size_t i = 0; i < input_event_type_names.size(); ++i) {
    if (i) msg += ", ";
    msg += quoted(input_event_type_names[i]);
  }
  return msg;
}

// Rounds a double to the nearest float without casting a value outside the float range, which C++
// leaves undefined. So 1e39 becomes infinity, -1e39 negative infinity, and NaN stays NaN.
float nearest_f32(double value) {
  // Halfway between FLT_MAX and the next power of two: from here on the nearest float
  // (ties to even) is the infinity.
  constexpr double overflow_from = 0x1.ffffffp127;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  double mag = std::fabs(value);
  if (mag >= overflow_from) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  // Values in the narrow gap above FLT_MAX but below the halfway point round down to FLT_MAX.
  if (mag > FLT_MAX) return value > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(value);
}

std::optional<float> json_number_as_f32(const json& v) {
  // Tested first because the library's integer check also accepts unsigned values, and reading
  // those above the int64 maximum as signed would turn them negative.
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) return nearest_f32(v.get<double>());
  return std::nullopt;
}

// Accepts whole numbers that fit 32 bits: 4294967295 passes, while 4294967296, -1 and 65.0 give
// nullopt. The narrower key range is left to validate_input_event.
std::optional<std::uint32_t> json_key_code(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  // A negative zero is still an integer written without fraction: zero.
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0u;
  return std::nullopt;
}

// The spans point at the constant arrays above, so they stay valid for the whole run. Their sizes
// also serve as the required field counts.
std::span<const std::string_view> input_event_field_keys(InputEventKind kind) {
  switch (kind) {
    case InputEventKind::mouse_move: return keys_move;
    case InputEventKind::mouse_button_down:
    case InputEventKind::mouse_button_up: return keys_button;
    case InputEventKind::mouse_wheel: return keys_wheel;
    case InputEventKind::key_down:
    case InputEventKind::key_up: return keys_key;
    case InputEventKind::text: return keys_text;
  }
  return {};
}

// Builds the variant for a kind from values in the order of input_event_field_keys. The pointers
// must not be null; they are read during the call and not kept.
Result<InputEventDto> input_event_dto_from_fields(InputEventKind kind,
                                                  std::span<const json* const> f) {
  auto keys = input_event_field_keys(kind);
  // This check must stay ahead of the switch, which indexes f[0] and f[1] without looking at the
  // size again.
  if (f.size() != keys.size()) {
    return read_failure("invalid length " + std::to_string(f.size()) + " for variant " +
                        quoted(input_event_type_names[static_cast<int>(kind)]) + ", expected " +
                        std::to_string(keys.size()));
  }
  switch (kind) {
    case InputEventKind::mouse_move:
    case InputEventKind::mouse_wheel: {
      auto a = read_float(*f[0], keys[0]);
      // Fields are read in order and the first bad one ends the call, so with two bad values the
      // message names the first.
      if (!a) return a.failure();
      auto b = read_float(*f[1], keys[1]);
      if (!b) return b.failure();
      if (kind == InputEventKind::mouse_move) return InputEventDto{dto::MouseMove{*a, *b}};
      return InputEventDto{dto::MouseWheel{*a, *b}};
    }
    case InputEventKind::mouse_button_down:
    case InputEventKind::mouse_button_up: {
      auto b = read_text(*f[0], keys[0]);
      if (!b) return b.failure();
      if (kind == InputEventKind::mouse_button_down) return InputEventDto{dto::MouseButtonDown{std::move(*b)}};
      return InputEventDto{dto::MouseButtonUp{std::move(*b)}};
    }
    case InputEventKind::key_down:
    case InputEventKind::key_up: {
      auto k = read_key_code(*f[0], keys[0]);
      if (!k) return k.failure();
      if (kind == InputEventKind::key_down) return InputEventDto{dto::KeyDown{*k}};
      return InputEventDto{dto::KeyUp{*k}};
    }
    case InputEventKind::text: {
      auto t = read_text(*f[0], keys[0]);
      if (!t) return t.failure();
      return InputEventDto{dto::TextInput{std::move(*t)}};
    }
  }
  return read_failure("unknown variant");
}

// An object names its fields, while an array holds the type name followed by the values in field
// order. The two differ in strictness: extra object members are ignored, extra array elements fail
// the length check.
Result<InputEventDto> read_input_event_dto(const json& value) {
  if (value.is_object()) {
    auto type = value.find("type");
    if (type == value.end()) return read_failure("missing field `type`");
    if (!type->is_string()) {
      return read_failure("invalid type for `type`: expected a variant name, got " +
                          std::string(type->type_name()));
    }
    const auto& name = type->get_ref<const std::string&>();
    auto kind = input_event_kind_named(name);
    if (!kind) return read_failure(unknown_input_event_type_message(name));
    auto keys = input_event_field_keys(*kind);
    // Two slots match the longest field list above; a kind with three fields would need a larger
    // array, as the loop below writes one slot per key.
    std::array<const json*, 2> fields{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Just presence is checked here; a member that is present but null goes on and fails as a
      // wrong type in the builder.
      auto it = value.find(std::string(keys[i]));
      // Members of other variants and unknown members are ignored in this form.
      if (it == value.end()) return read_failure("missing field " + quoted(keys[i]));
      fields[i] = &*it;
    }
    return input_event_dto_from_fields(*kind, std::span(fields.data(), keys.size()));
  }
  if (value.is_array()) {
    if (value.empty()) return read_failure("missing field `type`");
    const json& type = value[0];
    if (!type.is_string()) {
      return read_failure("invalid type for `type`: expected a variant name, got " +
                          std::string(type.type_name()));
    }
    auto kind = input_event_kind_named(type.get_ref<const std::string&>());
    if (!kind) return read_failure(unknown_input_event_type_message(type.get_ref<const std::string&>()));
    std::vector<const json*> fields;
    // Skips the type name and passes on whatever follows, leaving the count to the builder: a move
    // with one value fails there with length 1, expected 2.
    for (std::size_t i = 1; i < value.size(); ++i) fields.push_back(&value[i]);
    return input_event_dto_from_fields(*kind, fields);
  }
  return read_failure("invalid type: expected an input event object or array, got " +
                      std::string(value.type_name()));
}

// Gives 0 for left, 1 for right and 2 for middle; other spellings, including upper case, are
// refused.
Result<std::uint8_t> parse_mouse_button(std::string_view button) {
  if (button == "left") return std::uint8_t{0};
  if (button == "right") return std::uint8_t{1};
  if (button == "middle") return std::uint8_t{2};
  return invalid();
}

// Takes the event by value so that the visitor can move the text out of it instead of copying it.
Result<InputEvent> validate_input_event(InputEventDto event) {
  struct Visitor {
    Result<InputEvent> operator()(dto::MouseMove& e) {
      // Also catches numbers too large for a float: 1e39 reads as infinity in the first stage and
      // is refused here. The 0 to 1 range is not checked at this point; eis_move_absolute does
      // that.
      if (!std::isfinite(e.x) || !std::isfinite(e.y)) return invalid();
      return InputEvent{MouseMove{e.x, e.y}};
    }
    Result<InputEvent> operator()(dto::MouseButtonDown& e) {
      auto b = parse_mouse_button(e.button);
      if (!b) return b.failure();
      return InputEvent{ButtonDown{*b}};
    }
    Result<InputEvent> operator()(dto::MouseButtonUp& e) {
      auto b = parse_mouse_button(e.button);
      if (!b) return b.failure();
      return InputEvent{ButtonUp{*b}};
    }
    Result<InputEvent> operator()(dto::MouseWheel& e) {
      if (!std::isfinite(e.delta_x) || !std::isfinite(e.delta_y)) return invalid();
      return InputEvent{Wheel{e.delta_x, e.delta_y}};
    }
    Result<InputEvent> operator()(dto::KeyDown& e) {
      // Checked before the cast to eight bits, which would otherwise turn 256 into 0 and 321 into
      // 65.
      if (e.key_code < 1 || e.key_code > 254) return invalid();
      return InputEvent{KeyDown{static_cast<std::uint8_t>(e.key_code)}};
    }
    Result<InputEvent> operator()(dto::KeyUp& e) {
      if (e.key_code < 1 || e.key_code > 254) return invalid();
      return InputEvent{KeyUp{static_cast<std::uint8_t>(e.key_code)}};
    }
    Result<InputEvent> operator()(dto::TextInput& e) {
      // The limit counts bytes, not characters, so text outside ASCII reaches it with fewer
      // characters.
      if (e.text.size() > max_text_bytes) return invalid();
      return InputEvent{Text{std::move(e.text)}};
    }
  };
  return std::visit(Visitor{}, event);
}

}  // namespace velto::input
