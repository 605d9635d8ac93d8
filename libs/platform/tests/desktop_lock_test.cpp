// test-env: display
#include "velto/platform/desktop_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "velto/test-support/raw_http.h"
#include "velto/test-support/xvfb_server.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_access.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using velto::testing::ScopedEnv;
using velto::testing::run_shell;

// A stand-in for gdbus on PATH: answers as the file "mode" says, and notes each run and
// its arguments.
constexpr const char* kFakeGdbus = R"sh(#!/bin/sh
d=$(dirname "$0")
echo run >> "$d/runs"
echo "$@" > "$d/args"
case "$(cat "$d/mode")" in
  unlocked) printf '(false,)\n' ;;
  locked) printf '(true,)\n' ;;
  no-newline) printf '(false,)' ;;
  other) printf '(true, false)\n' ;;
  missing-service) echo "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown" >&2; exit 1 ;;
  killed) kill -9 $$ ;;
  hang) sleep 60; printf '(true,)\n' ;;
esac
)sh";

class DesktopLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-lock-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "bin");
    fs::create_directory(dir_ / "empty");
    {
      std::ofstream f(dir_ / "bin" / "gdbus");
      f << kFakeGdbus;
    }
    chmod((dir_ / "bin" / "gdbus").c_str(), 0755);
    display_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ASSERT_FALSE(display_.empty());
    path_ = std::make_unique<ScopedEnv>("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    desktop_ = std::make_unique<ScopedEnv>("XDG_CURRENT_DESKTOP", std::nullopt);
    wayland_ = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt);
    session_ = std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "x11");
    set_desktop_lock_clock(&fake_now);
    forget_cache();
  }
  void TearDown() override {
    set_desktop_lock_clock(nullptr);
    install_portal_access(nullptr);
    fs::remove_all(dir_);
  }

  // An answer is reused for 250 ms of the lock state's clock, which the tests drive
  // themselves, so a slow machine cannot age an answer between two calls.
  static std::chrono::steady_clock::time_point fake_now() { return fake_time(); }
  static std::chrono::steady_clock::time_point& fake_time() {
    static std::chrono::steady_clock::time_point t{};
    return t;
  }
  static void forget_cache() { fake_time() += std::chrono::milliseconds(260); }

  void set_mode(const std::string& mode) {
    std::ofstream(dir_ / "bin" / "mode") << mode;
  }
  int runs() const {
    std::ifstream f(dir_ / "bin" / "runs");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  std::string args() const {
    std::ifstream f(dir_ / "bin" / "args");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static std::string answer(const Result<LockState>& r) {
    return r ? std::string(lock_state_text(*r)) : r.error();
  }

  fs::path dir_;
  std::string display_;
  std::unique_ptr<ScopedEnv> path_, desktop_, wayland_, session_;
};

TEST_F(DesktopLock, AnswersOfTheScreenSaverTool) {
  struct Case {
    const char* mode;
    std::optional<std::string> desktop;
    std::string display_suffix;  // ".9" names a screen the server lacks
    const char* expect;
  } cases[] = {
      {"unlocked", std::nullopt, "", "unlocked"},
      {"locked", "KDE", "", "locked"},
      // A wrong answer ends the query: no X server is asked (it could not be reached).
      {"no-newline", std::nullopt, "-unreachable", "input_desktop_state_unavailable"},
      {"other", std::nullopt, "", "input_desktop_state_unavailable"},
      // Not answered: a GNOME desktop is never judged by the X server.
      {"missing-service", "ubuntu:GNOME", "", "input_desktop_state_unavailable"},
      {"killed", "GNOME-Classic:GNOME", "", "input_desktop_state_unavailable"},
      {"missing-service", "KDE", "", "unlocked"},
      {"killed", std::nullopt, "", "unlocked"},
      {"missing-service", "KDE", "-unreachable", "linux_x11_unavailable"},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ScopedEnv display("DISPLAY", c.display_suffix.empty() ? display_ : ":4093");
    EXPECT_EQ(answer(desktop_lock_state()), c.expect) << c.mode << " " << c.desktop.value_or("-");
    forget_cache();
  }
  EXPECT_EQ(args(),
            "call --timeout 1 --session --dest org.gnome.ScreenSaver --object-path /org/gnome/ScreenSaver "
            "--method org.gnome.ScreenSaver.GetActive\n");
}

TEST_F(DesktopLock, WithoutTheTool) {
  ScopedEnv path("PATH", (dir_ / "empty").string());
  {
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    EXPECT_EQ(answer(desktop_lock_state()), "input_desktop_state_unavailable");
  }
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
}

TEST_F(DesktopLock, ScreenSaverStatesUnderX11) {
  set_mode("missing-service");
  // A running saver counts as locked; blanking switched off (Disabled) does not.
  ASSERT_EQ(run_shell("xset s activate"), 0);
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  forget_cache();
  ASSERT_EQ(run_shell("xset s reset"), 0);
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  forget_cache();
  ASSERT_EQ(run_shell("xset s off"), 0);
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
}

TEST_F(DesktopLock, HungToolIsEndedAndCountsAsNotAnswered) {
  set_mode("hang");
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  forget_cache();
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  EXPECT_EQ(answer(desktop_lock_state()), "input_desktop_state_unavailable");
  EXPECT_EQ(runs(), 2);
}

class LivePortal final : public PortalAccess {
 public:
  Result<std::vector<DisplayInfo>> stream_displays() override { return fail("linux_portal_closed"); }
  bool live_session() override { return true; }
};

TEST_F(DesktopLock, WaylandDecidesByTheLivePortalSession) {
  set_mode("missing-service");
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(answer(desktop_lock_state()), "input_desktop_state_unavailable");
  install_portal_access(std::make_shared<LivePortal>());
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  set_mode("locked");
  forget_cache();
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
}

TEST_F(DesktopLock, AnswerReusedPerDisplayValue) {
  set_mode("locked");
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  EXPECT_EQ(runs(), 1);
  {
    // The same server under another name is another key, and replaces the entry.
    ScopedEnv display("DISPLAY", display_ + ".0");
    set_mode("unlocked");
    EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
    EXPECT_EQ(runs(), 2);
  }
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  EXPECT_EQ(runs(), 3);
  forget_cache();
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  EXPECT_EQ(runs(), 4);
}

// Near the end of its 250 ms an answer is still served at once, and asked again on a
// helper thread whose answer replaces it: callers of a desktop in use never wait for
// the tool.
TEST_F(DesktopLock, AnAgingAnswerIsRefreshedBehindItsCallers) {
  set_mode("locked");
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  set_mode("unlocked");
  fake_time() += std::chrono::milliseconds(240);
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  EXPECT_TRUE(velto::testing::eventually([] { return answer(desktop_lock_state()) == "unlocked"; }));
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  EXPECT_EQ(runs(), 2);
}

TEST_F(DesktopLock, ErrorsAreNeverStored) {
  set_mode("locked");
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  {
    ScopedEnv display("DISPLAY", display_ + ".0");
    set_mode("other");
    EXPECT_EQ(answer(desktop_lock_state()), "input_desktop_state_unavailable");
    EXPECT_EQ(answer(desktop_lock_state()), "input_desktop_state_unavailable");
    EXPECT_EQ(runs(), 3);
  }
  // The stored answer survived the errors under the other key.
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  EXPECT_EQ(runs(), 3);
  {
    ScopedEnv display("DISPLAY", display_ + ".0");
    set_mode("unlocked");
    EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
    EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
    EXPECT_EQ(runs(), 4);
  }
}

TEST(GnomeDesktop, SubstringOfTheLoweredName) {
  EXPECT_TRUE(is_gnome_desktop("ubuntu:gnome"));
  EXPECT_TRUE(is_gnome_desktop("gnome"));
  EXPECT_TRUE(is_gnome_desktop("gnome-classic:gnome"));
  EXPECT_FALSE(is_gnome_desktop("GNOME"));
  EXPECT_FALSE(is_gnome_desktop("kde"));
  EXPECT_FALSE(is_gnome_desktop(""));
}

}  // namespace
}  // namespace velto::platform
