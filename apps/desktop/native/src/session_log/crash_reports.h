#pragma once
// Crash reports: the earlier runs whose lifecycle record says they did not end in an
// orderly way, the small report built from one of them and its upload through the
// system's curl, and the receipt left beside a record once the service accepted it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "session_log/lifecycle.h"
#include "velto/common/result.h"

namespace velto::session_log {

inline constexpr std::string_view kCrashReceiptFailed = "crash_receipt_failed";
inline constexpr std::string_view kCrashClearFailed = "crash_clear_failed";
inline constexpr std::string_view kCrashSendFailed = "crash_send_failed";
inline constexpr std::string_view kCrashUnavailable = "crash_unavailable";

inline constexpr std::size_t kCrashRecordLimit = 2048;
inline constexpr std::size_t kCrashListEntries = 2000;
inline constexpr std::size_t kCrashListLength = 10;
inline constexpr std::uint64_t kCrashMaxAgeMs = 7776000000ULL;
inline constexpr std::size_t kCrashLogReadLimit = 4194304;
inline constexpr std::size_t kCrashLogLineLimit = 8192;
inline constexpr std::size_t kCrashPayloadSessions = 16;
inline constexpr std::size_t kCrashPayloadDiagnostics = 24;
inline constexpr std::size_t kCrashPayloadLimit = 8192;
inline constexpr std::size_t kCrashReplyLimit = 2048;

// The records of other runs that crashed, in the order the folder listing gave them,
// their `kind` set to "panic", "unexpected" or "interrupted". At most `max_entries`
// directory entries are examined. A missing folder is an empty list; any other listing
// failure is the error.
Result<std::vector<CrashLifecycle>, std::error_code> scan_crash_records(const std::filesystem::path& folder,
                                                                        std::size_t max_entries);

// The same scan with "now" given (Unix milliseconds).
Result<std::vector<CrashLifecycle>, std::error_code> scan_crash_records_at(const std::filesystem::path& folder,
                                                                           std::size_t max_entries,
                                                                           std::uint64_t now);

// True when /proc/<pid> exists (links followed).
bool process_alive(std::uint32_t pid);

// The newest ten of a scan of 2000 entries, by `startedAt` (stable); empty on error.
std::vector<CrashLifecycle> list_crash_records(const std::filesystem::path& folder);

std::string crash_receipt_error(std::error_code);
// Removes one file; a missing one counts as removed. "crash_clear_failed" otherwise.
Status remove_crash_file(const std::filesystem::path& path);

// True when the receipt of `id` in `folder` is a regular file (links followed).
bool crash_receipt_exists(const std::filesystem::path& folder, std::string_view id);
// {"reportId":..,"sentAt":..} without a line feed, created or replaced (0666 before
// the umask), never through a symbolic link.
Result<void, std::error_code> write_crash_receipt(const std::filesystem::path& folder, std::string_view id,
                                                  std::uint64_t sent_at);

// The report of one crash record, from the event and diagnostic logs in `logs`.
// Never fails; may still be over 8192 bytes when even no diagnostics do not fit.
nlohmann::json build_crash_report_payload(const CrashLifecycle& record, const std::filesystem::path& logs);

// The readers of one log line of the payload: the session event part (sessions keyed
// and updated as the builder does) and the diagnostic summary; for fuzzing and tests.
struct CrashSessionSummary {
  std::string session_id;
  std::string role;
  std::optional<std::uint64_t> requested_at, started_at, ended_at;
};
void add_crash_event_line(std::string_view line, const CrashLifecycle& record, std::uint64_t upper_bound,
                          std::vector<CrashSessionSummary>& sessions);
std::optional<nlohmann::json> crash_diagnostic_line(std::string_view line, const CrashLifecycle& record);

// The service host of the endpoint (a build setting); the program run for the upload.
// Both replaceable for tests.
void set_crash_service_host(std::string host);
std::string crash_service_host();
std::string crash_report_endpoint();
void set_crash_upload_program(std::string program);

// Posts the payload with curl and returns the JSON the endpoint answered with a
// success status, or "crash_send_failed".
Result<nlohmann::json> upload_crash_report(const nlohmann::json& payload);
std::string crash_send_error(std::string_view parse_error);
// The reply's `accepted` is true and its `reportId` is `report_id` byte for byte.
bool crash_upload_accepted(const nlohmann::json& reply, std::string_view report_id);

// A whole reply text parsed and checked as the upload and the command do.
bool crash_reply_accepted(std::string_view reply_text, std::string_view report_id);

}  // namespace velto::session_log
