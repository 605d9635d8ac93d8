// test-env: display bus
// The startup window, the window commands and the window-event listener behind a real
// shell: the set-up hook opens "startup" while window "main" stays hidden, the page's
// two commands and the fallback reveal "main", and destroying "main" takes the session
// windows along.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "account_refresh.h"
#include "app.h"
#include "commands.h"
#include "setup_hook.h"
#include "shell_send/shell_send_state.h"
#include "startup_animation.h"
#include "velto/common/runtime.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"
#include "velto/webview-shell/testing.h"
#include "window_commands.h"
#include "window_hooks.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;

// The page of the window's own URL, not the blank document before it.
const std::string kLoaded = "location.protocol === 'velto:' && document.readyState === 'complete' && !!window.__VELTO__";
const std::string kSession = "4f7d0c3a-8e0b-4e0f-9a51-6b7c8d9e0f10";

// Runs `fn` on the GTK main thread and waits for its result.
template <class F>
auto on_main(const shell::AppHandle& app, F fn) {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  EXPECT_TRUE(app.run_on_main([done, fn] { done->set_value(fn()); }));
  EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
  return result.get();
}

bool eventually(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

bool visible(const shell::AppHandle& app, std::string_view label) {
  auto w = app.window(label);
  if (!w) return false;
  auto v = w->is_visible();
  return v.ok() && *v;
}

// The application as the program assembles it, on the shell's fixture pages: window
// "main" hidden, the startup and window commands, the set-up hook and the listener.
class StartupWindow : public ::testing::Test {
 protected:
  // The fallback stays out of the way of the scenarios that drive the page; the one
  // that waits for it sets it short.
  void SetUp() override {
    set_token_presenter(nullptr);
    set_startup_timers({std::chrono::milliseconds(500), std::chrono::minutes(10)});
  }
  void TearDown() override {
    set_token_presenter(nullptr);
    set_startup_timers({});
  }

  int run(std::function<void(shell::AppHandle, Driver&)> scenario) {
    testing::ScopedEnv data("XDG_DATA_HOME", data_.path().string());
    Runtime runtime;
    commands::Router router(runtime);
    register_startup_commands(router);
    register_window_commands(router);

    shell::Context ctx = shell::testing::fixture_context("com.velto.startuptest");
    if (!policy_.empty()) ctx.config.content_security_policy = policy_;
    // "main" only, hidden: the set-up hook opens "startup" (unless a test keeps the
    // fixture's own window of that label in the way).
    if (!startup_label_taken_) ctx.config.windows.resize(1);
    for (auto& w : ctx.config.windows) w.visible = w.label != "main";
    shell::Builder b;
    b.context(std::move(ctx));
    b.manage(std::make_shared<StartupState>());
    b.manage(shell_send_);
    b.on_window_event(on_main_window_event);
    b.on_page_load(tune_webview_window);
    b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
    std::thread worker;
    b.on_setup([&](shell::AppHandle app) -> Status {
      Status s = setup_app(app, runtime);
      worker = std::thread([app, scenario] {
        Driver d(app);
        scenario(app, d);
        app.exit(7);
      });
      return s;
    });
    auto app = b.build();
    EXPECT_TRUE(app.ok());
    if (!app) return -1;
    int code = app->run();
    worker.join();
    return code;
  }

  static Json call(Driver& d, const std::string& label, const std::string& name, const Json& args = Json::object()) {
    return d.js(label, "try { return { ok: await __VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() +
                           ") }; } catch (e) { return { err: typeof e === 'string' ? e : String(e) }; }");
  }
  // For a call that ends its own window: the page may be gone before any answer.
  static void send(Driver& d, const std::string& label, const std::string& name) {
    d.js(label, "__VELTO__.invoke(" + Json(name).dump() + ", {}).catch(() => {}); return true;");
  }

  bool startup_label_taken_ = false;
  std::string policy_;  // empty: the fixture's own
  testing::TempDir data_;
  std::shared_ptr<shell_send::ShellSendState> shell_send_ = std::make_shared<shell_send::ShellSendState>();
};

const Json kNull = Json{{"ok", nullptr}};
const Json kUnavailable = Json{{"err", "startup_window_unavailable"}};

TEST_F(StartupWindow, ReadyRevealsMainAndTheEndClosesTheStartupWindow) {
  int code = run([&](shell::AppHandle app, Driver& d) {
    auto& startup = app.expect_state<StartupState>();
    ASSERT_TRUE(d.wait_for("startup", kLoaded));
    ASSERT_TRUE(d.wait_for("main", kLoaded));
    EXPECT_FALSE(visible(app, "startup"));
    EXPECT_FALSE(visible(app, "main"));
    EXPECT_EQ(on_main(app, [&] { return gtk_window_get_title(app.window("startup")->gtk_window()) ==
                                         std::string(gtk_window_get_title(app.window("main")->gtk_window())); }),
              true);

    // Only the startup page may report; nothing changes otherwise.
    EXPECT_EQ(call(d, "main", "startup_animation_ready"), kUnavailable);
    EXPECT_EQ(call(d, "main", "finish_startup_animation"), kUnavailable);
    EXPECT_EQ(startup.phase(), StartupPhase::shown);
    // A request to show "main" is held back while the animation runs.
    EXPECT_EQ(call(d, "main", "reveal_main_window"), kNull);
    EXPECT_FALSE(visible(app, "main"));

    EXPECT_EQ(call(d, "startup", "startup_animation_ready"), kNull);
    EXPECT_TRUE(visible(app, "startup"));
    EXPECT_EQ(startup.phase(), StartupPhase::ready);
    EXPECT_TRUE(eventually([&] { return visible(app, "main"); }));
    EXPECT_TRUE(on_main(app, [&] { return startup.revealed; }));
    // A second "ready" answers null and changes nothing.
    EXPECT_EQ(call(d, "startup", "startup_animation_ready"), kNull);
    EXPECT_EQ(startup.phase(), StartupPhase::ready);

    send(d, "startup", "finish_startup_animation");
    EXPECT_TRUE(eventually([&] { return !app.window("startup"); }));
    EXPECT_EQ(startup.phase(), StartupPhase::finished);
    EXPECT_TRUE(visible(app, "main"));
    EXPECT_EQ(call(d, "main", "reveal_main_window"), kNull);
  });
  EXPECT_EQ(code, 7);
}

TEST_F(StartupWindow, APageThatNeverReportsIsEndedByTheFallback) {
  set_startup_timers({std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
  int code = run([&](shell::AppHandle app, Driver&) {
    EXPECT_TRUE(eventually([&] { return !app.window("startup") && visible(app, "main"); }));
    EXPECT_EQ(app.expect_state<StartupState>().phase(), StartupPhase::finished);
  });
  EXPECT_EQ(code, 7);
}

TEST_F(StartupWindow, TheEndBeforeReadyRevealsMainAndALateReadyChangesNothing) {
  std::atomic<int> presented{0};
  int code = run([&](shell::AppHandle app, Driver& d) {
    ASSERT_TRUE(d.wait_for("startup", kLoaded));
    ASSERT_TRUE(d.wait_for("main", kLoaded));
    // A fresh hand-off token presents "main" itself: the reveal then shows nothing.
    set_token_presenter([&](const shell::AppHandle&) {
      ++presented;
      return true;
    });
    send(d, "startup", "finish_startup_animation");
    EXPECT_TRUE(eventually([&] { return !app.window("startup"); }));
    EXPECT_EQ(presented.load(), 1);
    EXPECT_TRUE(on_main(app, [&] { return app.expect_state<StartupState>().revealed; }));
    EXPECT_FALSE(visible(app, "main"));
    set_token_presenter(nullptr);
    // The animation is over: showing "main" is no longer held back.
    EXPECT_EQ(call(d, "main", "reveal_main_window"), kNull);
    EXPECT_TRUE(visible(app, "main"));
    EXPECT_EQ(app.expect_state<StartupState>().phase(), StartupPhase::finished);
  });
  EXPECT_EQ(code, 7);
}

// A second instance's command line reaches show_main_window on the hand-off thread;
// the reveal flag it reads is the main thread's, so the decision is taken there.
TEST_F(StartupWindow, AShowFromTheHandOffThreadIsDecidedOnTheMainThread) {
  std::atomic<int> presented{0};
  std::atomic<int> presented_off_main{0};
  int code = run([&](shell::AppHandle app, Driver& d) {
    ASSERT_TRUE(d.wait_for("startup", kLoaded));
    ASSERT_TRUE(d.wait_for("main", kLoaded));
    set_token_presenter([&](const shell::AppHandle& a) {
      ++presented;
      if (!a.on_main_thread()) ++presented_off_main;
      return false;
    });
    ASSERT_FALSE(app.on_main_thread());
    // During the animation: held back, whichever thread asks.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(show_main_window(app));
    EXPECT_TRUE(on_main(app, [] { return true; }));  // the posted decisions have run
    EXPECT_FALSE(visible(app, "main"));
    EXPECT_EQ(presented.load(), 0);

    send(d, "startup", "finish_startup_animation");
    EXPECT_TRUE(eventually([&] { return !app.window("startup") && visible(app, "main"); }));
    const int by_reveal = presented.load();
    EXPECT_TRUE(show_main_window(app));
    EXPECT_TRUE(eventually([&] { return presented.load() == by_reveal + 1; }));
    EXPECT_EQ(presented_off_main.load(), 0);
    set_token_presenter(nullptr);
  });
  EXPECT_EQ(code, 7);
}

// Both pages come with the application's policy, and the page cannot reach any origin
// the policy does not name.
TEST_F(StartupWindow, BothPagesCarryTheApplicationsPolicyAndItHoldsForConnections) {
  policy_ = content_security_policy();
  std::string connect = "'self' velto-ipc://localhost";
  for (std::string_view url : account::service_base_urls()) {
    const std::string host(url.substr(std::string_view("https://").size()));
    connect += " https://" + host + " wss://" + host;
  }
  connect += " http://127.0.0.1:*";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"default-src", "'self'"},          {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"}, {"img-src", "'self' data: blob:"},
      {"font-src", "'self' data:"},       {"media-src", "'self' data: blob:"},
      {"worker-src", "'self' blob:"},     {"connect-src", connect},
      {"object-src", "'none'"},           {"base-uri", "'none'"},
      {"frame-src", "'none'"},            {"form-action", "'none'"},
  };
  int code = run([&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("startup", kLoaded));
    ASSERT_TRUE(d.wait_for("main", kLoaded));
    for (const char* label : {"main", "startup"}) {
      SCOPED_TRACE(label);
      Json served = d.js(label, "const r = await fetch(location.href); return [new URL(location.href).pathname, "
                                "r.headers.get('Content-Security-Policy')];");
      ASSERT_TRUE(served.is_array() && served[1].is_string()) << served.dump();
      EXPECT_EQ(served[0], std::string(label) == "main" ? "/index.html" : "/startup.html");
      std::vector<std::pair<std::string, std::string>> directives;
      std::string text = served[1];
      for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = std::min(text.find("; ", at), text.size());
        std::string d = text.substr(at, end - at);
        const std::size_t space = d.find(' ');
        directives.emplace_back(d.substr(0, space), space == std::string::npos ? "" : d.substr(space + 1));
        at = end + 2;
      }
      ASSERT_EQ(directives.size(), expected.size()) << text;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(directives[i].first, expected[i].first);
        // The shell adds the page's own script hashes and style nonce to these two.
        if (expected[i].first == "script-src" || expected[i].first == "style-src") {
          EXPECT_EQ(directives[i].second.rfind(expected[i].second, 0), 0u) << directives[i].second;
        } else {
          EXPECT_EQ(directives[i].second, expected[i].second);
        }
      }
    }
    Json blocked = d.js("main", R"(
      const seen = [];
      document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective + ' ' + e.blockedURI));
      try { await fetch('http://127.0.0.1:9/loopback'); } catch (e) {}
      try { await fetch('https://example.invalid/steal'); } catch (e) {}
      try { new WebSocket('wss://example.invalid/steal'); } catch (e) { seen.push('connect-src threw'); }
      for (let i = 0; i < 100 && seen.length < 2; ++i) await new Promise(r => setTimeout(r, 50));
      return seen;)");
    ASSERT_TRUE(blocked.is_array()) << blocked.dump();
    bool https_blocked = false, wss_blocked = false;
    for (const auto& b : blocked) {
      const std::string seen = b.get<std::string>();
      EXPECT_EQ(seen.rfind("connect-src", 0), 0u) << seen;
      EXPECT_EQ(seen.find("127.0.0.1"), std::string::npos) << seen;
      https_blocked = https_blocked || seen.find("https://example.invalid") != std::string::npos;
      wss_blocked = wss_blocked || seen.find("wss://example.invalid") != std::string::npos || seen.ends_with("threw");
    }
    EXPECT_TRUE(https_blocked) << blocked.dump();
    EXPECT_TRUE(wss_blocked) << blocked.dump();
  });
  EXPECT_EQ(code, 7);
}

