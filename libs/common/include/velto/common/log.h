#pragma once
// Structured process logging: one JSON object per line,
//   {"timestamp":"<RFC 3339 UTC>","level":"WARN","fields":{"message":...},"target":"velto_desktop"}
// filtered by level and target. Nothing is written until a logger is installed, so
// processes that never install one (the command-line roles) stay silent.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Directives in spdlog's syntax: comma-separated, each a level ("warn") or a target
// with a level ("velto_desktop::capture=debug"). A target directive applies to that
// target and to every target below it ("a" covers "a::b"); the longest match wins.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter fallback();  // the single directive "info"
  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the default level
    Level level;
  };
  std::vector<Directive> directives_;
};

// The filter from the environment variable SPDLOG_LEVEL, or "info" when it is absent,
// not UTF-8, or any directive does not parse.
Filter filter_from_env();

// Installs the process-wide logger writing to `out`. A second installation is ignored
// and reports false.
bool install(Filter filter, std::FILE* out = stdout);
bool installed();

bool enabled(Level level, std::string_view target);

// Writes one event. `fields` holds the event's other fields (an object); "message"
// comes first in the written "fields" object.
void write(Level level, std::string_view target, std::string_view message,
           const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());

inline void trace(std::string_view target, std::string_view message,
                  const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) {
  write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) {
  write(Level::error, target, message, fields);
}

}  // namespace velto::log
