// test-env: display bus
// Shell send behind a real shell: a send request that arrived before the application
// existed is announced once the set-up hook attaches it, a later one right away, and a
// stored activation token presents window "main" only while it is fresh.

#include "shell_send/selection.h"
#include "shell_send/shell_send_state.h"

#include "velto/test-support/temp_dir.h"
#include "velto/webview-shell/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace velto::shell_send {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;
using velto::testing::TempDir;

shell::Builder hidden_main_app(std::shared_ptr<ShellSendState> state) {
  shell::Builder b;
  auto ctx = shell::testing::fixture_context("com.velto.shellsendtest");
  ctx.config.windows[0].visible = false;  // revealing it is what is looked at
  b.context(std::move(ctx));
  b.manage(std::move(state));
  return b;
}

bool main_visible(const shell::AppHandle& app) {
  auto main = app.window("main");
  if (!main) return false;
  auto visible = main->is_visible();
  return visible.ok() && *visible;
}

// Counts the page's "shell-file-request" events (payloads must be null).
void listen_for_requests(Driver& d) {
  ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
  d.js("main",
       "window.requests = []; await window.__VELTO__.listen('shell-file-request', (e) => "
       "window.requests.push(e.payload)); return null;");
}

TEST(ShellSendAnnouncement, PendingRequestWaitsForTheApplication) {
  TempDir dir;
  velto::testing::write_file(dir / "a.txt", "abc");
  auto state = std::make_shared<ShellSendState>();
  // queued by the first start's own command line, before any window exists
  ASSERT_TRUE(queue_shell_file_request(*state, {(dir / "a.txt").string()}));
  shell::Builder b = hidden_main_app(state);
  int code = shell::testing::run_app(b, [&](shell::AppHandle app, Driver& d) {
    ASSERT_NO_FATAL_FAILURE(listen_for_requests(d));
    EXPECT_FALSE(main_visible(app));
    state->attach(app);
    ASSERT_TRUE(d.wait_for("main", "window.requests.length === 1"));
    EXPECT_EQ(d.js("main", "return window.requests;"), Json::array({nullptr}));
    EXPECT_TRUE(main_visible(app));

    // a selection error of a later start is announced at once
    record_selection_error(*state, "file_selection_unsupported");
    EXPECT_EQ(state->selection_error.load(), 3);
    ASSERT_TRUE(d.wait_for("main", "window.requests.length === 2"));

    // once closed, nothing more reaches the page
    state->close();
    record_selection_error(*state, "shell_send_invalid_selection");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.js("main", "return window.requests.length;"), 2);
  });
  EXPECT_EQ(code, 7);
}

TEST(ShellSendAnnouncement, NothingPendingAnnouncesNothing) {
  auto state = std::make_shared<ShellSendState>();
  shell::Builder b = hidden_main_app(state);
  int code = shell::testing::run_app(b, [&](shell::AppHandle app, Driver& d) {
    ASSERT_NO_FATAL_FAILURE(listen_for_requests(d));
    state->attach(app);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.js("main", "return window.requests.length;"), 0);
    EXPECT_FALSE(main_visible(app));
  });
  EXPECT_EQ(code, 7);
}

TEST(StartupTokenPresentation, OnlyAFreshTokenPresentsAndEachIsUsedOnce) {
  auto state = std::make_shared<ShellSendState>();
  shell::Builder b = hidden_main_app(state);
  int code = shell::testing::run_app(b, [&](shell::AppHandle app, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    auto store = [&](std::chrono::steady_clock::duration age) {
      auto slot = state->startup_token.lock();
      **slot = StartupToken{"token", std::chrono::steady_clock::now() - age};
    };
    auto stored = [&] {
      auto slot = state->startup_token.lock();
      return (*slot)->has_value();
    };
    EXPECT_FALSE(present_main_window_with_token(app));  // none stored
    store(11s);
    EXPECT_FALSE(present_main_window_with_token(app));  // too old: dropped
    EXPECT_FALSE(stored());
    EXPECT_FALSE(main_visible(app));
    store(-5s);  // received "after now": it cannot be aged, so it counts as fresh
    EXPECT_TRUE(present_main_window_with_token(app));
    EXPECT_FALSE(stored());
    store(1s);
    EXPECT_TRUE(present_main_window_with_token(app));
    EXPECT_FALSE(present_main_window_with_token(app));  // taken by the first presentation
    bool shown = false;
    for (auto end = std::chrono::steady_clock::now() + 20s; !shown && std::chrono::steady_clock::now() < end;) {
      shown = main_visible(app);
      if (!shown) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(shown);
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::shell_send
