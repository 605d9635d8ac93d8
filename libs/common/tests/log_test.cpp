/*
 * Checks which levels a filter lets through and what bytes the logger writes. The filter tests
 * build a Filter from text or from SPDLOG_LEVEL and query it directly, with no logger. The
 * LogLines and NoColor tests install a logger on a temporary file, emit through the free functions
 * and read the file back with lines_of. A second install is refused, so each of these tests must
 * start with no logger installed.
 */
#include "velto/common/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velto::log {
namespace {

// The flush and rewind must come before the first fgets, because a C stream needs repositioning
// between writing and reading. Each entry keeps its newline, and a line longer than 4095 bytes
// would be split over several entries.
std::vector<std::string> lines_of(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::vector<std::string> out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) out.emplace_back(buf);
  return out;
}

void emit_all_levels() {
  trace("velto_desktop", "t");
  debug("velto_desktop", "d");
  info("velto_desktop", "i");
  warn("velto_desktop", "w");
  error("velto_desktop", "e");
}

std::vector<std::string> levels_written(const Filter& filter) {
  std::vector<std::string> seen;
  for (Level l : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
    if (filter.allows(l, "velto_desktop")) seen.push_back(std::to_string(static_cast<int>(l)));
  }
  return seen;
}

TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* directives;  // nullptr: the variable is absent
    std::vector<std::string> levels;
  };
  // Levels are compared as their enum numbers in text, trace being 0 and error 4, so info and
  // above is 2, 3, 4.
  const std::vector<std::string> info_up = {"2", "3", "4"};
  const Case cases[] = {
      {nullptr, info_up},
      {"warn", {"3", "4"}},
      {"warning", {"3", "4"}},
      {"trace", {"0", "1", "2", "3", "4"}},
      {"off", {}},
      {"error", {"4"}},
      {"loud", info_up},               // does not parse: "info"
      {"info,velto_desktop=", info_up},  // missing level: "info"
      {"velto_desktop=debug", {"1", "2", "3", "4"}},
      {"error,velto_desktop=debug", {"1", "2", "3", "4"}},
      {"debug,other=error", {"1", "2", "3", "4"}},
      {"WARN", info_up},  // spdlog's level names are lower case
      {"", info_up},
  };
  for (const auto& c : cases) {
    if (c.directives == nullptr) {
      unsetenv("SPDLOG_LEVEL");
    } else {
      setenv("SPDLOG_LEVEL", c.directives, 1);
    }
    // The variable is read during this call, so it must be set first. In
    // "error,velto_desktop=debug" the directive naming the target wins over the bare level and
    // gives 1 to 4.
    EXPECT_EQ(levels_written(filter_from_env()), c.levels) << (c.directives ? c.directives : "(absent)");
  }
  unsetenv("SPDLOG_LEVEL");
}

// A target directive matches whole segments split at "::", so capture covers capture::x11 but not
// capturex, which is left to the bare warn level.
TEST(LogFilter, TargetDirectivesCoverChildTargets) {
  auto f = Filter::parse("warn,velto_desktop::capture=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->allows(Level::debug, "velto_desktop::capture"));
  EXPECT_TRUE(f->allows(Level::debug, "velto_desktop::capture::x11"));
  EXPECT_FALSE(f->allows(Level::debug, "velto_desktop::capturex"));
  EXPECT_FALSE(f->allows(Level::info, "velto_desktop"));
  EXPECT_TRUE(f->allows(Level::warn, "velto_desktop"));
}

TEST(LogLines, WarningLineHasTheFourKeysInOrder) {
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(install(Filter::fallback(), out));
  EXPECT_FALSE(install(Filter::fallback(), out));  // a second logger is ignored
  warn("velto_desktop", "shell_send_unavailable");
  info("velto_desktop::startup_animation", "ready", {{"delayMs", 500}, {"window", "main"}});
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u);
  // ordered_json keeps keys in the order they were parsed; the default json type sorts them, which
  // would hide the order checked below.
  auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(first["level"], "WARN");
  EXPECT_EQ(first["fields"], nlohmann::ordered_json({{"message", "shell_send_unavailable"}}));
  EXPECT_EQ(first["target"], "velto_desktop");
  std::string ts = first["timestamp"];
  EXPECT_EQ(ts.size(), 27u);  // 2026-12-16T19:40:00.123456Z
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_NE(lines[1].find("\"fields\":{\"message\":\"ready\",\"delayMs\":500,\"window\":\"main\"}"),
            std::string::npos);
  EXPECT_EQ(lines[1].find('\x1b'), std::string::npos);
}

TEST(LogLines, NothingIsWrittenBeforeInstallation) {
  EXPECT_FALSE(installed());
  emit_all_levels();  // must not crash or print
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(install(*Filter::parse("warn"), out));
  emit_all_levels();
  auto lines = lines_of(out);
  // Five calls before installation and five after it give two lines: the early ones are not kept
  // for later, and the warn filter drops trace, debug and info.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"level\":\"ERROR\""), std::string::npos);
}

}  // namespace
}  // namespace velto::log

namespace velto::log {
namespace {

// NO_COLOR has nothing to say about JSON lines: with it set or unset the bytes after
// the timestamp are the same.
class NoColor : public ::testing::TestWithParam<const char*> {};

TEST_P(NoColor, LinesAreTheSameBytes) {
  if (GetParam()) {
    setenv("NO_COLOR", GetParam(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(install(Filter::fallback(), out));
  warn("velto_desktop", "shell_send_unavailable", {{"reason", "no bus"}});
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  const std::string prefix = "{\"timestamp\":\"";
  ASSERT_EQ(line.rfind(prefix, 0), 0u);
  // The prefix is 14 characters and the timestamp 27, so the comparison starts at offset 41, on
  // the quote that closes the timestamp.
  EXPECT_EQ(line.substr(prefix.size() + 27),
            "\",\"level\":\"WARN\",\"fields\":{\"message\":\"shell_send_unavailable\",\"reason\":\"no bus\"},"
            "\"target\":\"velto_desktop\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Log, NoColor, ::testing::Values(nullptr, "1", ""));

}  // namespace
}  // namespace velto::log
