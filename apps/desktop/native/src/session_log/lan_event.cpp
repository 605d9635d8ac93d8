// unity: own
#include "session_log/lan_event.h"

#include <array>

#include <nlohmann/json.hpp>

#include "local_lan/lan_error.h"
#include "session_log/log_files.h"
#include "velto/common/json.h"
#include "version.h"

namespace velto::session_log {
namespace {

constexpr std::array<std::string_view, 5> kStages = {"handshake", "authentication", "send", "receive",
                                                     "ended"};

bool known_stage(std::string_view stage) {
  for (auto s : kStages) {
    if (s == stage) return true;
  }
  return false;
}

// Every public code but the refusal of a connection to oneself, which is not a fault
// of the link worth keeping.
bool logged_code(std::string_view code) { return code != "self_connection"; }

}  // namespace

std::string lan_event_log_line(bool is_controller, std::string_view stage, std::string_view code,
                               std::uint64_t at_ms) {
  nlohmann::json line = nlohmann::json::object();
  line["at"] = at_ms;
  line["code"] = code;
  line["role"] = is_controller ? "controller" : "host";
  line["stage"] = stage;
  line["version"] = std::string(app_version());
  return json::write_sorted(line);
}

void append_lan_event(bool is_controller, std::string_view stage, std::string_view error) noexcept {
  const std::string_view code = local_lan::LanError::end_reason(error);
  if (!known_stage(stage) || !logged_code(code)) return;
  try {
    with_log_file_lock([&] {
      // The clock is read under the lock so "at" never runs backwards through the file;
      // before the epoch it reads 0.
      (void)append_log_line(LogKind::lan, lan_event_log_line(is_controller, stage, code, unix_time_ms()));
    });
  } catch (...) {
    // Out of memory while building the line: nothing is written, LAN mode goes on.
  }
}

}  // namespace velto::session_log
