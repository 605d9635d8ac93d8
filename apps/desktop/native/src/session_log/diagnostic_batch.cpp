/*
 * Reads a JSON array into diagnostic records and judges the batch as a whole.
 * read_diagnostic_batch looks at shape alone, so its result still has to pass
 * check_diagnostic_batch before use. Both stop at the first failure they meet.
 */
#include "session_log/diagnostic_batch.h"

#include <algorithm>

namespace velto::session_log {

Result<std::vector<DiagnosticRecord>> read_diagnostic_batch(const nlohmann::json& records) {
  if (!records.is_array()) {
    return fail(std::string("invalid type: expected a sequence of diagnostic records"));
  }
  std::vector<DiagnosticRecord> out;
  // More than the limit is refused later by the batch check; reading stays bounded by
  // the page's own message size.
  out.reserve(std::min<std::size_t>(records.size(), kBatchMaxRecords + 1));
  // Zero-based, so a failure in the first record reads "record 0: ...".
  std::size_t index = 0;
  for (const auto& item : records) {
    auto record = read_diagnostic_record(item);
    if (!record) return fail("record " + std::to_string(index) + ": " + record.error());
    out.push_back(std::move(record).value());
    ++index;
  }
  return out;
}

// Presence counts, not value: a pointer_target_matched of false is still such a field.
bool has_native_local_field(const DiagnosticRecord& r) {
  return r.input_operation || r.input_execution || r.worker_generation || r.recovery_request_id ||
         r.native_input_error || r.pointer_target_sequence || r.pointer_target_matched ||
         r.pointer_target_age_ms || r.pointer_observed_at_utc_ms;
}

std::size_t diagnostic_batch_text_size(const std::vector<DiagnosticRecord>& records) {
  // Three records need two commas, so 2 + 2 = 4 bytes on top of their own; an empty batch is the 2
  // bytes of [].
  std::size_t size = 2 + (records.empty() ? 0 : records.size() - 1);  // brackets and commas
  for (const auto& record : records) size += diagnostic_record_text_size(record);
  return size;
}

Status check_diagnostic_batch(std::string_view session_id, const std::vector<DiagnosticRecord>& records) {
  if (!is_uuid_text(session_id) || records.empty() || records.size() > kBatchMaxRecords) {
    return fail(std::string(kInvalidDiagnosticBatch));
  }
  for (const auto& record : records) {
    VELTO_TRY(validate_diagnostic_record(record));
    if (has_native_local_field(record)) return fail(std::string(kNativeLocalObservationOnly));
  }
  // Measured last, when the count is already known to be 32 at most.
  if (diagnostic_batch_text_size(records) > kBatchMaxBytes) return fail(std::string(kInvalidDiagnosticBatch));
  return {};
}

}  // namespace velto::session_log
