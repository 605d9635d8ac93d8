#pragma once
// Test support for programs built on the shell: drives the pages of a running
// application from a scenario thread. For tests only; linked as velto_shell_testing.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <velto/webview-shell/shell.h>

namespace velto::shell::fixture {
const AssetTable& assets();  // the shell's fixture pages (velto_shell_fixture_assets)
}

namespace velto::shell::testing {

using namespace std::chrono_literals;

// Runs JavaScript (an async function body) in a window's page from a non-main thread
// and waits for its JSON result; an exception comes back as {"thrown": message}.
class Driver {
 public:
  explicit Driver(AppHandle app) : app_(std::move(app)) {}

  Json js(const std::string& label, const std::string& body) {
    auto promise = std::make_shared<std::promise<Json>>();
    auto fut = promise->get_future();
    auto app = app_;
    Status posted = app_.run_on_main([app, label, body, promise] {
      auto wv = app.webview(label);
      if (!wv || !wv->widget()) {
        promise->set_value(Json{{"thrown", "no such web view"}});
        return;
      }
      auto* keep = new std::shared_ptr<std::promise<Json>>(promise);
      webkit_web_view_call_async_javascript_function(
          wv->widget(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<Json>>> p(static_cast<std::shared_ptr<std::promise<Json>>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
              (*p)->set_value(Json{{"thrown", err ? err->message : "?"}});
              if (err) g_error_free(err);
              return;
            }
            Json out;
            if (!jsc_value_is_undefined(v)) {
              char* text = jsc_value_to_json(v, 0);
              out = text ? Json::parse(text, nullptr, false) : Json();
              g_free(text);
            }
            g_object_unref(v);
            (*p)->set_value(out);
          },
          keep);
    });
    if (!posted) return Json{{"thrown", "loop closed"}};
    if (fut.wait_for(60s) != std::future_status::ready) return Json{{"thrown", "timeout"}};
    return fut.get();
  }

  // Waits until an expression is truthy in the page. The bound is generous: a loaded
  // machine can take many seconds to start a web process.
  bool wait_for(const std::string& label, const std::string& expr, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Json r = js(label, "try { return !!(" + expr + "); } catch (e) { return false; }");
      if (r == true) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }

  // invoke() from the page: {"ok": value} or {"err": value}.
  Json invoke(const std::string& label, const std::string& call) {
    return js(label, "try { return { ok: await " + call + " }; } catch (e) { return { err: e }; }");
  }

 private:
  AppHandle app_;
};


// Runs `scenario` on its own thread once the set-up hook ran; returns the exit status.
inline int run_app(Builder& builder, std::function<void(AppHandle, Driver&)> scenario) {
  std::thread worker;
  builder.on_setup([&](AppHandle app) -> Status {
    worker = std::thread([app, scenario] {
      Driver d(app);
      scenario(app, d);
      app.exit(7);
    });
    return {};
  });
  auto app = builder.build();
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
  if (!app) return -1;
  int code = app->run();
  worker.join();
  return code;
}


// A context serving the shell's fixture pages: window "main" on index.html and a second
// window "startup" on the same page, for tests that tell the main window from others.
inline Context fixture_context(std::string identifier) {
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Velto";
  WindowConfig other = main;
  other.label = "startup";
  Context ctx;
  ctx.config.identifier = std::move(identifier);
  ctx.config.product_name = "Velto";
  ctx.config.version = "0.0.1";
  ctx.config.windows = {main, other};
  ctx.config.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' velto-ipc://localhost";
  ctx.assets = fixture::assets();
  return ctx;
}

}  // namespace velto::shell::testing
