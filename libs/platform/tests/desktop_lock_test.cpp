// test-env: display bus
#include "velto/platform/desktop_lock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "velto/platform/displays.h"
#include "velto/platform/fd.h"
#include "velto/platform/portal_access.h"
#include "velto/test-support/fake_screen_saver.h"
#include "velto/test-support/raw_http.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using velto::testing::FakeScreenSaver;
using velto::testing::ScopedEnv;
using velto::testing::run_shell;

class DesktopLock : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ASSERT_FALSE(display_.empty());
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    screen_saver_ = std::make_unique<FakeScreenSaver>("absent");
    desktop_ = std::make_unique<ScopedEnv>("XDG_CURRENT_DESKTOP", std::nullopt);
    wayland_ = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt);
    session_ = std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "x11");
    set_desktop_lock_clock(&fake_now);
    forget_cache();
  }
  void TearDown() override {
    set_desktop_lock_clock(nullptr);
    install_portal_access(nullptr);
  }

  // An answer is reused for 250 ms of the lock state's clock, which the tests drive
  // themselves, so a slow machine cannot age an answer between two calls.
  static std::chrono::steady_clock::time_point fake_now() { return fake_time(); }
  static std::chrono::steady_clock::time_point& fake_time() {
    static std::chrono::steady_clock::time_point t{};
    return t;
  }
  static void forget_cache() { fake_time() += std::chrono::milliseconds(260); }

  void set_mode(const std::string& mode) { screen_saver_->answer(mode); }
  int calls() const { return screen_saver_->calls(); }
  static std::string answer(const Result<LockState>& r) {
    return r ? std::string(lock_state_text(*r)) : r.error();
  }

  velto::testing::TempDir dir_;
  std::string display_;
  std::unique_ptr<FakeScreenSaver> screen_saver_;
  std::unique_ptr<ScopedEnv> desktop_, wayland_, session_;
};

TEST_F(DesktopLock, AnswersOfTheScreenSaver) {
  struct Case {
    const char* mode;
    std::optional<std::string> desktop;
    bool unreachable_x;  // DISPLAY names a server that is not there
    const char* expect;
  } cases[] = {
      {"unlocked", std::nullopt, false, "unlocked"},
      {"locked", "KDE", false, "locked"},
      // A reply of another type ends the query: no X server is asked (it could not be
      // reached).
      {"other", std::nullopt, true, "input_desktop_state_unavailable"},
      // Not answered: a GNOME desktop is never judged by the X server.
      {"absent", "ubuntu:GNOME", false, "input_desktop_state_unavailable"},
      {"error", "GNOME-Classic:GNOME", false, "input_desktop_state_unavailable"},
      {"absent", "KDE", false, "unlocked"},
      {"error", std::nullopt, false, "unlocked"},
      {"absent", "KDE", true, "linux_x11_unavailable"},
  };
  int asked = 0;
  for (const auto& c : cases) {
    set_mode(c.mode);
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ScopedEnv display("DISPLAY", c.unreachable_x ? ":4093" : display_);
    EXPECT_EQ(answer(desktop_lock_state()), c.expect) << c.mode << " " << c.desktop.value_or("-");
    // Each question is one GetActive call on the screen saver's path and interface.
    if (std::string(c.mode) != "absent") ++asked;
    EXPECT_EQ(calls(), asked) << c.mode;
    forget_cache();
  }
}

TEST_F(DesktopLock, WithoutABus) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "none").string());
  {
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    EXPECT_EQ(answer(desktop_lock_state()), "input_desktop_state_unavailable");
  }
  forget_cache();
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
}

TEST_F(DesktopLock, ScreenSaverStatesUnderX11) {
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

TEST_F(DesktopLock, UnansweredCallCountsAsNotAnswered) {
  set_mode("hang");
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  forget_cache();
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  EXPECT_EQ(answer(desktop_lock_state()), "input_desktop_state_unavailable");
  EXPECT_EQ(calls(), 2);
}

// A bus that accepts the connection and never answers the handshake: the question
// gives up and decides by the session; once that attempt has ended, the next question
// connects to the bus the address now names.
TEST_F(DesktopLock, WedgedBusIsGivenUp) {
  const fs::path socket_path = dir_.path() / "wedged";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  set_mode("locked");
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());
    EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
    forget_cache();
  }
  listener.reset();
  EXPECT_TRUE(velto::testing::eventually([] {
    forget_cache();
    return answer(desktop_lock_state()) == "locked";
  }));
}

class LivePortal final : public PortalAccess {
 public:
  Result<std::vector<DisplayInfo>> stream_displays() override { return fail("linux_portal_closed"); }
  bool live_session() override { return true; }
};

TEST_F(DesktopLock, WaylandDecidesByTheLivePortalSession) {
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
  EXPECT_EQ(calls(), 1);
  {
    // The same server under another name is another key, and replaces the entry.
    ScopedEnv display("DISPLAY", display_ + ".0");
    set_mode("unlocked");
    EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
    EXPECT_EQ(calls(), 2);
  }
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  EXPECT_EQ(calls(), 3);
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  EXPECT_EQ(calls(), 3);
  forget_cache();
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  EXPECT_EQ(calls(), 4);
}

// Near the end of its 250 ms an answer is still served at once, and asked again on a
// helper thread whose answer replaces it: callers of a desktop in use never wait for
// the screen saver.
TEST_F(DesktopLock, AnAgingAnswerIsRefreshedBehindItsCallers) {
  set_mode("locked");
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  set_mode("unlocked");
  fake_time() += std::chrono::milliseconds(240);
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  EXPECT_TRUE(velto::testing::eventually([] { return answer(desktop_lock_state()) == "unlocked"; }));
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
  EXPECT_EQ(calls(), 2);
}

TEST_F(DesktopLock, ErrorsAreNeverStored) {
  set_mode("locked");
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  {
    ScopedEnv display("DISPLAY", display_ + ".0");
    set_mode("other");
    EXPECT_EQ(answer(desktop_lock_state()), "input_desktop_state_unavailable");
    EXPECT_EQ(answer(desktop_lock_state()), "input_desktop_state_unavailable");
    EXPECT_EQ(calls(), 3);
  }
  // The stored answer survived the errors under the other key.
  EXPECT_EQ(answer(desktop_lock_state()), "locked");
  EXPECT_EQ(calls(), 3);
  {
    ScopedEnv display("DISPLAY", display_ + ".0");
    set_mode("unlocked");
    EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
    EXPECT_EQ(answer(desktop_lock_state()), "unlocked");
    EXPECT_EQ(calls(), 4);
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
