#include "app.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account_refresh.h"
#include "audio.h"
#include "capture/capture_commands.h"
#include "clipboard_image/image_commands.h"
#include "clipboard_text.h"
#include "commands.h"
#include "controller_keyboard.h"
#include "file_transfer/file_commands.h"
#include "file_transfer/folder_commands.h"
#include "file_transfer/send_commands.h"
#include "file_transfer/state.h"
#include "host_desktop.h"
#include "host_input/diagnostic_tick.h"
#include "host_input/state.h"
#include "host_input_bridge/bridge_command.h"
#include "host_input_bridge/input_bridge.h"
#include "host_input/host_input_commands.h"
#include "legal/legal_commands.h"
#include "machine_host_commands.h"
#include "network_probe.h"
#include "platform_commands.h"
#include "service_commands.h"
#include "local_lan/connection.h"
#include "local_lan/lan_commands.h"
#include "local_lan/lease.h"
#include "peer_security/peer_commands.h"
#include "peer_record_bridge.h"
#include "peer_security/peer_security.h"
#include "printers/printer_commands.h"
#include "printers/state.h"
#include "run_end.h"
#include "service_origins.h"
#include "history/history_export.h"
#include "session_log/crash_commands.h"
#include "session_log/lifecycle.h"
#include "session_log/log_commands.h"
#include "session_topology.h"
#include "setup_hook.h"
#include "shell_send/shell_send_commands.h"
#include "shell_commands.h"
#include "startup_animation.h"
#include "state.h"
#include "updater/install_commands.h"
#include "updater/release_check_command.h"
#include "updater/update_state.h"
#include "wallpaper.h"
#include "window_commands.h"
#include "window_hooks.h"
#include "velto/common/log.h"
#include "velto/common/runtime.h"

