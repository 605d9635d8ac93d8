// test-env: display bus
// The shell end to end: real GTK windows and WebKit web views under Xvfb, pages served
// from the fixture asset table, commands invoked from the page. Each case builds one
// application, drives it from a scenario thread and ends the run loop.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <velto/webview-shell/shell.h>
#include <velto/webview-shell/testing.h>

namespace velto::shell::fixture {
const AssetTable& assets();
}

using namespace velto::shell;
using velto::shell::testing::Driver;
using velto::shell::testing::run_app;
using velto::Status;
using namespace std::chrono_literals;

namespace {

const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self' velto-ipc://localhost; object-src 'none'; base-uri 'none'; frame-src 'none'";

struct Counter {
  int value = 41;
};
struct Unmanaged {};

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Velto";
  w.width = 640;
  w.height = 480;
  return w;
}

// WebKit keeps local storage and caches under the user's data and cache folders;
// tests give it folders of their own (GLib reads the variables once, before the build).
void private_data_folders() {
  static std::string root = [] {
    char tmpl[] = "/tmp/velto-shell-test-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    static std::string removed_at_exit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed_at_exit, ec);
    });
    return dir;
  }();
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
}

Context fixture_context(std::vector<WindowConfig> windows) {
  private_data_folders();
  Context ctx;
  ctx.config.identifier = "com.velto.shelltest";
  ctx.config.product_name = "Velto";
  ctx.config.version = "0.0.1";
  ctx.config.windows = std::move(windows);
  ctx.config.content_security_policy = kPolicy;
  ctx.assets = fixture::assets();
  return ctx;
}

