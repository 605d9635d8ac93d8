// test-env: display bus
// The running instance's side of an idle-update exit behind a real shell: what makes it
// busy (busy windows, an installation, captures, LAN mode, the relaunch prerequisites
// on Wayland), and that only one accepted request can be pending.

#include "shell_send/handoff.h"
#include "state.h"
#include "updater/preconditions.h"
#include "updater/update_state.h"

#include "velto/test-support/xvfb_server.h"
#include "velto/webview-shell/testing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velto::updater {
namespace {

using shell::testing::Driver;

TEST(BusyWindows, Labels) {
  struct Case {
    const char* label;
    bool busy;
  };
  for (const Case& c : {Case{"remote-1234", true}, Case{"transfer-a", true}, Case{"indicator-1", true},
                        Case{"indicator-shared", false}, Case{"indicator-", true}, Case{"main", false},
                        Case{"controls-shared", false}, Case{"remote", false}, Case{"startup", false}}) {
    EXPECT_EQ(is_busy_window(c.label), c.busy) << c.label;
  }
}

TEST(IdleUpdateExit, WhatKeepsTheInstance) {
  auto update = std::make_shared<UpdateState>();
  auto shell_send = std::make_shared<shell_send::ShellSendState>();
  bool capturing = false, lan_live = false;
  update->idle.captures_running = [&] { return capturing; };
  update->idle.lan_live = [&] { return lan_live; };

  shell::Builder b;
  b.context(shell::testing::fixture_context("com.velto.idleexittest"));
  b.manage(update);
  b.manage(std::make_shared<AppState>());
  b.manage(shell_send);
  int code = shell::testing::run_app(b, [&](shell::AppHandle app, Driver&) {
    auto busy_because = [&](const char* what) {
      auto r = check_idle_update_exit(app);
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), "update_busy") << what;
    };
    EXPECT_TRUE(check_idle_update_exit(app));

    for (const char* label : {"remote-11111111-0000-4000-8000-000000000001", "transfer-1", "indicator-2"}) {
      shell::WindowConfig w;
      w.label = label;
      w.visible = false;
      auto window = app.create_window(w);
      ASSERT_TRUE(window) << window.error();
      busy_because(label);
      ASSERT_TRUE(window->destroy());
    }
    shell::WindowConfig shared;
    shared.label = "indicator-shared";
    shared.visible = false;
    ASSERT_TRUE(app.create_window(shared));
    EXPECT_TRUE(check_idle_update_exit(app));

    capturing = true;
    busy_because("a capture");
    capturing = false;
    lan_live = true;
    busy_because("LAN mode");
    lan_live = false;
    update->installing = true;
    busy_because("an installation");
    update->installing = false;

    {
      // on Wayland the relaunch needs the desktop file, which no test machine installs
      velto::testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-velto-test");
      auto r = check_idle_update_exit(app);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "update_desktop_launch_unavailable");
    }

    // forwarded requests: without the application attached, then one pending at most
    const std::vector<std::string> request = {"velto-desktop", "--request-idle-update-exit"};
    EXPECT_EQ(shell_send::handle_forwarded_command_line(*shell_send, request, std::nullopt).error(), "update_busy");
    shell_send->attach(app);
    EXPECT_TRUE(shell_send::handle_forwarded_command_line(*shell_send, request, std::nullopt));
    EXPECT_TRUE(shell_send->update_exit_requested.load());
    EXPECT_EQ(shell_send::handle_forwarded_command_line(*shell_send, request, std::nullopt).error(), "update_busy");
    shell_send->close();  // the serving thread would take it; nothing leaves here
    EXPECT_FALSE(shell_send->update_exit_requested.load());
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::updater
