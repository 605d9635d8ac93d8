/*
 * Answers the service commands on the router: some are refused outright, two are accepted for
 * window "main", and one takes or releases a process-wide update guard. The coroutine handlers
 * look at the window first, then the arguments, then the window's label, so a malformed call gets
 * its own error rather than "permission_denied".
 */
#include "service_commands.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "velto/common/mutex.h"
#include "velto/common/uuid.h"

namespace velto::commands {
namespace {

using shell::Invocation;
using Json = nlohmann::json;

// One slot for the whole process, created at first use; an empty optional means that nobody holds
// the guard.
PoisonMutex<std::optional<std::string>>& update_guard() {
  static PoisonMutex<std::optional<std::string>> guard;
  return guard;
}

void deny(Invocation& inv) { inv.reject(Json("permission_denied")); }

// Service chat and resource requests: the key must be there, any value is accepted.
boost::asio::awaitable<void> service_request(Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  auto request = args_of(inv).any_value("request");
  if (!request) co_return (void)inv.reject(Json(request.error()));
  deny(inv);
}

boost::asio::awaitable<void> check_managed_service_target(Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  auto identity = args_of(inv).text("identityId");
  if (!identity) co_return (void)inv.reject(Json(identity.error()));
  // The identity only has to be present as text; its value plays no part in the answer.
  if (window->label() != "main") co_return deny(inv);
  inv.resolve(nullptr);
}

boost::asio::awaitable<void> installation_diagnostics_enabled(Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  auto enabled = args_of(inv).optional_boolean("enabled");
  if (!enabled) co_return (void)inv.reject(Json(enabled.error()));
  // The flag is read for its form alone: nothing is stored or switched, and null is the answer for
  // either value.
  if (window->label() != "main") co_return deny(inv);
  inv.resolve(nullptr);
}

boost::asio::awaitable<void> service_update_guard_command(Invocation inv) {
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(Json(window.error()));
  Args args = args_of(inv);
  auto id = args.text("id");
  if (!id) co_return (void)inv.reject(Json(id.error()));
  auto acquire = args.boolean("acquire");
  if (!acquire) co_return (void)inv.reject(Json(acquire.error()));
  if (window->label() != "main") co_return deny(inv);
  answer(inv, service_update_guard(*id, *acquire));
}

}  // namespace

// Taking and releasing can both be repeated. After A acquires, A may acquire again, B gets
// "file_transfer_busy", and a release by B succeeds but leaves A in place; only A's release frees
// the slot.
Status service_update_guard(std::string_view id, bool acquire) {
  auto parsed = Uuid::parse(id);
  if (!parsed || parsed->is_nil()) return fail("permission_denied");
  auto slot = update_guard().lock_or("file_transfer_busy");
  if (!slot) return slot.failure();
  // This refers into the locked slot, which stays locked until the function returns, so testing
  // the holder and changing it are one step for other threads.
  std::optional<std::string>& holder = **slot;
  if (acquire) {
    if (!holder) {
      holder = std::string(id);
      return {};
    }
    if (*holder == id) return {};
    return fail("file_transfer_busy");
  }
  // Releasing a guard that is free or held by another id is not an error.
  if (holder && *holder == id) holder.reset();
  return {};
}

void register_service_commands(Router& router) {
  // Answered by the router itself: neither the window nor any argument is looked at.
  router.add_sync("is_service_ui", [](Invocation& inv) { inv.resolve(false); });
  for (std::string_view name :
       {"service_ui_ready", "service_ui_restore", "service_ui_confirm_end", "read_service_diagnostics"}) {
    // Registering deny itself means these commands are refused before any window or argument is
    // read.
    router.add_sync(name, deny);
  }
  router.add_async("service_chat_request", service_request);
  router.add_async("service_resource_request", service_request);
  router.add_async("check_managed_service_target", check_managed_service_target);
  router.add_async("installation_diagnostics_enabled", installation_diagnostics_enabled);
  router.add_async("service_update_guard", service_update_guard_command);
}

}  // namespace velto::commands
