// How long a window move takes to reach the page as "velto://window-moved", beside how
// long the same move takes to reach a bare Xlib client as ConfigureNotify, under Xvfb
// (with or without a window manager). One mover connection moves both windows the way
// `xdotool windowmove` does (XMoveWindow on the client window) and stamps the time just
// before the request is flushed. The page's handler answers at once with a command
// whose arrival at the handler is stamped natively (the page's clock is coarsened to
// 1 ms), so the page figure also carries that one short page-to-native hop. Moves are
// spaced 80 ms apart, beyond the shell's 50 ms pacing, so each one is sent at once.
// Beside them it prints how much of the page's figure passes before the shell's own
// configure handler has run.

#include <benchmark/benchmark.h>
#include <webkit2/webkit2.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <velto/webview-shell/shell.h>

namespace velto::shell::fixture {
const AssetTable& assets();
}

// Xlib last: its macros (Status, Bool, None) are taken back at once.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

using namespace velto::shell;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSamples = 200;
constexpr int kWarmup = 10;
constexpr auto kSpacing = 80ms;

Json eval(AppHandle app, const std::string& body) {
  auto promise = std::make_shared<std::promise<Json>>();
  auto fut = promise->get_future();
  velto::Status posted = app.run_on_main([app, body, promise] {
    auto wv = app.webview("main");
    if (!wv || !wv->widget()) return promise->set_value(Json());
    auto* keep = new std::shared_ptr<std::promise<Json>>(promise);
    webkit_web_view_call_async_javascript_function(
        wv->widget(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Json>>> p(static_cast<std::shared_ptr<std::promise<Json>>*>(data));
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          Json out;
          if (v && !jsc_value_is_undefined(v)) {
            char* text = jsc_value_to_json(v, 0);
            if (text) out = Json::parse(text, nullptr, false);
            g_free(text);
          }
          if (v) g_object_unref(v);
          (*p)->set_value(out);
        },
        keep);
  });
  if (!posted || fut.wait_for(120s) != std::future_status::ready) return Json();
  return fut.get();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The arrivals of the page's answers, one per move.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> last;
  int x = 0;

  void arrived(int at_x) {
    auto now = Clock::now();
    std::lock_guard lock(mu);
    last = now;
    x = at_x;
    cv.notify_all();
  }
  std::optional<Clock::time_point> wait(int want_x) {
    std::unique_lock lock(mu);
    bool ok = cv.wait_for(lock, 5s, [&] { return last && x == want_x; });
    return ok ? last : std::nullopt;
  }
  void reset() {
    std::lock_guard lock(mu);
    last.reset();
  }
};

Arrivals g_arrivals;
std::vector<double> g_page, g_xlib, g_gtk;
// When GTK last dispatched a configure event of the shell's window (main thread).
std::atomic<int64_t> g_configured_ns{0};

// Moves the shell's window between two places and times each move to the page.
std::vector<double> page_moves(Display* mover, ::Window target, int frame_dx) {
  std::vector<double> out;
  for (int i = 0; i < kWarmup + kSamples; ++i) {
    int x = i % 2 ? 300 : 200;
    g_arrivals.reset();
    XMoveWindow(mover, target, x, 150);
    auto t0 = Clock::now();
    XFlush(mover);
    auto at = g_arrivals.wait(x + frame_dx);
    if (!at) return {};
    if (i >= kWarmup) {
      out.push_back(ms_between(t0, *at));
      Clock::time_point configured{std::chrono::nanoseconds(g_configured_ns.load())};
      g_gtk.push_back(ms_between(t0, configured));
    }
    std::this_thread::sleep_for(kSpacing);
  }
  return out;
}

