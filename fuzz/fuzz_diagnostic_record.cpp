// Diagnostic records as the front end and the crash report builder hand them in: the
// strict JSON reader, then the record reader, the value rules and both writers. A
// record that reads must write back to text that reads as the same record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_log/diagnostic_record.h"
#include "velto/common/json.h"

namespace sl = velto::session_log;

namespace {

bool all_finite(const sl::DiagnosticRecord& r) {
  for (const auto& d : {r.elapsed_ms, r.frame_age_ms, r.ack_age_ms, r.queue_depth, r.lease_ms, r.count}) {
    if (d && !std::isfinite(*d)) return false;
  }
  return std::isfinite(r.at_ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velto::json::parse_strict(text);
  if (!value) return 0;
  auto record = sl::read_diagnostic_record(*value);
  if (!record) return 0;
  (void)sl::validate_diagnostic_record(*record);

  std::string declared;
  sl::serialize_diagnostic_record(*record, declared);
  const std::string sorted = velto::json::write_sorted(sl::diagnostic_record_json(*record));
  if (!all_finite(*record)) return 0;  // a number too large for a double reads as infinity
  for (const std::string& form : {declared, sorted}) {
    auto again = velto::json::parse_strict(form);
    if (!again) std::abort();
    auto back = sl::read_diagnostic_record(*again);
    if (!back || !(*back == *record)) std::abort();
  }
  return 0;
}
