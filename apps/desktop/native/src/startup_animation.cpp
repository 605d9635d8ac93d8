#include "startup_animation.h"

#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands.h"
#include "embedded_translations.h"
#include "velto/common/runtime.h"

namespace velto::app {
namespace {

std::atomic<std::int64_t> reveal_after_ready_ms{StartupTimers{}.reveal_after_ready.count()};
std::atomic<std::int64_t> fallback_ms{StartupTimers{}.fallback.count()};

std::mutex presenter_mutex;
TokenPresenter& presenter_slot() {
  static TokenPresenter* slot = new TokenPresenter();
  return *slot;
}

bool present_with_token(const shell::AppHandle& app) {
  TokenPresenter presenter;
  {
    std::lock_guard lock(presenter_mutex);
    presenter = presenter_slot();
  }
  return presenter && presenter(app);
}

// Sleeps on the runtime, then hands `job` to the main thread; a refused post (the run
// loop is gone) drops the job.
boost::asio::awaitable<void> after(std::chrono::milliseconds delay, shell::AppHandle app,
                                   std::function<void(const shell::AppHandle&)> job) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  // Made before it is awaited: GCC 12 destroys temporaries of a co_await expression twice.
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
  (void)app.run_on_main([app, job = std::move(job)] { job(app); });
}

void startup_animation_ready(shell::Invocation& inv, Runtime& runtime) {
  Status caller = commands::require_window(inv, "startup", "startup_window_unavailable");
  if (!caller) return commands::answer(inv, caller);
  shell::AppHandle app = inv.app();
  auto& startup = app.expect_state<StartupState>();
  if (!startup.mark_ready()) return (void)inv.resolve(nullptr);
  schedule_startup_finish(runtime, app, StartupPhase::ready);
  auto window = inv.window();
  if (!window || !window->show()) {
    if (startup.finish() != StartupPhase::finished) close_startup_window(app);
    return (void)inv.resolve(nullptr);
  }
  startup_ready_task(runtime, app);
  inv.resolve(nullptr);
}

void finish_startup_animation(shell::Invocation& inv) {
  Status caller = commands::require_window(inv, "startup", "startup_window_unavailable");
  if (!caller) return commands::answer(inv, caller);
  shell::AppHandle app = inv.app();
  if (app.expect_state<StartupState>().finish() != StartupPhase::finished) close_startup_window(app);
  inv.resolve(nullptr);
}

}  // namespace

bool StartupState::mark_ready() {
  auto expected = static_cast<std::uint8_t>(StartupPhase::shown);
  return phase_.compare_exchange_strong(expected, static_cast<std::uint8_t>(StartupPhase::ready));
}

bool StartupState::finish_from(StartupPhase from) {
  auto expected = static_cast<std::uint8_t>(from);
  return phase_.compare_exchange_strong(expected, static_cast<std::uint8_t>(StartupPhase::finished));
}

StartupPhase StartupState::finish() {
  return static_cast<StartupPhase>(phase_.exchange(static_cast<std::uint8_t>(StartupPhase::finished)));
}

void set_startup_timers(StartupTimers timers) {
  reveal_after_ready_ms.store(timers.reveal_after_ready.count());
  fallback_ms.store(timers.fallback.count());
}

void set_token_presenter(TokenPresenter presenter) {
  std::lock_guard lock(presenter_mutex);
  presenter_slot() = std::move(presenter);
}

shell::WindowConfig startup_window_config() {
  shell::WindowConfig c;
  c.label = "startup";
  c.url = "startup.html";
  c.title = main_window_title();
  c.width = 200;
  c.height = 200;
  c.resizable = false;
  c.closable = false;
  c.visible = false;  // "ready" shows it
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.focused = false;
  c.focusable = false;
  c.skip_taskbar = true;
  c.center = true;
  return c;
}

Status open_startup_window(const shell::AppHandle& app) {
  auto window = app.create_window(startup_window_config());
  if (!window) return std::move(window).failure();
  return {};
}

void schedule_startup_finish(Runtime& runtime, const shell::AppHandle& app, StartupPhase captured) {
  runtime.spawn(after(std::chrono::milliseconds(fallback_ms.load()), app, [captured](const shell::AppHandle& app) {
    if (app.expect_state<StartupState>().finish_from(captured)) close_startup_window(app);
  }));
}

void startup_ready_task(Runtime& runtime, const shell::AppHandle& app) {
  runtime.spawn(after(std::chrono::milliseconds(reveal_after_ready_ms.load()), app, [](const shell::AppHandle& app) {
    if (app.expect_state<StartupState>().phase() == StartupPhase::ready) reveal_main_after_startup(app);
  }));
}

void close_startup_window(const shell::AppHandle& app) {
  if (auto startup = app.window("startup")) (void)startup->destroy();
  reveal_main_after_startup(app);
}

void reveal_main_after_startup(const shell::AppHandle& app) {
  auto& startup = app.expect_state<StartupState>();
  if (startup.revealed) return;
  if (present_with_token(app)) {
    startup.revealed = true;
    return;
  }
  auto main = app.window("main");
  if (!main || !main->show()) return;
  startup.revealed = true;
  (void)main->focus();
}

Status show_main_window(const shell::AppHandle& app) {
  // The startup state belongs to the main thread: a call from another thread (the
  // hand-off's, forwarding a second instance's command line) is decided there.
  if (!app.on_main_thread()) return app.run_on_main([app] { (void)show_main_window(app); });
  if (auto startup = app.try_state<StartupState>();
      startup && startup->phase() != StartupPhase::finished && !startup->revealed) {
    return {};
  }
  if (present_with_token(app)) return {};
  auto main = app.window("main");
  if (!main) return {};
  VELTO_TRY(main->show());
  VELTO_TRY(main->unminimize());
  return main->focus();
}

void register_startup_commands(commands::Router& router) {
  Runtime& runtime = router.runtime();
  router.add_sync("startup_animation_ready",
                  [&runtime](shell::Invocation& inv) { startup_animation_ready(inv, runtime); });
  router.add_sync("finish_startup_animation", finish_startup_animation);
}

}  // namespace velto::app
