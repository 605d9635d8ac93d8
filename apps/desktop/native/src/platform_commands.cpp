#include "platform_commands.h"

#include <sys/wait.h>

#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "process_role.h"
#include "service_origins.h"
#include "session_log/lifecycle.h"
#include "velto/common/runtime.h"
#include "velto/platform/child_process.h"
#include "velto/platform/displays.h"
#include "velto/platform/portal_session.h"

namespace velto::commands {
namespace {

using shell::Invocation;
using Json = nlohmann::json;
using HostOnly = std::shared_ptr<const std::function<bool()>>;

bool probe_host() {
  if (platform::is_wayland_session()) return platform::portal_availability();
  auto connection = platform::open_x11_connection();
  return static_cast<bool>(connection);  // closed again as it goes out of scope
}

void open_about_link(Invocation& inv) {
  auto window = inv.window();
  if (!window) return (void)inv.reject(Json(window.error()));
  auto link = args_of(inv).text("link");
  if (!link) return (void)inv.reject(Json(link.error()));
  const std::string_view target = about_link_target(*link);
  if (window->label() != "main" || target.empty()) return (void)inv.reject(Json("link_unavailable"));
  answer(inv, start_detached("xdg-open", std::string(target)));
}

void prepare_application_exit(Invocation& inv) {
  auto window = inv.window();
  if (!window) return (void)inv.reject(Json(window.error()));
  if (window->label() != "main") return (void)inv.reject(Json("input_main_window_required"));
  session_log::mark_run_end("user");
  inv.resolve(nullptr);
}

void service_connection_password(const HostOnly& host_only, Invocation& inv) {
  auto window = inv.window();
  if (!window) return (void)inv.reject(Json(window.error()));
  Args args = args_of(inv);
  // Decoded for their types and dropped: nothing of them is kept anywhere.
  for (const char* key : {"server", "ownerId", "identityId", "action"}) {
    auto value = args.text(key);
    if (!value) return (void)inv.reject(Json(value.error()));
  }
  auto password = args.optional_text("password");
  if (!password) return (void)inv.reject(Json(password.error()));
  const bool storage = window->label() == "main" && !(*host_only)();
  inv.reject(Json(storage ? "service_password_storage_failed" : "permission_denied"));
}

boost::asio::awaitable<void> modern_shell_operation(Runtime& runtime, Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  auto reg = args_of(inv).boolean("register");
  if (!reg) co_return (void)inv.reject(Json(reg.error()));
  if (window->label() != "main") co_return (void)inv.reject(Json("shell_main_window_required"));
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto job = runtime.run_blocking([] { return std::string("unsupported"); });
  auto status = co_await std::move(job);
  if (!status) co_return (void)inv.reject(Json("shell_registration_unavailable"));
  inv.resolve(Json(*status));
}

boost::asio::awaitable<void> confirm_user_action(Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  Args args = args_of(inv);
  auto title = args.text("title");
  if (!title) co_return (void)inv.reject(Json(title.error()));
  auto message = args.text("message");
  if (!message) co_return (void)inv.reject(Json(message.error()));
  inv.reject(Json(valid_confirmation(*title, *message) ? "confirmation_unsupported" : "invalid_confirmation"));
}

}  // namespace

bool native_host_available(std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> result = answer->get_future();
  try {
    std::thread([answer] {
      bool ok = false;
      try {
        ok = probe_host();
      } catch (...) {
      }
      answer->set_value(ok);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (result.wait_for(limit) != std::future_status::ready) return false;
  return result.get();
}

std::string_view about_link_target(std::string_view key) {
  const service::ServiceOrigins& origins = service::service_origins();
  if (key == "email") return origins.about_email;
  if (key == "website") return origins.about_website;
  if (key == "developer") return origins.about_developer;
  if (key == "downloads") return origins.about_downloads;
  return {};
}

Status start_detached(const char* program, const std::string& argument) {
  platform::ChildStart start;
  start.program = program;
  start.search_path = true;
  start.args = {argument};
  start.in = start.out = start.err = platform::kInheritStream;
  const pid_t pid = platform::start_child(start);
  if (pid < 0) return fail("link_unavailable");
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the waiter: the child still runs, and is reaped at our exit.
  }
  return {};
}

bool valid_confirmation(std::string_view title, std::string_view message) {
  return title.size() <= 256 && message.size() <= 1024 && title.find('\0') == std::string_view::npos &&
         message.find('\0') == std::string_view::npos;
}

void register_platform_commands(Router& router, std::function<bool()> host_only) {
  auto shared = std::make_shared<const std::function<bool()>>(std::move(host_only));
  router.add_sync("get_platform_info", [](Invocation& inv) { inv.resolve(Json("linux")); });
  router.add_sync("is_host_helper", [shared](Invocation& inv) { inv.resolve(Json((*shared)())); });
  router.add_sync("native_host_available", [](Invocation& inv) { inv.resolve(Json(native_host_available())); });
  router.add_sync("open_about_link", open_about_link);
  router.add_sync("prepare_application_exit", prepare_application_exit);
  router.add_sync("service_connection_password",
                  [shared](Invocation& inv) { service_connection_password(shared, inv); });
  Runtime& runtime = router.runtime();
  router.add_async("modern_shell_operation",
                   [&runtime](Invocation inv) { return modern_shell_operation(runtime, std::move(inv)); });
  router.add_async("confirm_user_action", confirm_user_action);
}

void register_platform_commands(Router& router) { register_platform_commands(router, app::is_host_only); }

}  // namespace velto::commands