TEST_F(StartupWindow, AStartupWindowThatCannotBeMadeRevealsMainAtOnce) {
  startup_label_taken_ = true;
  int code = run([&](shell::AppHandle app, Driver&) {
    EXPECT_EQ(app.expect_state<StartupState>().phase(), StartupPhase::finished);
    EXPECT_TRUE(visible(app, "main"));
    EXPECT_TRUE(on_main(app, [&] { return app.expect_state<StartupState>().revealed; }));
  });
  EXPECT_EQ(code, 7);
}

TEST_F(StartupWindow, PageLoadsTuneTheControlsAndIndicatorWindows) {
  int code = run([&](shell::AppHandle app, Driver& d) {
    for (const char* label : {"controls-shared", "indicator-shared", "notes"}) {
      shell::WindowConfig c;
      c.label = label;
      c.url = "startup.html";
      c.resizable = false;
      ASSERT_TRUE(app.create_window(c).ok()) << label;
      ASSERT_TRUE(d.wait_for(label, kLoaded)) << label;
    }
    struct Seen {
      int request_w, request_h;
      bool accept_focus, focus_on_map, resizable;
    };
    auto seen = [&](const char* label) {
      return on_main(app, [&] {
        auto w = app.window(label);
        Seen s{};
        gtk_widget_get_size_request(GTK_WIDGET(w->webview().widget()), &s.request_w, &s.request_h);
        s.accept_focus = gtk_window_get_accept_focus(w->gtk_window());
        s.focus_on_map = gtk_window_get_focus_on_map(w->gtk_window());
        s.resizable = gtk_window_get_resizable(w->gtk_window());
        return s;
      });
    };
    // The size request is posted as a job of its own; it has run once a later job has.
    (void)on_main(app, [] { return true; });
    Seen controls = seen("controls-shared"), indicator = seen("indicator-shared"), notes = seen("notes");
    EXPECT_EQ(std::make_pair(controls.request_w, controls.request_h), std::make_pair(1, 1));
    EXPECT_EQ(std::make_pair(indicator.request_w, indicator.request_h), std::make_pair(1, 1));
    EXPECT_EQ(std::make_pair(notes.request_w, notes.request_h), std::make_pair(-1, -1));
    EXPECT_TRUE(controls.accept_focus);
    EXPECT_FALSE(controls.focus_on_map);
    EXPECT_TRUE(indicator.focus_on_map);  // indicators get no focus rules
    // Under X11 the windows keep their own resizable setting.
    EXPECT_FALSE(controls.resizable);
    EXPECT_FALSE(notes.resizable);

    // Under Wayland every window is kept resizable, also against a later change.
    EXPECT_TRUE(on_main(app, [] { return setenv("WAYLAND_DISPLAY", "", 1) == 0; }));
    shell::WindowConfig c;
    c.label = "remote-" + kSession;
    c.url = "startup.html";
    c.resizable = false;
    ASSERT_TRUE(app.create_window(c).ok());
    ASSERT_TRUE(d.wait_for(c.label, kLoaded));
    EXPECT_TRUE(on_main(app, [&] { return gtk_window_get_resizable(app.window(c.label)->gtk_window()); }));
    EXPECT_TRUE(on_main(app, [&] {
      GtkWindow* w = app.window(c.label)->gtk_window();
      gtk_window_set_resizable(w, FALSE);
      return gtk_window_get_resizable(w);
    }));
    EXPECT_TRUE(on_main(app, [] { return unsetenv("WAYLAND_DISPLAY") == 0; }));
  });
  EXPECT_EQ(code, 7);
}