namespace velto::app {
namespace {

constexpr const char* kTarget = "velto_desktop";

// The scheme and authority of a URL, without its path, query or fragment.
std::string origin_of(std::string_view url) {
  const auto authority = url.find("://");
  if (authority == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", authority + 3);
  return std::string(url.substr(0, end));
}

// The program's one async runtime and command router, alive for the whole process.
// A LAN connection's driver holds a blocking thread for the whole session, so the pool
// has room for the four host peers and the four pending request peers besides the file,
// capture and login work.
constexpr std::size_t kBlockingThreads = 4 + local_lan::kMaxPeers + local_lan::kMaxPendingRequests;

Runtime& runtime() {
  static Runtime* rt = new Runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = kBlockingThreads});
  return *rt;
}

commands::Router& router() {
  static commands::Router* r = [] {
    auto* router = new commands::Router(runtime());
    register_app_commands(*router);
    return router;
  }();
  return *r;
}

struct ContextJob {
  const shell::AssetTable* assets;
  std::unique_ptr<shell::Context> context;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = std::make_unique<shell::Context>(shell::Context{app_config(), *job->assets});
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

void end_failed_assembly() {
  // A panic, not an abort: the lifecycle's terminate handler completes this run's
  // record as a panic, prints nothing and ends the process with status 101.
  std::terminate();
}

void register_app_commands(commands::Router& router) {
  commands::register_shell_commands(router);
  updater::register_install_commands(router);
  commands::register_peer_commands(router);
  commands::register_clipboard_text_commands(router);
  clipboard_image::register_clipboard_image_commands(router);
  peer_record_bridge::register_peer_record_bridge(router);
  commands::register_host_input_commands(router);
  legal::register_legal_commands(router);
  capture::register_capture_commands(router);
  app::register_startup_commands(router);
  app::register_window_commands(router);
  commands::register_input_bridge_commands(router);
  commands::register_controller_keyboard_commands(router);
  commands::register_host_desktop_commands(router);
  session_log::register_session_log_commands(router);
  session_log::register_crash_report_commands(router);
  history::register_history_commands(router);
  printers::register_printer_commands(router);
  file_transfer::register_file_transfer_commands(router);
  file_transfer::register_folder_commands(router);
  shell_send::register_shell_send_commands(router);
  file_transfer::register_file_send_commands(router);
  local_lan::register_lan_commands(router);
  commands::register_service_commands(router);
  commands::register_machine_host_commands(router);
  commands::register_platform_commands(router);
  commands::register_network_probe_commands(router);
  audio::register_audio_commands(router);
  wallpaper::register_wallpaper_commands(router);
  updater::register_release_check_command(router);
}

shell::AppConfig app_config() {
  shell::AppConfig config;
  config.identifier = "com.velto.desktop";
  config.product_name = "Velto";
  config.version = VELTO_VERSION;
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Velto";
  main.width = 1000;
  main.height = 700;
  main.min_width = 700;
  main.min_height = 500;
  main.visible = false;  // the set-up hook and the startup animation reveal it
  // Kept for the configuration's sake: WebKitGTK has no such switches. Background
  // throttling is what they ask to turn off, and WebKitGTK does not throttle the
  // timers of a shown web view.
  main.browser_args =
      "--disable-background-timer-throttling --disable-renderer-backgrounding "
      "--disable-backgrounding-occluded-windows";
  config.windows.push_back(main);
  // The startup window is left out: it calls only the program's own commands.
  config.capability_labels = {"main",        "identities-desk", "remote-*", "controls-*", "indicator-*",
                              "connections-*", "chat-*",          "transfer-*", "printer-*"};
  config.content_security_policy = content_security_policy();
  return config;
}

std::string content_security_policy() {
  // The page talks to the shell's IPC scheme, the configured service hosts over HTTPS
  // and secure WebSockets, the web site over HTTPS and the loopback endpoints; no other
  // origin, so an injected script has nowhere to send what it reads. A service origin on
  // a loopback port (the page-test program's stand-in servers) adds its own ws: source:
  // "http://127.0.0.1:*" does not admit a WebSocket in WebKitGTK, and the release policy
  // keeps none (the loopback endpoints are HTTP only).
  std::vector<std::string> connect = {"'self'", std::string(shell::kIpcScheme) + "://localhost"};
  auto add = [&connect](std::string source) {
    if (std::find(connect.begin(), connect.end(), source) == connect.end()) connect.push_back(std::move(source));
  };
  for (std::string_view url : account::service_base_urls()) {
    const std::string origin = origin_of(url);
    if (!origin.starts_with("https://")) continue;
    add(origin);
    add("wss://" + origin.substr(std::string_view("https://").size()));
  }
  const service::ServiceOrigins& origins = service::service_origins();
  if (const std::string site = origin_of(origins.web); site.starts_with("https://")) add(site);
  add("http://127.0.0.1:*");
  for (std::string_view url : {origins.primary, origins.secondary, origins.web, origins.legacy}) {
    constexpr std::string_view loopback = "http://127.0.0.1:";
    const std::string origin = origin_of(url);
    if (!origin.starts_with(loopback)) continue;
    add(origin);
    add("ws://" + origin.substr(std::string_view("http://").size()));
  }
  std::string sources;
  for (const auto& c : connect) sources += (sources.empty() ? "" : " ") + c;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self' data:; media-src 'self' data: blob:; worker-src 'self' blob:; connect-src " +
         sources + "; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";
}

shell::Context build_generated_context(const shell::AssetTable& assets) {
  ContextJob job{&assets, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    end_failed_assembly();
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    static const char kLine[] = "the generated application context panicked during creation\n";
    ssize_t ignored = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    (void)ignored;
    std::_Exit(101);
  }
  return std::move(*job.context);
}

int run_desktop_application(const shell::AssetTable& assets,
                            std::shared_ptr<shell_send::ShellSendState> shell_send, Automation automation) {
  session_log::start_run_lifecycle();
  shell::Builder builder;
  shell::Context context = build_generated_context(assets);
  context.config.automation = automation == Automation::allowed;
  builder.context(std::move(context));
  builder.navigation_filter(std::string(kNavigationPlugin), is_local_navigation_allowed);
  builder.autostart(shell::AutostartConfig{{"--minimized"}});

  builder.on_page_load(tune_webview_window);
  builder.on_setup([](shell::AppHandle app) { return setup_app(app, runtime()); });
  builder.on_window_event(on_main_window_event);

  // The managed states, in their fixed order (the others join as their services land).
  auto app_state = std::make_shared<AppState>();
  auto update = std::make_shared<updater::UpdateState>();
  // The updater waits while any screen capture runs; a poisoned map counts as busy.
  update->idle.captures_running = [captures = std::weak_ptr<capture::CaptureMap>(app_state->captures)] {
    auto map = captures.lock();
    if (!map) return false;
    auto guard = map->lock();
    return !guard || !(*guard)->empty();
  };
  updater::IdleServices& idle = update->idle;
  builder.manage(std::move(update));
  builder.manage(std::move(app_state));
  builder.manage(std::make_shared<ServiceUiState>());
  builder.manage(std::make_shared<StartupState>());
  builder.manage(std::make_shared<session_topology::SessionTopology>());
  builder.manage(std::make_shared<peer_security::PeerSecurity>());
  host_input::HostInputOptions input_options;
  input_options.lan_check = local_lan::host_input_lan_check();
  builder.manage(std::make_shared<host_input::HostInputState>(std::move(input_options)));
  builder.manage(std::make_shared<host_input_bridge::HostInputBridgeState>());
  builder.manage(std::make_shared<wallpaper::WallpaperState>());
  builder.manage(std::make_shared<audio::AudioCaptureState>());
  builder.manage(std::make_shared<printers::PrinterState>());
  builder.manage(std::make_shared<controller_keyboard::ControllerKeyboardState>());
  builder.manage(std::make_shared<file_transfer::FileTransferState>());
  // LAN mode is made here, fifteenth; the updater's idle checks reach it by a weak
  // reference, filled in before the run loop starts.
  auto lan = std::make_shared<local_lan::LocalLanState>();
  idle.lan_live = [primary = std::weak_ptr<local_lan::ConnectionCell>(lan->primary())] {
    auto record = primary.lock();
    return record && local_lan::lan_live(record, lan_session::Clock::now());
  };
  idle.lan_stop_for_update = [primary = std::weak_ptr<local_lan::ConnectionCell>(lan->primary())]() -> Status {
    auto record = primary.lock();
    if (!record) return {};
    return local_lan::LocalLanState::stop_for_update(record);
  };
  builder.manage(std::move(lan));
  builder.manage(std::move(shell_send));

  // Every call passes the legal gate first, which hands it on to the router.
  builder.invoke_handler([](shell::Invocation& inv) { return legal::legal_command_gate(inv, router()); });

  auto app = builder.build();
  if (!app) {
    log::error(kTarget, "building the desktop application failed", {{"error", app.error()}});
    end_failed_assembly();
  }
  return app->run(on_run_event);
}

}  // namespace velto::app
