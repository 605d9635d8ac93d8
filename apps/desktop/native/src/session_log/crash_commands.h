#pragma once
// The crash-report commands: `crash_report_enabled` (the switch, the user's consent to
// sending, in memory only and off in every new process), `list_crash_reports`,
// `send_crash_report` and `clear_crash_reports`. The switch's mutex also keeps switch
// changes, sends and clears one at a time: each tries it once and never waits.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velto/common/mutex.h"
#include "velto/common/result.h"

namespace velto::commands {
class Router;
}

namespace velto::session_log {

inline constexpr std::string_view kCrashPermissionDenied = "crash_permission_denied";
inline constexpr std::string_view kCrashBusy = "crash_busy";

class CrashReportSwitch : public PoisonMutex<bool> {
 public:
  CrashReportSwitch() : PoisonMutex<bool>(false) {}
};
CrashReportSwitch& crash_report_switch();

// `host_only` tells whether the process was started with "--host-only"; tests give
// their own.
void register_crash_report_commands(commands::Router& router,
                                    std::function<bool()> host_only = nullptr);

// The access rule of every crash command: window "main", not host-only.
Status crash_access(std::string_view window_label, bool host_only);

// The bodies after decoding and the access rule, on the blocking pool.
Result<bool> set_crash_reporting(CrashReportSwitch& sw, std::optional<bool> enabled);
nlohmann::ordered_json crash_summaries(const std::filesystem::path& folder);
Status send_crash_report(CrashReportSwitch& sw, const std::filesystem::path& folder,
                         const std::filesystem::path& logs, const std::string& report_id);
Status clear_crash_reports(CrashReportSwitch& sw, const std::filesystem::path& folder);

}  // namespace velto::session_log