TEST(Shell, PageInvokesCommands) {
  std::mutex mu;
  std::vector<std::string> seen;  // every name that reached the handler
  std::atomic<int> second_answer{-1};
  std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> sync_on_main{false};
  std::vector<std::thread> workers;

  Builder b;
  b.context(fixture_context({main_window()}));
  b.manage(std::make_shared<Counter>());
  b.invoke_handler([&](Invocation& inv) -> bool {
    {
      std::lock_guard lock(mu);
      seen.push_back(inv.command());
    }
    const std::string& c = inv.command();
    if (c == "echo") {
      sync_on_main = std::this_thread::get_id() == main_id;
      inv.resolve(inv.json());
      return true;
    }
    if (c == "async_echo") {
      Json payload = inv.json();
      workers.emplace_back([r = inv.take_responder(), payload]() mutable {
        std::this_thread::sleep_for(20ms);
        r.resolve(Json{{"from", "worker"}, {"payload", payload}});
      });
      return true;
    }
    if (c == "fail") return inv.reject("fixture_failure"), true;
    if (c == "drop") return true;
    if (c == "double") {
      inv.resolve(1);
      second_answer = inv.resolve(2) ? 1 : 0;
      return true;
    }
    if (c == "bytes") {
      auto* raw = std::get_if<std::vector<uint8_t>>(&inv.payload());
      if (!raw) return inv.reject("not bytes"), true;
      return inv.resolve(Json{{"size", raw->size()}, {"last", raw->empty() ? -1 : raw->back()}}), true;
    }
    if (c == "bad_utf8") return inv.resolve(std::string("\xff\xfe")), true;
    if (c == "state") {
      auto s = inv.state<Counter>("counter");
      if (!s) return inv.reject(s.error()), true;
      return inv.resolve((*s)->value), true;
    }
    if (c == "missing_state") {
      auto s = inv.state<Unmanaged>("unmanaged");
      return (s ? inv.resolve(true) : inv.reject(s.error())), true;
    }
    if (c == "whoami") {
      auto w = inv.window();
      return (w ? inv.resolve(w->label()) : inv.reject(w.error())), true;
    }
    if (c == "emit_back") {
      auto app = inv.app();
      auto label = inv.webview().label();
      Json payload = inv.json();
      workers.emplace_back([r = inv.take_responder(), app, label, payload]() mutable {
        Status s = app.emit_to(label, "fixture-event", payload);
        r.resolve(s.ok());
      });
      return true;
    }
    return false;
  });

  int code = run_app(b, [&](AppHandle app, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    // The page came through the asset protocol: UTF-8 title, its hashed inline script
    // ran, its style sheet applied, and the policy forbids eval.
    EXPECT_EQ(d.js("main", "return location.href;"), "velto://localhost/index.html");
    EXPECT_EQ(d.js("main", "return document.title;"), "Velto fixture ğüş");
    EXPECT_EQ(d.js("main", "return window.inlineRan === true;"), true);
    EXPECT_EQ(d.js("main", "return getComputedStyle(document.body).marginTop;"), "0px");
    EXPECT_EQ(d.js("main", "try { eval('1'); return 'eval ran'; } catch (e) { return e.name; }"), "EvalError");

    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('echo', {a: 1, s: 'ğ', n: null})"),
              (Json{{"ok", {{"a", 1}, {"s", "ğ"}, {"n", nullptr}}}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('echo')"), (Json{{"ok", Json::object()}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('async_echo', {n: 5})"),
              (Json{{"ok", {{"from", "worker"}, {"payload", {{"n", 5}}}}}}));
    // Many calls in flight at once each get their own answer.
    EXPECT_EQ(d.js("main",
                   "const r = await Promise.all([...Array(40).keys()].map(i => "
                   "__VELTO__.invoke(i % 2 ? 'echo' : 'async_echo', {i}))); "
                   "return r.every((v, i) => (i % 2 ? v.i : v.payload.i) === i);"),
              true);

    for (std::string name : {"legal_stat", "Legal_Status", "legal_status ", "plugin:nothing|here", "plugin:",
                             "ğ/x?y"}) {
      Json r = d.invoke("main", "__VELTO__.invoke(" + Json(name).dump() + ", {})");
      EXPECT_EQ(r, (Json{{"err", "Command " + name + " not found"}})) << name;
    }
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('fail', {})"), (Json{{"err", "fixture_failure"}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('drop', {})"), (Json{{"err", "Command drop ended without an answer"}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('double', {})"), (Json{{"ok", 1}}));
    EXPECT_EQ(second_answer.load(), 0);
    Json bad = d.invoke("main", "__VELTO__.invoke('bad_utf8', {})");
    EXPECT_TRUE(bad.contains("err") && bad["err"].is_string()) << bad;
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('bytes', new Uint8Array([1, 2, 250]))"),
              (Json{{"ok", {{"size", 3}, {"last", 250}}}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('state', {})"), (Json{{"ok", 41}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('missing_state', {})"),
              (Json{{"err", "state not managed for field `unmanaged` on command `missing_state`"}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('whoami', {})"), (Json{{"ok", "main"}}));
    // A body that is not JSON never reaches the handler.
    EXPECT_EQ(d.js("main",
                   "const r = await fetch('velto-ipc://localhost/echo', {method: 'POST', body: '{nope'}); "
                   "return [r.status, await r.json()];"),
              (Json{400, "ipc_payload_invalid"}));

    // Events: from a worker thread on the page's request, and straight from native code.
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('emit_back', {via: 'worker'})"), (Json{{"ok", true}}));
    EXPECT_TRUE(d.wait_for("main", "window.fixture.events.some(e => e && e.via === 'worker')"));
    EXPECT_TRUE(app.emit_to("main", "fixture-event", Json{{"via", "native"}, {"text", "ğ\u2028"}}).ok());
    EXPECT_TRUE(d.wait_for("main", "window.fixture.events.some(e => e && e.via === 'native' && e.text === 'ğ\\u2028')"));
    EXPECT_EQ(app.emit_to("nowhere", "fixture-event", 1).error(), "window_not_found");
    EXPECT_EQ(app.emit_to("main", "bad event name", 1).error(), "event_name_invalid");
    EXPECT_EQ(app.emit_to("main", "fixture-event", std::string("\xff")).error(), "event_payload_invalid");
    EXPECT_TRUE(sync_on_main.load());
  });
  EXPECT_EQ(code, 7);
  for (auto& t : workers) t.join();
  std::set<std::string> names(seen.begin(), seen.end());
  for (const std::string& n : names) EXPECT_FALSE(n.starts_with("plugin:")) << n;
}

TEST(Shell, OnlyTheOwnOriginMayInvoke) {
  std::atomic<int> calls{0};
  std::atomic<int> foreign_loads{0};
  Builder b;
  b.context(fixture_context({main_window()}));
  b.on_page_load([&](const WebView& v, PageLoad p) {
    if (v.label() == "foreign" && p == PageLoad::finished) ++foreign_loads;
  });
  b.invoke_handler([&](Invocation& inv) -> bool {
    ++calls;
    inv.resolve("reached");
    return true;
  });
  int code = run_app(b, [&](AppHandle app, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('anything', {})"), (Json{{"ok", "reached"}}));
    EXPECT_EQ(calls.load(), 1);

    WindowConfig foreign;
    foreign.label = "foreign";
    foreign.url = "about:blank";
    foreign.external_url = true;
    ASSERT_TRUE(app.create_window(foreign).ok());
    auto wait_loads = [&](int n) {
      for (int i = 0; i < 1000 && foreign_loads.load() < n; ++i) std::this_thread::sleep_for(20ms);
      return foreign_loads.load() >= n;
    };
    ASSERT_TRUE(wait_loads(1));
    // Pages of other origins, reached however: each tries the bridge, a plain fetch of
    // the IPC scheme (a "simple" request that needs no preflight) and a bytes call.
    const char* bases[] = {"http://velto.localhost/", "https://example.com/", "velto://other/",
                           "velto://localhost:8080/", "velto-ipc://localhost/", "about:blank"};
    for (const char* base : bases) {
      std::string page =
          "<html><body><script>"
          "window.done = null; window.results = [];"
          "async function tryit(f) { try { window.results.push({ ok: await f() }); }"
          " catch (e) { window.results.push({ err: String(e) }); } }"
          "(async () => {"
          " await tryit(() => window.__VELTO__.invoke('anything', {}));"
          " await tryit(() => fetch('velto-ipc://localhost/anything', {method: 'POST', body: '{}'}).then(r => r.text()));"
          " await tryit(() => window.__VELTO__.invoke('plugin:window|labels', {}));"
          " window.done = " + Json(base).dump() + "; })();"
          "</script></body></html>";
      int before = foreign_loads.load();
      std::promise<void> loaded;
      ASSERT_TRUE(app.run_on_main([&] {
                       webkit_web_view_load_html(app.webview("foreign")->widget(), page.c_str(), base);
                       loaded.set_value();
                     }).ok());
      loaded.get_future().wait();
      ASSERT_TRUE(wait_loads(before + 1)) << base;
      ASSERT_TRUE(d.wait_for("foreign", "window.done === " + Json(base).dump())) << base;
      Json results = d.js("foreign", "return window.results;");
      ASSERT_EQ(results.size(), 3u) << base;
      // The bridge's calls fail; a page that shares the IPC scheme's origin may read the
      // refusal of its plain fetch, but nothing reached the handler.
      EXPECT_TRUE(results[0].contains("err")) << base << ": " << results[0];
      EXPECT_TRUE(results[2].contains("err")) << base << ": " << results[2];
      EXPECT_EQ(results.dump().find("reached"), std::string::npos) << base << ": " << results;
      EXPECT_EQ(calls.load(), 1) << base;
    }
    // The own origin's page navigated away keeps no command access either.
    EXPECT_EQ(d.js("main", "location.href = 'http://velto.localhost/x'; return true;"), true);
    EXPECT_EQ(calls.load(), 1);
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Shell, WindowsEventsAndAssets) {
  std::mutex mu;
  std::vector<std::string> window_events;
  std::vector<std::string> loads;
  std::vector<std::string> nav_seen;
  std::thread::id main_id = std::this_thread::get_id();

  Builder b;
  b.context(fixture_context({main_window()}));
  b.on_window_event([&](const Window& w, const WindowEvent& e) {
    std::lock_guard lock(mu);
    if (e.kind == WindowEvent::destroyed) window_events.push_back("destroyed:" + w.label());
    if (e.kind == WindowEvent::close_requested) window_events.push_back("close:" + w.label());
  });
  b.on_page_load([&](const WebView& v, PageLoad p) {
    std::lock_guard lock(mu);
    loads.push_back(v.label() + (p == PageLoad::started ? ":started" : ":finished"));
  });
  b.navigation_filter("local-navigation", [&](const Url& u) {
    std::lock_guard lock(mu);
    nav_seen.push_back(u.scheme + "|" + u.host.value_or("") + "|" + u.path);
    return u.host != "blocked.localhost";
  });
  b.invoke_handler([](Invocation&) { return false; });

  // A job posted before the loop runs waits for it.
  std::atomic<bool> early_job{false};
  int code = 0;
  {
    std::thread worker;
    b.on_setup([&](AppHandle app) -> Status {
      EXPECT_TRUE(app.window("main").has_value());  // configured windows exist at set-up
      worker = std::thread([app, &d_main = main_id, &mu, &window_events, &loads, &nav_seen, &early_job] {
        Driver d(app);
        EXPECT_TRUE(early_job.load());
        ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));

        // Assets as the page fetches them.
        EXPECT_EQ(d.js("main",
                       "const r = await fetch('/data.bin'); const b = new Uint8Array(await r.arrayBuffer());"
                       "return [r.status, b.length, b.every((v, i) => v === i % 256), r.headers.get('content-type')];"),
                  (Json{200, 16384, true, "application/octet-stream"}));
        EXPECT_EQ(d.js("main",
                       "const r = await fetch('/missing.js'); return [r.status, "
                       "r.headers.get('content-security-policy') !== null];"),
                  (Json{404, true}));
        Json csp = d.js("main", "const r = await fetch('/index.html'); return r.headers.get('content-security-policy');");
        ASSERT_TRUE(csp.is_string());
        EXPECT_TRUE(csp.get<std::string>().starts_with("default-src 'self'; script-src 'self' 'sha256-")) << csp;
        EXPECT_EQ(d.js("main", "const r = await fetch('/sub/nested%20file.txt'); return [r.status, await r.text(), r.headers.get('content-type')];"),
                  (Json{200, "nested file, spaces in name\n", "text/plain; charset=utf-8"}));
        EXPECT_EQ(d.js("main", "const r = await fetch('/'); return [r.status, (await r.text()).includes('Velto fixture')];"),
                  (Json{200, true}));
        EXPECT_EQ(d.js("main", "const r = await fetch('/empty.txt'); return [r.status, (await r.text()).length];"),
                  (Json{200, 0}));

        // A window like the startup window: its inline style runs under the served nonce.
        WindowConfig s;
        s.label = "startup";
        s.url = "startup.html";
        s.width = s.height = 200;
        s.resizable = false;
        s.closable = false;
        s.visible = false;
        s.transparent = true;
        s.decorations = false;
        s.always_on_top = true;
        s.focused = false;
        s.focusable = false;
        s.skip_taskbar = true;
        s.center = true;
        auto sw = app.create_window(s);
        ASSERT_TRUE(sw.ok()) << sw.error();
        EXPECT_EQ(app.create_window(s).error(), "window_label_taken");
        ASSERT_TRUE(d.wait_for("startup", "location.pathname === '/startup.html' && document.readyState === 'complete'"));
        EXPECT_EQ(d.js("startup", "return getComputedStyle(document.body).marginTop;"), "0px");
        EXPECT_TRUE(d.js("startup", "return document.querySelector('style').nonce.length > 0;") == true);
        std::promise<std::vector<int>> attrs;
        ASSERT_TRUE(app.run_on_main([&] {
                         GtkWindow* g = sw->gtk_window();
                         attrs.set_value({gtk_window_get_decorated(g), gtk_window_get_resizable(g),
                                          gtk_window_get_deletable(g), gtk_window_get_accept_focus(g),
                                          gtk_window_get_skip_taskbar_hint(g), gtk_widget_get_visible(GTK_WIDGET(g)),
                                          gtk_widget_get_can_focus(gtk_bin_get_child(GTK_BIN(g)))});
                       }).ok());
        EXPECT_EQ(attrs.get_future().get(), (std::vector<int>{0, 0, 0, 0, 1, 0, 0}));
        EXPECT_EQ(sw->close().error(), "window_not_closable");

        // Window requests from this (non-main) thread.
        EXPECT_TRUE(sw->show().ok());
        EXPECT_EQ(sw->is_visible().value_or(false), true);
        EXPECT_TRUE(sw->hide().ok());
        EXPECT_EQ(sw->is_visible().value_or(true), false);
        EXPECT_TRUE(sw->set_title("Velto").ok());
        EXPECT_TRUE(sw->minimize().ok());
        EXPECT_TRUE(sw->unminimize().ok());
        EXPECT_TRUE(sw->focus().ok());
        EXPECT_TRUE(sw->destroy().ok());
        EXPECT_FALSE(sw->alive());
        EXPECT_EQ(sw->show().error(), "window_closed");
        EXPECT_FALSE(app.window("startup").has_value());
        std::atomic<bool> ran_on_main{false};
        std::promise<void> job_done;
        ASSERT_TRUE(app.run_on_main([&] {
                         ran_on_main = std::this_thread::get_id() == d_main;
                         job_done.set_value();
                       }).ok());
        job_done.get_future().wait();
        EXPECT_TRUE(ran_on_main.load());

        // The page's own window facilities and events between windows.
        EXPECT_EQ(d.invoke("main", "__VELTO__.window.create({label: 'remote-1', url: '/?remote=1', visible: false, focus: false})"),
                  (Json{{"ok", "remote-1"}}));
        EXPECT_EQ(d.invoke("main", "__VELTO__.window.create({label: 'evil', url: 'https://example.com/'})"),
                  (Json{{"err", "window_url_invalid"}}));
        ASSERT_TRUE(d.wait_for("remote-1", "window.fixture && window.fixture.ready"));
        EXPECT_EQ(d.js("remote-1", "return [location.search, __VELTO__.label];"), (Json{"?remote=1", "remote-1"}));
        // Not focused when first shown, yet its page takes the keys once the window is given the focus.
        std::promise<std::vector<int>> remote_focus;
        ASSERT_TRUE(app.run_on_main([&] {
                         GtkWindow* g = app.window("remote-1")->gtk_window();
                         remote_focus.set_value({gtk_window_get_focus_on_map(g), gtk_window_get_accept_focus(g),
                                                 gtk_widget_get_can_focus(gtk_bin_get_child(GTK_BIN(g)))});
                       }).ok());
        EXPECT_EQ(remote_focus.get_future().get(), (std::vector<int>{0, 1, 1}));
        EXPECT_EQ(d.invoke("main", "__VELTO__.window.labels()"), (Json{{"ok", {"main", "remote-1"}}}));
        EXPECT_EQ(d.invoke("main", "__VELTO__.emitTo('remote-1', 'fixture-event', {from: 'main'})"), (Json{{"ok", nullptr}}));
        EXPECT_TRUE(d.wait_for("remote-1", "window.fixture.events.some(e => e.from === 'main')"));
        EXPECT_EQ(d.invoke("main", "__VELTO__.emit('fixture-event', {to: 'all'})"), (Json{{"ok", nullptr}}));
        EXPECT_TRUE(d.wait_for("remote-1", "window.fixture.events.some(e => e.to === 'all')"));
        EXPECT_TRUE(d.wait_for("main", "window.fixture.events.some(e => e.to === 'all')"));
        EXPECT_EQ(d.invoke("main", "__VELTO__.window.isVisible('remote-1')"), (Json{{"ok", false}}));
        EXPECT_EQ(d.invoke("main", "__VELTO__.window.show('remote-1')"), (Json{{"ok", nullptr}}));
        EXPECT_EQ(d.invoke("main", "__VELTO__.window.isVisible('remote-1')"), (Json{{"ok", true}}));
        EXPECT_EQ(d.invoke("main", "__VELTO__.window.show('nope')"), (Json{{"err", "window_not_found"}}));
        // A page that intercepts close requests gets the request instead of closing.
        EXPECT_EQ(d.js("remote-1",
                       "window.closeAsked = 0; await __VELTO__.window.onCloseRequested(() => window.closeAsked++);"
                       "return true;"),
                  true);
        EXPECT_TRUE(app.window("remote-1")->close().ok());
        EXPECT_TRUE(d.wait_for("remote-1", "window.closeAsked === 1"));
        EXPECT_TRUE(app.window("remote-1").has_value());
        // Destroying its own window takes the page along, so nobody waits for the answer.
        EXPECT_EQ(d.js("remote-1", "setTimeout(() => __VELTO__.window.destroy(), 50); return true;"), true);
        for (int i = 0; i < 100 && app.window("remote-1"); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(app.window("remote-1").has_value());

        // Navigation: the filter sees the parsed URL and can cancel.
        EXPECT_EQ(d.js("main", "location.href = 'http://blocked.localhost/away?x=1'; return true;"), true);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(d.js("main", "return location.href;"), "velto://localhost/index.html");
        {
          std::lock_guard lock(mu);
          bool saw = false;
          for (auto& n : nav_seen) saw = saw || n == "http|blocked.localhost|/away";
          EXPECT_TRUE(saw);
          bool started = false, finished = false;
          for (auto& l : loads) {
            started = started || l == "main:started";
            finished = finished || l == "main:finished";
          }
          EXPECT_TRUE(started && finished);
          EXPECT_NE(std::find(window_events.begin(), window_events.end(), "destroyed:startup"), window_events.end());
          EXPECT_NE(std::find(window_events.begin(), window_events.end(), "destroyed:remote-1"), window_events.end());
        }
        app.exit(7);
      });
      return {};
    });
    auto app = b.build();
    ASSERT_TRUE(app.ok());
    AppHandle h = app->handle();
    ASSERT_TRUE(h.run_on_main([&] { early_job = true; }).ok());
    code = app->run();
    worker.join();
    // The loop is gone: jobs and requests are refused.
    EXPECT_EQ(h.run_on_main([] {}).error(), "event_loop_closed");
    EXPECT_EQ(h.emit_to("main", "fixture-event", 1).error(), "event_loop_closed");
  }
  EXPECT_EQ(code, 7);
}

}  // namespace