// The same moves on a bare client of its own connection, timed to its ConfigureNotify.
std::vector<double> xlib_moves(Display* mover) {
  std::vector<double> out;
  Display* client = XOpenDisplay(nullptr);
  if (!client) return out;
  // Created away from both places it is moved to, so that every move is a change.
  ::Window w = XCreateSimpleWindow(client, DefaultRootWindow(client), 250, 150, 400, 300, 0, 0, 0);
  XSelectInput(client, w, StructureNotifyMask);
  XMapWindow(client, w);
  XSync(client, False);
  // Let a window manager, if any, take it in before the first move.
  for (auto end = Clock::now() + 2s; Clock::now() < end;) {
    while (XPending(client)) {
      XEvent e;
      XNextEvent(client, &e);
    }
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < kWarmup + kSamples; ++i) {
    int x = i % 2 ? 300 : 200;
    XMoveWindow(mover, w, x, 150);
    auto t0 = Clock::now();
    XFlush(mover);
    bool seen = false;
    for (auto end = t0 + 5s; !seen && Clock::now() < end;) {
      if (!XPending(client)) {
        pollfd p{ConnectionNumber(client), POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      XEvent e;
      XNextEvent(client, &e);
      seen = e.type == ConfigureNotify;
    }
    auto t1 = Clock::now();
    if (!seen) return {};
    if (i >= kWarmup) out.push_back(ms_between(t0, t1));
    std::this_thread::sleep_for(kSpacing);
    while (XPending(client)) {
      XEvent e;
      XNextEvent(client, &e);
    }
  }
  XDestroyWindow(client, w);
  XCloseDisplay(client);
  return out;
}

void report(benchmark::State& state, const std::vector<double>& samples) {
  for (auto _ : state) state.SetIterationTime(percentile(samples, 0.5) / 1000.0);
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["moves"] = static_cast<double>(samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/velto-bench-window-XXXXXX";
  std::string scratch = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch + "/cache").c_str(), 1);
  Context ctx;
  ctx.config.identifier = "com.velto.bench";
  ctx.config.product_name = "Velto";
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.width = 400;
  w.height = 300;
  w.x = 200;
  w.y = 150;
  ctx.config.windows.push_back(w);
  ctx.config.content_security_policy = "default-src 'self'; script-src 'self'; connect-src 'self' velto-ipc://localhost";
  ctx.assets = fixture::assets();

  Builder b;
  b.context(ctx);
  b.invoke_handler([](Invocation& inv) {
    if (inv.command() != "bench_moved") return false;
    g_arrivals.arrived(inv.json().value("x", -1));
    inv.resolve(nullptr);
    return true;
  });
  std::thread driver;
  b.on_setup([&](AppHandle app) -> velto::Status {
    driver = std::thread([app] {
      for (int i = 0; i < 500; ++i) {
        if (eval(app, "return !!(window.fixture && window.fixture.ready);") == true) break;
        std::this_thread::sleep_for(20ms);
      }
      eval(app,
           "__VELTO__.listen('velto://window-moved', (e) => { __VELTO__.invoke('bench_moved', {x: e.payload.x}); });"
           "return true;");
      std::promise<::Window> xid;
      (void)app.run_on_main([&] {
        GtkWindow* g = app.window("main")->gtk_window();
        GdkWindow* gdk = g ? gtk_widget_get_window(GTK_WIDGET(g)) : nullptr;
        // Connected after the shell's own handler, so it stamps the end of the shell's work.
        if (g)
          g_signal_connect(g, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             g_configured_ns = Clock::now().time_since_epoch().count();
                             return FALSE;
                           }),
                           nullptr);
        xid.set_value(gdk ? GDK_WINDOW_XID(gdk) : 0);
      });
      ::Window target = xid.get_future().get();
      Display* mover = XOpenDisplay(nullptr);
      if (target && mover) {
        // Where the frame lands relative to the asked position (a manager's frame).
        XMoveWindow(mover, target, 250, 150);
        XFlush(mover);
        std::this_thread::sleep_for(500ms);
        auto pos = app.window("main")->outer_position();
        int dx = pos ? pos->x - 250 : 0;
        std::this_thread::sleep_for(kSpacing);
        g_page = page_moves(mover, target, dx);
        g_xlib = xlib_moves(mover);
      }
      if (mover) XCloseDisplay(mover);
      app.exit(0);
    });
    return {};
  });
  auto app = b.build();
  if (!app) {
    std::fprintf(stderr, "bench_window_events: %s\n", app.error().c_str());
    return 1;
  }
  app->run();
  driver.join();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);

  benchmark::RegisterBenchmark("window_moved_event", [](benchmark::State& s) { report(s, g_page); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("window_configure", [](benchmark::State& s) { report(s, g_xlib); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_page.size() != kSamples || g_xlib.size() != kSamples) {
    std::fprintf(stderr, "bench_window_events: moves went unanswered (page %zu, xlib %zu)\n", g_page.size(),
                 g_xlib.size());
    return 1;
  }
  double page = percentile(g_page, 0.5), xlib = percentile(g_xlib, 0.5);
  std::printf("figure window_moved_event_ms %.3f ms\n", page);
  std::printf("figure window_configure_ms %.3f ms\n", xlib);
  std::printf("ratio window_moved_event_vs_configure %.2f\n", xlib > 0 ? page / xlib : 0.0);
  // Where the page's share goes: the move as far as the shell's configure handler.
  std::printf("figure window_moved_to_shell_handler_ms %.3f ms\n", percentile(g_gtk, 0.5));
  return 0;
}
