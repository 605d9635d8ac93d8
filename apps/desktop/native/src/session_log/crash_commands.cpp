// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "session_log/crash_commands.h"

#include "commands.h"
#include "process_role.h"
#include "session_log/crash_reports.h"
#include "session_log/diagnostic_record.h"
#include "session_log/lifecycle.h"
#include "session_log/log_files.h"
#include "velto/common/json.h"
#include "velto/common/runtime.h"

namespace velto::session_log {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::Invocation;

Status window_access(const Invocation& inv, bool host_only) {
  auto window = inv.window();
  if (!window) return fail(std::string(kCrashPermissionDenied));
  return crash_access(window->label(), host_only);
}

void reject(Invocation& inv, std::string_view code) { inv.reject(Json(std::string(code))); }

boost::asio::awaitable<void> list_command(Runtime& rt, std::function<bool()> host_only, Invocation inv) {
  if (auto access = window_access(inv, host_only()); !access) {
    reject(inv, access.error());
    co_return;
  }
  auto op = rt.run_blocking([] { return crash_summaries(lifecycle_dir()); });
  auto listed = co_await std::move(op);
  if (!listed) {
    reject(inv, kCrashUnavailable);
    co_return;
  }
  inv.responder().resolve_text(json::write_ordered(*listed));
}

boost::asio::awaitable<void> send_command(Runtime& rt, std::function<bool()> host_only, Invocation inv) {
  auto id = commands::args_of(inv).text("reportId");
  if (!id) {
    inv.reject(Json(id.error()));
    co_return;
  }
  if (auto access = window_access(inv, host_only()); !access) {
    reject(inv, access.error());
    co_return;
  }
  if (!is_uuid_text(*id)) {
    reject(inv, kCrashUnavailable);
    co_return;
  }
  auto op = rt.run_blocking([id = *id] {
    return send_crash_report(crash_report_switch(), lifecycle_dir(), logs_dir(), id);
  });
  auto sent = co_await std::move(op);
  if (!sent) {
    reject(inv, sent.error() == kJoinFailed ? std::string(kCrashSendFailed) : sent.error());
    co_return;
  }
  inv.responder().resolve_text("null");
}

boost::asio::awaitable<void> clear_command(Runtime& rt, std::function<bool()> host_only, Invocation inv) {
  if (auto access = window_access(inv, host_only()); !access) {
    reject(inv, access.error());
    co_return;
  }
  auto op = rt.run_blocking([] { return clear_crash_reports(crash_report_switch(), lifecycle_dir()); });
  auto cleared = co_await std::move(op);
  if (!cleared) {
    reject(inv, cleared.error() == kJoinFailed ? std::string(kCrashClearFailed) : cleared.error());
    co_return;
  }
  inv.responder().resolve_text("null");
}

}  // namespace

CrashReportSwitch& crash_report_switch() {
  static CrashReportSwitch* sw = new CrashReportSwitch();
  return *sw;
}

Status crash_access(std::string_view window_label, bool host_only) {
  if (window_label != "main" || host_only) return fail(std::string(kCrashPermissionDenied));
  return {};
}

Result<bool> set_crash_reporting(CrashReportSwitch& sw, std::optional<bool> enabled) {
  auto guard = sw.try_lock();
  if (!guard) return fail(std::string(kCrashBusy));
  if (enabled) *guard.value() = *enabled;
  return *guard.value();
}

nlohmann::ordered_json crash_summaries(const fs::path& folder) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : list_crash_records(folder)) {
    nlohmann::ordered_json s;
    s["reportId"] = r.instance;
    s["appVersion"] = r.version;
    s["platform"] = "linux";
    s["startedAt"] = r.started_at;
    s["endedAt"] = r.ended_at ? nlohmann::ordered_json(*r.ended_at) : nlohmann::ordered_json(nullptr);
    s["kind"] = r.kind.value_or("");
    s["exitCode"] = r.exit_code ? nlohmann::ordered_json(*r.exit_code) : nlohmann::ordered_json(nullptr);
    s["sent"] = crash_receipt_exists(folder, r.instance);
    out.push_back(std::move(s));
  }
  return out;
}

Status send_crash_report(CrashReportSwitch& sw, const fs::path& folder, const fs::path& logs,
                         const std::string& report_id) {
  auto guard = sw.try_lock();
  if (!guard) return fail(std::string(kCrashBusy));
  if (!*guard.value()) return fail(std::string(kCrashPermissionDenied));
  const auto records = list_crash_records(folder);
  auto found = std::find_if(records.begin(), records.end(),
                            [&](const CrashLifecycle& r) { return r.instance == report_id; });
  if (found == records.end()) return fail(std::string(kCrashUnavailable));
  if (crash_receipt_exists(folder, report_id)) return {};
  const Json payload = build_crash_report_payload(*found, logs);
  std::size_t size = 0;
  try {
    size = json::write_sorted(payload).size();
  } catch (...) {
    return fail(std::string(kCrashUnavailable));
  }
  if (size > kCrashPayloadLimit) return fail(std::string(kCrashUnavailable));
  VELTO_TRY_ASSIGN(Json reply, upload_crash_report(payload));
  if (!crash_upload_accepted(reply, report_id)) return fail(std::string(kCrashSendFailed));
  // A receipt that cannot be written leaves the report unsent as far as the list is
  // concerned, and a later send uploads it again under the same report id.
  if (auto written = write_crash_receipt(folder, report_id, unix_time_ms()); !written) {
    return fail(crash_receipt_error(written.error()));
  }
  return {};
}

Status clear_crash_reports(CrashReportSwitch& sw, const fs::path& folder) {
  auto guard = sw.try_lock();
  if (!guard) return fail(std::string(kCrashBusy));
  auto scanned = scan_crash_records(folder, SIZE_MAX);
  if (!scanned) return fail(std::string(kCrashClearFailed));
  for (const auto& r : *scanned) {
    VELTO_TRY(remove_crash_file(folder / (r.instance + ".json")));
    VELTO_TRY(remove_crash_file(folder / (r.instance + ".sent")));
  }
  return {};
}

void register_crash_report_commands(commands::Router& router, std::function<bool()> host_only) {
  if (!host_only) host_only = [] { return app::is_host_only(); };
  Runtime& rt = router.runtime();
  router.add_sync("crash_report_enabled", [host_only](Invocation& inv) {
    auto enabled = commands::args_of(inv).optional_boolean("enabled");
    if (!enabled) return inv.reject(Json(enabled.error())), void();
    if (auto access = window_access(inv, host_only()); !access) return reject(inv, access.error()), void();
    auto value = set_crash_reporting(crash_report_switch(), *enabled);
    if (!value) return reject(inv, value.error()), void();
    inv.responder().resolve_text(*value ? "true" : "false");
  });
  router.add_async("list_crash_reports", [&rt, host_only](Invocation inv) { return list_command(rt, host_only, std::move(inv)); });
  router.add_async("send_crash_report", [&rt, host_only](Invocation inv) { return send_command(rt, host_only, std::move(inv)); });
  router.add_async("clear_crash_reports", [&rt, host_only](Invocation inv) { return clear_command(rt, host_only, std::move(inv)); });
}

}  // namespace velto::session_log
