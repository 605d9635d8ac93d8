/*
 * Tests how the data directory follows from XDG_DATA_HOME and HOME. A table sets or unsets both
 * variables for each case and compares the resulting path. A second test changes the variable
 * between calls, which would expose a cached answer, and checks that asking creates nothing on
 * disk.
 */
#include "velto/platform/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velto::platform {
namespace {

// nullopt leaves the variable unset, which is distinct from set but empty.
struct EnvCase {
  const char* label;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string expected;
};

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(DataDir, FollowsTheEnvironment) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this absolute path must still be passed
  // over.
  const std::string bad_utf8 = "/data/\xff\xfe";
  const EnvCase cases[] = {
      {"absolute XDG_DATA_HOME", "/srv/data", "/home/u", "/srv/data/velto"},
      {"XDG_DATA_HOME kept as set", "/srv/data/", "/home/u", "/srv/data/velto"},
      {"HOME alone", std::nullopt, "/home/u", "/home/u/.local/share/velto"},
      {"neither", std::nullopt, std::nullopt, "./velto"},
      // The base-directory rules make empty and relative values invalid.
      {"empty XDG_DATA_HOME", "", "/home/u", "/home/u/.local/share/velto"},
      {"relative XDG_DATA_HOME", "data", "/home/u", "/home/u/.local/share/velto"},
      {"relative XDG_DATA_HOME, no HOME", "./data", std::nullopt, "./velto"},
      {"XDG_DATA_HOME not UTF-8", bad_utf8, "/home/u", "/home/u/.local/share/velto"},
      {"HOME not UTF-8", std::nullopt, bad_utf8, "./velto"},
      {"UTF-8 beyond ASCII", "/srv/d\xc3\xa4ta", "/home/u", "/srv/d\xc3\xa4ta/velto"},
  };
  for (const auto& c : cases) {
    // Each round settles both variables, so no case inherits a value from the one before.
    set_or_unset("XDG_DATA_HOME", c.xdg);
    set_or_unset("HOME", c.home);
    EXPECT_EQ(data_dir(), std::filesystem::path(c.expected)) << c.label;
  }
}

TEST(DataDir, IsComputedAfreshAndNeverCreated) {
  ::setenv("XDG_DATA_HOME", "/nonexistent-velto-a", 1);
  EXPECT_EQ(data_dir(), "/nonexistent-velto-a/velto");
  ::setenv("XDG_DATA_HOME", "/nonexistent-velto-b", 1);
  EXPECT_EQ(data_dir(), "/nonexistent-velto-b/velto");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-velto-b"));
}

}  // namespace
}  // namespace velto::platform
