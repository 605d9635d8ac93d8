// The crash report service's reply as the upload reads it: one strict JSON value, then
// the acceptance check for a fixed report id. An accepted reply must be an object whose
// "accepted" is true and whose "reportId" is that id exactly.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session_log/crash_reports.h"
#include "velto/common/json.h"

namespace sl = velto::session_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool accepted = sl::crash_reply_accepted(text, kId);
  auto parsed = velto::json::parse_strict(text);
  if (accepted != (parsed && sl::crash_upload_accepted(*parsed, kId))) std::abort();
  if (accepted) {
    const auto& v = *parsed;
    if (!v.is_object() || v.at("accepted") != true || v.at("reportId") != kId) std::abort();
  }
  if (parsed) (void)sl::crash_upload_accepted(*parsed, text);
  return 0;
}
