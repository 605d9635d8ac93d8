// Page -> native -> page round trip of a command through the web-view shell, under
// Xvfb: the fixture page calls a synchronous command (answered on the GTK main thread
// inside the handler) and an asynchronous one (answered from a worker thread) back to
// back, 1000 times each after a warm-up. The page's clock is coarsened to 1 ms, so each
// call is timed natively: the page issues the next call as soon as the previous answer
// arrives, so the time between two arrivals at the handler is one whole round trip.
// The page's own total over all calls is printed beside it as a check of the mean.

#include <benchmark/benchmark.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include <velto/webview-shell/shell.h>

namespace velto::shell::fixture {
const AssetTable& assets();
}

using namespace velto::shell;
using namespace std::chrono_literals;

namespace {

// The number of samples wanted, which are gaps between arrivals; measure therefore makes one
// marked call more than this.
constexpr int kCalls = 1000;
constexpr int kWarmup = 100;

// Stands in for the async runtime: one worker answering invocations in order.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  // Setting the flag under the lock keeps the wake-up from slipping between the worker's check and
  // its sleep. Answers still queued are given before the join returns, because loop leaves only on
  // an empty queue.
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void push(Responder r, Json payload) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(std::move(r), std::move(payload));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    // Linux allows 15 characters for a thread name; this one has 14.
    pthread_setname_np(pthread_self(), "velto-bench-rt");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [r, payload] = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while answering, so push on the GTK main thread never waits for a
      // resolve to finish.
      lock.unlock();
      r.resolve(payload);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Responder, Json>> queue_;
  bool stop_ = false;
  // Declared last because members are built in this order: the thread starts using the mutex,
  // queue and flag as soon as it exists.
  std::thread thread_;
};

