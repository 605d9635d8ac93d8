// The IPP request reader as the printer endpoint runs it on a request body, followed
// by the attribute readers the endpoint uses; every accepted request must keep the
// reader's bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "printer_ipp.h"
#include "velto/common/encoding.h"

namespace ipp = velto::printer_ipp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = ipp::parse_request(body);
  if (!request) return 0;
  if (request->request_id == 0 || request->attributes.size() > ipp::kMaxValues) __builtin_trap();
  if (request->document.size() >= body.size()) __builtin_trap();
  for (const auto& [name, value] : request->attributes) {
    if (name.empty() || name.size() > ipp::kMaxNameLength || value.size() > ipp::kMaxValueLength) __builtin_trap();
    auto text = ipp::attribute_text(*request, name);
    if (text && (*text != value || !velto::is_valid_utf8(*text))) __builtin_trap();
  }
  for (std::string_view name : {"document-format", "job-uri", "job-name", "requesting-user-name"}) {
    (void)ipp::attribute_text(*request, name);
  }
  auto id = ipp::job_id_attribute(*request);
  auto it = request->attributes.find(std::string_view("job-id"));
  if (id.has_value() != (it != request->attributes.end() && it->second.size() == 4)) __builtin_trap();
  return 0;
}
