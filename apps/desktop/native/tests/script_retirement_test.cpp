// Retiring the file-manager scripts earlier versions installed: only the three exact
// contents move to the backup folder; everything else stays where it is.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "setup_hook.h"
#include "velto/test-support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velto::app::ScriptRetirement;
using velto::testing::read_file;
using velto::testing::TempDir;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  velto::testing::write_file(path, content);
}

const std::string kTurkish = "Velto ile g\xc3\xb6nder";
const std::string kEnglish = "Send with Velto";

std::vector<fs::path> backups(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "velto/script-backups", ec)) out.push_back(e.path());
  return out;
}

ScriptRetirement env_for(const fs::path& home) {
  ScriptRetirement env;
  env.xdg_data_home = home.c_str();
  return env;
}

TEST(ScriptRetirement, TheFixturesAreTheInstalledScripts) {
  // Sizes as installed; a changed byte would leave users' old scripts in place.
  EXPECT_EQ(velto::app::current_managed_script().size(), 411u);
  EXPECT_EQ(velto::app::intermediate_managed_script().size(), 429u);
  EXPECT_EQ(velto::app::oldest_managed_script().size(), 81u);
  EXPECT_NE(velto::app::intermediate_managed_script().find(
                "if [ \"$#\" -eq 0 ] && [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then\n"),
            std::string::npos);
}

TEST(ScriptRetirement, EachRecognisedContentMovesToABackupUnderAFreshName) {
  const std::vector<std::string> contents = {std::string(velto::app::current_managed_script()),
                                             velto::app::intermediate_managed_script(),
                                             std::string(velto::app::oldest_managed_script())};
  for (const auto& content : contents) {
    for (const auto& name : {kTurkish, kEnglish}) {
      TempDir home;
      write_file(home / "nautilus/scripts" / name, content);
      velto::app::retire_file_manager_scripts(env_for(home.path()));
      EXPECT_FALSE(fs::exists(home / "nautilus/scripts" / name)) << name;
      auto moved = backups(home.path());
      ASSERT_EQ(moved.size(), 1u) << name;
      EXPECT_TRUE(std::regex_match(moved[0].filename().string(),
                                   std::regex("nautilus-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.sh")))
          << moved[0];
      EXPECT_EQ(read_file(moved[0]), content);
      EXPECT_EQ(velto::testing::mode_of(home / "velto/script-backups") & 0077, 0u);
    }
  }
}

TEST(ScriptRetirement, BothNamesAreRetiredIndependently) {
  TempDir home;
  write_file(home / "nautilus/scripts" / kTurkish, std::string(velto::app::oldest_managed_script()));
  write_file(home / "nautilus/scripts" / kEnglish, "#!/bin/sh\necho mine\n");
  velto::app::retire_file_manager_scripts(env_for(home.path()));
  EXPECT_FALSE(fs::exists(home / "nautilus/scripts" / kTurkish));
  EXPECT_EQ(read_file(home / "nautilus/scripts" / kEnglish), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(backups(home.path()).size(), 1u);
}

TEST(ScriptRetirement, AnythingElseStaysWhereItIs) {
  const std::string oldest(velto::app::oldest_managed_script());
  struct Fixture {
    const char* what;
    std::function<void(const fs::path& scripts, const fs::path& elsewhere)> plant;
  };
  const std::vector<Fixture> fixtures = {
      {"other content", [&](const fs::path& s, const fs::path&) { write_file(s / kEnglish, oldest + "# edited\n"); }},
      {"without the last line feed",
       [&](const fs::path& s, const fs::path&) { write_file(s / kEnglish, oldest.substr(0, oldest.size() - 1)); }},
      {"a link to a recognised script",
       [&](const fs::path& s, const fs::path& e) {
         write_file(e / "real.sh", oldest);
         fs::create_symlink(e / "real.sh", s / kEnglish);
       }},
      {"an oversize file that starts with a recognised script",
       [&](const fs::path& s, const fs::path&) { write_file(s / kEnglish, oldest + std::string(8200, '#')); }},
      {"a folder", [&](const fs::path& s, const fs::path&) { fs::create_directories(s / kEnglish); }},
  };
  for (const auto& f : fixtures) {
    TempDir home, elsewhere;
    const fs::path scripts = home / "nautilus/scripts";
    fs::create_directories(scripts);
    f.plant(scripts, elsewhere.path());
    velto::app::retire_file_manager_scripts(env_for(home.path()));
    EXPECT_TRUE(fs::exists(fs::symlink_status(scripts / kEnglish))) << f.what;
    EXPECT_TRUE(backups(home.path()).empty()) << f.what;
    if (fs::exists(elsewhere / "real.sh")) EXPECT_EQ(read_file(elsewhere / "real.sh"), oldest);
  }
}

TEST(ScriptRetirement, AScriptSwappedBetweenTheTwoReadsStays) {
  const std::string oldest(velto::app::oldest_managed_script());
  struct Swap {
    const char* what;
    std::function<void(const std::string& path)> swap;
  };
  const std::vector<Swap> swaps = {
      // Same content, another inode.
      {"replaced file",
       [&](const std::string& path) {
         // Made while the old one still exists, so it cannot get the old inode back.
         write_file(path + ".new", oldest);
         fs::rename(path + ".new", path);
       }},
      // Same inode, other content.
      {"rewritten in place", [&](const std::string& path) { std::ofstream(path, std::ios::app) << "rm -rf ~\n"; }},
      {"replaced by a link",
       [&](const std::string& path) {
         fs::rename(path, path + ".orig");
         fs::create_symlink(path + ".orig", path);
       }},
  };
  for (const auto& s : swaps) {
    TempDir home;
    write_file(home / "nautilus/scripts" / kEnglish, oldest);
    ScriptRetirement env = env_for(home.path());
    env.after_first_read = s.swap;
    velto::app::retire_file_manager_scripts(env);
    EXPECT_TRUE(fs::exists(fs::symlink_status(home / "nautilus/scripts" / kEnglish))) << s.what;
    EXPECT_TRUE(backups(home.path()).empty()) << s.what;
  }
}

TEST(ScriptRetirement, TheDataHomeFallsBackToHomeAndIsOtherwiseSkipped) {
  const std::string oldest(velto::app::oldest_managed_script());
  for (const char* xdg : {"", "relative/share", static_cast<const char*>(nullptr)}) {
    TempDir home;
    write_file(home / ".local/share/nautilus/scripts" / kEnglish, oldest);
    ScriptRetirement env;
    env.xdg_data_home = xdg;
    env.home = home.path().c_str();
    velto::app::retire_file_manager_scripts(env);
    EXPECT_FALSE(fs::exists(home / ".local/share/nautilus/scripts" / kEnglish)) << (xdg ? xdg : "(unset)");
    EXPECT_EQ(backups(home / ".local/share").size(), 1u);
  }
  // Neither variable: nothing is looked at, not even the working directory.
  TempDir cwd;
  write_file(cwd / ".local/share/nautilus/scripts" / kEnglish, oldest);
  auto before = fs::current_path();
  fs::current_path(cwd.path());
  velto::app::retire_file_manager_scripts(ScriptRetirement{});
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(cwd / ".local/share/nautilus/scripts" / kEnglish));
}

}  // namespace
