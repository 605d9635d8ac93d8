// fuzz-deps: velto_input-control
// The lenient input event reader and validation, on JSON values as a command's
// arguments arrive: every accepted event must keep the invariants the executor and
// the back ends rely on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velto/common/json.h"
#include "velto/input/input_event.h"

namespace {

void check(const velto::input::InputEvent& event) {
  using namespace velto::input;
  bool ok = true;
  if (auto* m = std::get_if<MouseMove>(&event)) ok = std::isfinite(m->x) && std::isfinite(m->y);
  if (auto* w = std::get_if<Wheel>(&event)) ok = std::isfinite(w->dx) && std::isfinite(w->dy);
  if (auto* b = std::get_if<ButtonDown>(&event)) ok = b->button <= 2;
  if (auto* b = std::get_if<ButtonUp>(&event)) ok = b->button <= 2;
  if (auto* k = std::get_if<KeyDown>(&event)) ok = k->code >= 1 && k->code <= 254;
  if (auto* k = std::get_if<KeyUp>(&event)) ok = k->code >= 1 && k->code <= 254;
  if (auto* t = std::get_if<Text>(&event)) ok = t->text.size() <= max_text_bytes;
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = velto::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto dto = velto::input::read_input_event_dto(*value);
  if (!dto) return 0;
  auto kind = velto::input::kind_of(*dto);
  auto event = velto::input::validate_input_event(std::move(*dto));
  if (!event) {
    if (event.error() != "input_event_invalid") __builtin_trap();
    return 0;
  }
  if (velto::input::kind_of(*event) != kind) __builtin_trap();
  check(*event);
  return 0;
}