TEST_F(StartupWindow, DestroyingMainClosesTheSessionWindowsAndStopsTheHostServices) {
  int code = run([&](shell::AppHandle app, Driver& d) {
    ASSERT_TRUE(d.wait_for("startup", kLoaded));
    // Focus changes of "main" alone are noted for the host diagnostic tick.
    EXPECT_EQ(on_main(app, [&] {
                MAIN_WINDOW_FOCUS.store(0);
                on_main_window_event(*app.window("startup"), {shell::WindowEvent::focus_changed, true});
                std::uint8_t untouched = MAIN_WINDOW_FOCUS.load();
                on_main_window_event(*app.window("main"), {shell::WindowEvent::focus_changed, true});
                std::uint8_t focused = MAIN_WINDOW_FOCUS.load();
                on_main_window_event(*app.window("main"), {shell::WindowEvent::focus_changed, false});
                return std::vector<int>{untouched, focused, MAIN_WINDOW_FOCUS.load()};
              }),
              (std::vector<int>{0, 2, 1}));
    for (const char* label : {"remote-4f7d0c3a-8e0b-4e0f-9a51-6b7c8d9e0f10", "controls-shared", "transfer-1",
                              "identities-desk", "startup-notes", "notes"}) {
      shell::WindowConfig c;
      c.label = label;
      c.visible = false;
      ASSERT_TRUE(app.create_window(c).ok()) << label;
    }
    ASSERT_TRUE(app.window("main")->destroy().ok());
    EXPECT_TRUE(eventually([&] { return !app.window("remote-" + kSession); }));
    auto labels = app.window_labels();
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"notes", "startup-notes"}));
    EXPECT_EQ(app.expect_state<StartupState>().phase(), StartupPhase::finished);
    EXPECT_TRUE(shell_send_->exiting.load());  // the host services were stopped
  });
  EXPECT_EQ(code, 7);
}

