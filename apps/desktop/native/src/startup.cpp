#include "startup.h"

#include "session_log/lifecycle.h"
#include "shell_send/handoff.h"
#include "updater/preconditions.h"
#include "updater/release_version.h"

#include "velto/common/log.h"
#include "velto/common/oneshot.h"
#include "velto/common/thread.h"

#include <langinfo.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <cstdlib>
#include <system_error>

namespace velto::app {
namespace {

constexpr auto kAnswerWait = std::chrono::seconds(15);

void warn_unavailable() { log::warn("velto_desktop", "shell_send_unavailable"); }

}  // namespace

std::optional<std::string> pick_activation_token(const char* xdg_activation_token, const char* desktop_startup_id) {
  for (const char* source : {xdg_activation_token, desktop_startup_id}) {
    if (source != nullptr && shell_send::is_valid_token(source)) return std::string(source);
  }
  return std::nullopt;
}

std::vector<std::string> with_token_argument(std::vector<std::string> args, const std::optional<std::string>& token) {
  if (!token || args.empty()) return args;
  if (args.size() == 2 && args[1] == "--minimized") return args;  // autostart carries no token
  args.insert(args.begin() + 1, std::string(shell_send::kTokenPrefix) + *token);
  return args;
}

bool idle_update_exit_wanted(std::string_view running_version, std::string_view own_version) {
  auto running = updater::parse_release_version(running_version);
  auto own = updater::parse_release_version(own_version);
  if (!running || !own) return false;
  return *running >= updater::kOldestIdleExitVersion && *running < *own;
}

StartupHooks default_startup_hooks() {
  return StartupHooks{shell_send::handoff_owner_pid, session_log::running_instance_version,
                      [] { return updater::check_installed_package(); }, shell_send::request_idle_update_exit};
}

bool request_exit_of_older_instance(const std::vector<std::string>& args, const StartupHooks& hooks) {
  if (args.size() != 1) return false;
  auto pid = hooks.handoff_owner_pid();
  if (!pid) return false;
  auto version = hooks.running_instance_version(*pid);
  if (!version || !idle_update_exit_wanted(*version, VELTO_VERSION)) return false;
  if (!hooks.check_installed_package()) return false;
  (void)hooks.request_idle_update_exit();
  return true;
}

std::shared_ptr<shell_send::ShellSendState> settle_instance(const std::vector<std::string>& raw_args,
                                                            const StartupHooks& hooks) {
  auto args = shell_send::collect_utf8_args(raw_args);
  if (!args) {
    warn_unavailable();
    return nullptr;
  }
  (void)request_exit_of_older_instance(*args, hooks);
  auto token = pick_activation_token(std::getenv("XDG_ACTIVATION_TOKEN"), std::getenv("DESKTOP_STARTUP_ID"));
  auto line = with_token_argument(std::move(*args), token);

  auto state = std::make_shared<shell_send::ShellSendState>();
  auto [tx, rx] = make_oneshot<shell_send::HandoffAnswer>();
  try {
    // The primary's thread serves later instances until the application exits.
    spawn_named("velto-desktop-handoff", [tx = std::move(tx), line = std::move(line), state]() mutable {
      shell_send::handoff_thread(std::move(tx), std::move(line), std::move(state));
    }).detach();
  } catch (const std::system_error&) {
    warn_unavailable();
    return nullptr;
  }
  auto answer = rx.wait_for(kAnswerWait);
  if (!answer || !answer->ok()) {
    warn_unavailable();
    return nullptr;
  }
  if (!answer->value()) return nullptr;  // handed over
  return state;
}

void settle_text_locale_environment() {
  auto utf8_ctype = [] {
    const char* name = std::setlocale(LC_CTYPE, "");
    return name != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  };
  if (utf8_ctype()) return;
  // LC_ALL outranks LC_CTYPE, so a non-UTF-8 LC_ALL is the one to replace.
  const char* all = std::getenv("LC_ALL");
  ::setenv(all != nullptr && *all != '\0' ? "LC_ALL" : "LC_CTYPE", "C.UTF-8", 1);
  (void)utf8_ctype();
}

int run_process(const std::vector<std::string>& args,
                const std::function<std::optional<int>(const std::vector<std::string>&)>& roles,
                const std::function<int()>& desktop) {
  if (auto status = roles(args)) return *status;
  settle_text_locale_environment();
  return desktop();
}

}  // namespace velto::app
