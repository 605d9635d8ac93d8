// The crash report payload's line readers: each input line as an event log line and
// as a diagnostic log line of one crashed run, for a run that ended and one that did
// not. Sessions stay within 16 and within the run's time window; every diagnostic
// summary carries its text names and a UUID session id. A line read by the fast event
// line scanner counts as the strict parser reads it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session_log/crash_reports.h"
#include "session_log/diagnostic_record.h"

namespace sl = velto::session_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  sl::CrashLifecycle ended;
  ended.instance = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ended.pid = 4242;
  ended.version = "0.1.165";
  ended.started_at = 1000;
  ended.ended_at = 2000;
  ended.kind = "panic";
  sl::CrashLifecycle open = ended;
  open.ended_at.reset();
  open.kind = "interrupted";
  std::vector<sl::CrashSessionSummary> a, b;
  while (true) {
    const auto lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    sl::add_crash_event_line(line, ended, 2000, a);
    sl::add_crash_event_line(line, open, 3000, b);
    // A line in the writer's own form is read without the JSON parser; the same line
    // with a space after its first brace goes to the parser and must count alike.
    if (!line.empty() && line.front() == '{') {
      const std::string spaced = "{ " + std::string(line.substr(1));
      for (const auto* r : {&ended, &open}) {
        std::vector<sl::CrashSessionSummary> fast, full;
        sl::add_crash_event_line(line, *r, 3000, fast);
        sl::add_crash_event_line(spaced, *r, 3000, full);
        if (fast.size() != full.size()) std::abort();
        for (std::size_t i = 0; i < fast.size(); ++i) {
          if (fast[i].session_id != full[i].session_id || fast[i].role != full[i].role ||
              fast[i].requested_at != full[i].requested_at || fast[i].started_at != full[i].started_at ||
              fast[i].ended_at != full[i].ended_at) {
            std::abort();
          }
        }
      }
    }
    for (const auto* r : {&ended, &open}) {
      if (auto s = sl::crash_diagnostic_line(line, *r)) {
        if (!s->is_object() || !s->contains("origin") || !s->contains("stage") || !s->contains("atMs") ||
            !sl::is_uuid_text(s->at("sessionId").get<std::string>())) {
          std::abort();
        }
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  for (const auto* list : {&a, &b}) {
    if (list->size() > sl::kCrashPayloadSessions) std::abort();
    const std::uint64_t upper = list == &a ? 2000 : 3000;
    for (const auto& s : *list) {
      for (const auto& at : {s.requested_at, s.started_at, s.ended_at}) {
        if (at && (*at < 1000 || *at > upper)) std::abort();
      }
      if (s.role != "host" && s.role != "controller") std::abort();
    }
  }
  return 0;
}
