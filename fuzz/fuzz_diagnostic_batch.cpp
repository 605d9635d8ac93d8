// Batches of diagnostic records as write_session_diagnostics receives them from the
// page: {"sessionId": .., "records": [..]} through strict JSON, the batch reader, every
// check of the intake and the size measure of the written array. An accepted batch must
// hold 1 to 32 records without native-local fields and write to at most 8192 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_log/diagnostic_batch.h"
#include "velto/common/json.h"

namespace sl = velto::session_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velto::json::parse_strict(text);
  if (!value || !value->is_object()) return 0;
  auto id = value->find("sessionId");
  auto records_value = value->find("records");
  if (id == value->end() || !id->is_string() || records_value == value->end()) return 0;
  auto records = sl::read_diagnostic_batch(*records_value);
  if (!records) return 0;

  const std::string& session_id = id->get_ref<const std::string&>();
  auto checked = sl::check_diagnostic_batch(session_id, *records);
  if (!checked) {
    const std::string& e = checked.error();
    if (e != sl::kInvalidDiagnosticBatch && e != sl::kInvalidDiagnosticMetadata &&
        e != sl::kNativeLocalObservationOnly) {
      std::abort();
    }
    return 0;
  }
  if (!sl::is_uuid_text(session_id) || records->empty() || records->size() > sl::kBatchMaxRecords) std::abort();
  for (const auto& r : *records) {
    if (sl::has_native_local_field(r) || !sl::validate_diagnostic_record(r)) std::abort();
  }
  // The measured text is the array the record writer makes, and it reads back whole.
  std::string array = "[";
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (i > 0) array += ',';
    sl::serialize_diagnostic_record((*records)[i], array);
  }
  array += ']';
  if (array.size() != sl::diagnostic_batch_text_size(*records) || array.size() > sl::kBatchMaxBytes) std::abort();
  auto again = velto::json::parse_strict(array);
  if (!again) std::abort();
  auto back = sl::read_diagnostic_batch(*again);
  if (!back || back->size() != records->size()) std::abort();
  return 0;
}
