#pragma once
// Input events as they travel (InputEventDto) and as they are queued and injected
// (InputEvent). The seven variants keep one order everywhere; a variant's position is
// its index, shared with the bridge's own event reader.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "velto/common/result.h"

namespace velto::input {

enum class InputEventKind : std::uint8_t {
  mouse_move = 0,
  mouse_button_down = 1,
  mouse_button_up = 2,
  mouse_wheel = 3,
  key_down = 4,
  key_up = 5,
  text = 6,
};

// The "type" names in index order.
inline constexpr std::array<std::string_view, 7> input_event_type_names = {
    "mouse_move", "mouse_button_down", "mouse_button_up", "mouse_wheel",
    "key_down",   "key_up",            "text_input"};

// Exact, case-sensitive match of a "type" name.
std::optional<InputEventKind> input_event_kind_named(std::string_view name);
// The unknown-variant message naming the seven names in order.
std::string unknown_input_event_type_message(std::string_view got);

namespace dto {
struct MouseMove { float x = 0, y = 0; };
struct MouseButtonDown { std::string button; };
struct MouseButtonUp { std::string button; };
struct MouseWheel { float delta_x = 0, delta_y = 0; };
struct KeyDown { std::uint32_t key_code = 0; };
struct KeyUp { std::uint32_t key_code = 0; };
struct TextInput { std::string text; };
}  // namespace dto

using InputEventDto = std::variant<dto::MouseMove, dto::MouseButtonDown, dto::MouseButtonUp,
                                   dto::MouseWheel, dto::KeyDown, dto::KeyUp, dto::TextInput>;

// Validated events. Coordinates and deltas are finite, button is 0 left, 1 right,
// 2 middle, key codes lie in 1..254, text is at most 4096 bytes of UTF-8.
struct MouseMove { float x = 0, y = 0; };
struct ButtonDown { std::uint8_t button = 0; };
struct ButtonUp { std::uint8_t button = 0; };
struct Wheel { float dx = 0, dy = 0; };
struct KeyDown { std::uint8_t code = 0; };
struct KeyUp { std::uint8_t code = 0; };
struct Text { std::string text; };

using InputEvent = std::variant<MouseMove, ButtonDown, ButtonUp, Wheel, KeyDown, KeyUp, Text>;

inline InputEventKind kind_of(const InputEvent& e) { return static_cast<InputEventKind>(e.index()); }
inline InputEventKind kind_of(const InputEventDto& e) { return static_cast<InputEventKind>(e.index()); }

inline constexpr std::size_t max_text_bytes = 4096;

// Reads the lenient wire form from a parsed value: an object tagged by "type" (other
// variants' keys and unknown keys are ignored) or an array [type, fields...]. A read
// failure's message names the offending key, value or variant.
Result<InputEventDto> read_input_event_dto(const nlohmann::json& value);

// The only error is "input_event_invalid".
Result<InputEvent> validate_input_event(InputEventDto event);
Result<std::uint8_t> parse_mouse_button(std::string_view button);

// The field keys of a variant in declaration order (one or two), and the variant built
// from its field values given in that order. Shared with the bridge's strict reader.
std::span<const std::string_view> input_event_field_keys(InputEventKind kind);
Result<InputEventDto> input_event_dto_from_fields(InputEventKind kind,
                                                  std::span<const nlohmann::json* const> fields);

// Value rules shared with the bridge reader. Each returns nothing for a value of the
// wrong JSON type or form.
std::optional<float> json_number_as_f32(const nlohmann::json& value);
std::optional<std::uint32_t> json_key_code(const nlohmann::json& value);
// Nearest 32-bit float of a double, overflowing to an infinity of the same sign.
float nearest_f32(double value);

}  // namespace velto::input