// Runs `body` as an async function in the page and blocks until its promise settles. It must be
// called off the main thread, which has to stay free to run the posted work and WebKit's callback.
// A missing web view, a script error or a timeout all come back as a null Json.
Json eval(AppHandle app, const std::string& body) {
  // Shared because the wait below can give up after 120 s while the script is still running; a
  // late callback then still has a live promise to set.
  auto promise = std::make_shared<std::promise<Json>>();
  auto fut = promise->get_future();
  velto::Status posted = app.run_on_main([app, body, promise] {
    auto wv = app.webview("main");
    if (!wv || !wv->widget()) return promise->set_value(Json());
    // The C callback can carry only a plain pointer, so a heap copy of the shared_ptr travels
    // through it; the callback's unique_ptr takes it over and frees it.
    auto* keep = new std::shared_ptr<std::promise<Json>>(promise);
    webkit_web_view_call_async_javascript_function(
        wv->widget(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Json>>> p(static_cast<std::shared_ptr<std::promise<Json>>*>(data));
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          Json out;
          if (v && !jsc_value_is_undefined(v)) {
            char* text = jsc_value_to_json(v, 0);
            // Parsing without exceptions, since none may pass through the C code that calls this.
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

// Written by the driver thread and read by main only after joining it, so they need no lock.
std::vector<double> g_sync, g_async;
double g_sync_page_mean = 0, g_async_page_mean = 0;
std::vector<std::chrono::steady_clock::time_point> g_arrivals;  // main thread only

// Picks the nearest rank without interpolating. For 1000 samples the median is index 0.5 * 999 +
// 0.5 = 500 and p99 is index 989 (989.51 cut down).
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Blocks on the main thread three times, so it may run only on the driver thread. Returns the gaps
// between marked arrivals in milliseconds and puts the page's own mean in `page_mean`, or 0 when
// the script gave no number.
std::vector<double> measure(AppHandle app, const char* command, double& page_mean) {
  std::promise<void> cleared;
  (void)app.run_on_main([&] {
    g_arrivals.clear();
    cleared.set_value();
  });
  // Arrivals of the previous command must be gone before the page starts, and the lambda refers to
  // a local promise that has to outlive it.
  cleared.get_future().wait();
  // Each await holds back the next call until the answer is in. Warm-up calls carry m: false and
  // are not recorded. The second loop runs to i <= 1000, so 1001 arrivals give 1000 gaps, while
  // the page divides its total by the 1001 calls it timed.
  std::string body = std::string("const name = '") + command + "';" +
                     "for (let i = 0; i < " + std::to_string(kWarmup) + "; i++) await __VELTO__.invoke(name, {i, m: false});"
                     "const s = performance.now();"
                     "for (let i = 0; i <= " + std::to_string(kCalls) + "; i++) await __VELTO__.invoke(name, {i, m: true});"
                     "return (performance.now() - s) / " + std::to_string(kCalls + 1) + ";";
  Json r = eval(app, body);
  page_mean = r.is_number() ? r.get<double>() : 0;
  std::promise<std::vector<double>> samples;
  (void)app.run_on_main([&] {
    std::vector<double> out;
    // Starts at the second arrival: times of 10.0, 10.4 and 11.0 ms give 0.4 and 0.6. With fewer
    // than two arrivals there are no samples.
    for (size_t i = 1; i < g_arrivals.size(); ++i)
      out.push_back(std::chrono::duration<double, std::milli>(g_arrivals[i] - g_arrivals[i - 1]).count());
    samples.set_value(std::move(out));
  });
  return samples.get_future().get();
}

void report(benchmark::State& state, const std::vector<double>& samples) {
  // Nothing is run here; the median measured earlier is handed over as the iteration's time, in
  // seconds as manual timing expects.
  for (auto _ : state) state.SetIterationTime(percentile(samples, 0.5) / 1000.0);
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["calls"] = static_cast<double>(samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // WebKit's storage and caches go to a folder of this run, not the user's.
  char tmpl[] = "/tmp/velto-bench-ipc-XXXXXX";
  std::string scratch = mkdtemp(tmpl);
  // Set before the shell is built and before any thread of this program starts, as changing the
  // environment is not thread-safe.
  setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch + "/cache").c_str(), 1);
  Context ctx;
  ctx.config.identifier = "com.velto.bench";
  ctx.config.product_name = "Velto";
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.width = 640;
  w.height = 480;
  ctx.config.windows.push_back(w);
  ctx.config.content_security_policy = "default-src 'self'; script-src 'self'; connect-src 'self' velto-ipc://localhost";
  ctx.assets = fixture::assets();

  // Declared before the builder and the app, so it is destroyed after them and the handler's
  // reference to it stays valid.
  Worker worker;
  Builder b;
  b.context(ctx);
  b.invoke_handler([&](Invocation& inv) {
    // The time is taken before the command is answered, so both commands are stamped at the same
    // point. The object check comes first because value() throws on any other kind of Json.
    if (inv.json().is_object() && inv.json().value("m", false)) g_arrivals.push_back(std::chrono::steady_clock::now());
    if (inv.command() == "bench_sync") return inv.resolve(inv.json()), true;
    if (inv.command() == "bench_async") {
      // The worker answers after this handler may have returned, so it gets its own payload along
      // with the responder.
      Json payload = inv.json();
      worker.push(inv.take_responder(), std::move(payload));
      return true;
    }
    return false;
  });
  std::thread driver;
  b.on_setup([&](AppHandle app) -> velto::Status {
    // A thread of its own, because eval blocks and the main thread has to go on running the GTK
    // loop.
    driver = std::thread([app] {
      // Polls up to 500 times with 20 ms pauses, about 10 s plus the calls themselves. A null
      // answer, as before the web view exists, does not equal true and is simply tried again.
      for (int i = 0; i < 500; ++i) {
        if (eval(app, "return !!(window.fixture && window.fixture.ready);") == true) break;
        std::this_thread::sleep_for(20ms);
      }
      g_sync = measure(app, "bench_sync", g_sync_page_mean);
      g_async = measure(app, "bench_async", g_async_page_mean);
      // Ends app->run() in main, which then joins this thread.
      app.exit(0);
    });
    return {};
  });
  auto app = b.build();
  if (!app) {
    std::fprintf(stderr, "bench_ipc_roundtrip: %s\n", app.error().c_str());
    return 1;
  }
  app->run();
  driver.join();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);

  // Registered only now, since the samples exist once the app has ended. One iteration is enough
  // because a repeat would report the same median.
  benchmark::RegisterBenchmark("ipc_roundtrip_sync", [](benchmark::State& s) { report(s, g_sync); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ipc_roundtrip_async", [](benchmark::State& s) { report(s, g_async); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A timeout or script error leaves too few arrivals; the run then fails instead of printing
  // figures from a partial set.
  if (g_sync.size() != kCalls || g_async.size() != kCalls) {
    std::fprintf(stderr, "bench_ipc_roundtrip: the page did not finish its calls\n");
    return 1;
  }
  std::printf("figure ipc_roundtrip_sync_page_mean %.3f ms\n", g_sync_page_mean);
  std::printf("figure ipc_roundtrip_async_page_mean %.3f ms\n", g_async_page_mean);
  std::printf("figure ipc_roundtrip_sync_p50 %.3f ms\n", percentile(g_sync, 0.5));
  std::printf("figure ipc_roundtrip_sync_p99 %.3f ms\n", percentile(g_sync, 0.99));
  std::printf("figure ipc_roundtrip_async_p50 %.3f ms\n", percentile(g_async, 0.5));
  std::printf("figure ipc_roundtrip_async_p99 %.3f ms\n", percentile(g_async, 0.99));
  return 0;
}
