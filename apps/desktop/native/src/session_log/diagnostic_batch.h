#pragma once
// The front end's own diagnostic observations, as write_session_diagnostics takes them:
// a session id and a small batch of records, checked whole before any record is handed
// to the log writer, so a batch is logged entirely or not at all.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session_log/diagnostic_record.h"
#include "velto/common/result.h"

namespace velto::session_log {

inline constexpr std::string_view kMainWindowOnly = "Main window only";
inline constexpr std::string_view kInvalidDiagnosticBatch = "Invalid diagnostic batch";
inline constexpr std::string_view kNativeLocalObservationOnly = "Native-local observation only";
inline constexpr std::size_t kBatchMaxRecords = 32;
inline constexpr std::size_t kBatchMaxBytes = 8192;

// The "records" argument: a JSON array of records, each read by the strict record
// reader. The error is the reader's reason, naming the record's position.
Result<std::vector<DiagnosticRecord>> read_diagnostic_batch(const nlohmann::json& records);

// Whether the record carries any field that only the native input path fills.
bool has_native_local_field(const DiagnosticRecord& record);

// Length of the batch written as one JSON array by the record writer.
std::size_t diagnostic_batch_text_size(const std::vector<DiagnosticRecord>& records);

// Every check after the window check, in order: the id's UUID form and 1..32 records
// ("Invalid diagnostic batch"), each record's rules ("Invalid diagnostic metadata") and
// native-local fields ("Native-local observation only"), then the written array of at
// most 8192 bytes ("Invalid diagnostic batch"). Changes nothing.
Status check_diagnostic_batch(std::string_view session_id, const std::vector<DiagnosticRecord>& records);

}  // namespace velto::session_log
