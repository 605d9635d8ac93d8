// The strict reader of "/input" request bodies, as the endpoint runs it on bodies of
// at most 4096 bytes, followed by the event's conversion and validation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host_input_bridge/bridge_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  auto request = velto::host_input_bridge::parse_bridge_request(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  if (auto* inject = std::get_if<velto::host_input_bridge::InjectRequest>(&*request)) {
    auto event = velto::input::validate_input_event(
        velto::host_input_bridge::to_input_event_dto(std::move(inject->event)));
    if (!event && event.error() != "input_event_invalid") __builtin_trap();
  }
  return 0;
}