TEST_F(StartupWindow, AttachSessionControlsMakesTheControlsTransientForTheirRemoteView) {
  int code = run([&](shell::AppHandle app, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", kLoaded));
    const Json unavailable = Json{{"err", "controls_window_unavailable"}};
    // Before the front end opened the controls window, nothing changes.
    EXPECT_EQ(call(d, "main", "attach_session_controls", {{"sessionId", kSession}}), unavailable);

    for (std::string label : {"remote-" + kSession, std::string("controls-shared")}) {
      shell::WindowConfig c;
      c.label = label;
      c.url = "startup.html";
      ASSERT_TRUE(app.create_window(c).ok()) << label;
    }
    ASSERT_TRUE(d.wait_for("remote-" + kSession, kLoaded));
    std::string upper = kSession;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The remote view is looked up under the id exactly as given.
    EXPECT_EQ(call(d, "main", "attach_session_controls", {{"sessionId", upper}}), unavailable);
    EXPECT_EQ(call(d, "main", "attach_session_controls", {{"sessionId", "not-a-uuid"}}), unavailable);
    EXPECT_EQ(call(d, "remote-" + kSession, "attach_session_controls", {{"sessionId", kSession}}), unavailable);
    auto transient = [&] {
      return on_main(app, [&] {
        return gtk_window_get_transient_for(app.window("controls-shared")->gtk_window()) ==
               app.window("remote-" + kSession)->gtk_window();
      });
    };
    EXPECT_FALSE(transient());

    EXPECT_EQ(call(d, "main", "attach_session_controls", {{"sessionId", kSession}}), kNull);
    EXPECT_TRUE(transient());
    EXPECT_TRUE(on_main(app, [&] {
      GtkWindow* controls = app.window("controls-shared")->gtk_window();
      return gtk_window_get_accept_focus(controls) && !gtk_window_get_focus_on_map(controls) &&
             !gtk_window_get_destroy_with_parent(controls);
    }));
    // A missing argument is the router's argument error, even from the wrong window.
    Json missing = call(d, "remote-" + kSession, "attach_session_controls");
    ASSERT_TRUE(missing.contains("err"));
    EXPECT_NE(missing["err"], "controls_window_unavailable");

    // Closing the remote view leaves the controls open.
    ASSERT_TRUE(app.window("remote-" + kSession)->destroy().ok());
    EXPECT_TRUE(eventually([&] { return !app.window("remote-" + kSession); }));
    EXPECT_TRUE(app.window("controls-shared").has_value());
  });
  EXPECT_EQ(code, 7);
}

