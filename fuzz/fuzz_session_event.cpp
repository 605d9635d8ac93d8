// Session events as write_session_event receives them and as the crash report payload
// reads them back from the event log: strict JSON, the record reader, the rules, the
// record's JSON form and the log line. What reads must write back to the same event.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_log/session_event.h"
#include "velto/common/json.h"

namespace sl = velto::session_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velto::json::parse_strict(text);
  if (!value) return 0;
  auto event = sl::read_session_event(*value);
  if (!event) return 0;
  (void)sl::validate_session_event(*event);

  auto again = velto::json::parse_strict(sl::serialize_session_event(*event));
  if (!again) std::abort();
  auto back = sl::read_session_event(*again);
  if (!back || !(*back == *event)) std::abort();

  auto line = velto::json::parse_strict(sl::session_event_log_line(*event, 1, std::nullopt));
  if (!line || !line->is_object() || line->size() != 4) std::abort();
  auto logged = sl::read_session_event((*line)["record"]);
  if (!logged || !(*logged == *event)) std::abort();
  return 0;
}