TEST_F(StartupWindow, TheRemoteAndPassiveWindowChecks) {
  int code = run([&](shell::AppHandle app, Driver& d) {
    shell::WindowConfig c;
    c.label = "remote-" + kSession;
    c.url = "startup.html";
    ASSERT_TRUE(app.create_window(c).ok());
    ASSERT_TRUE(d.wait_for("main", kLoaded));
    ASSERT_TRUE(d.wait_for(c.label, kLoaded));
    const Json denied = Json{{"err", "permission_denied"}};
    struct Case {
      std::string from;
      std::string command;
      Json args;
      Json expected;
    };
    const std::string hex64(64, 'a');
    const std::vector<Case> cases = {
        {"main", "foreground_remote_window", {{"label", c.label}}, Json{{"ok", true}}},
        {"main", "foreground_remote_window", {{"label", "remote-{" + kSession + "}"}}, Json{{"err", "window_unavailable"}}},
        {"main", "foreground_remote_window", {{"label", "remote-0e1f2a3b-4c5d-4e6f-8a7b-8c9d0e1f2a3b"}},
         Json{{"err", "window_unavailable"}}},
        {"main", "foreground_remote_window", {{"label", "remote-" + hex64}}, denied},
        {"main", "foreground_remote_window", {{"label", "remote"}}, denied},
        {"main", "foreground_remote_window", {{"label", "controls-shared"}}, denied},
        {c.label, "foreground_remote_window", {{"label", c.label}}, denied},
        {"main", "show_passive_session_window", {{"label", "controls-shared"}, {"visible", true}}, Json{{"ok", false}}},
        {"main", "show_passive_session_window", {{"label", "indicator-shared"}, {"visible", false}}, Json{{"ok", false}}},
        {"main", "show_passive_session_window", {{"label", "connections-shared"}, {"visible", true}}, Json{{"ok", false}}},
        {"main", "show_passive_session_window", {{"label", "controls-other"}, {"visible", true}}, denied},
        {c.label, "show_passive_session_window", {{"label", "controls-shared"}, {"visible", true}}, denied},
        {c.label, "reveal_main_window", Json::object(), kUnavailable},
    };
    for (const auto& k : cases) {
      EXPECT_EQ(call(d, k.from, k.command, k.args), k.expected) << k.from << " " << k.command << " " << k.args.dump();
    }
    EXPECT_FALSE(app.window("controls-shared").has_value());  // nothing was created or shown
    Json missing = call(d, "main", "show_passive_session_window", {{"label", "controls-shared"}});
    ASSERT_TRUE(missing.contains("err"));
    EXPECT_NE(missing["err"], "permission_denied");
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::app
