#include "commands.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "velto/common/log.h"
#include "velto/common/runtime.h"

namespace velto::commands {
namespace {

std::size_t index_of(const CommandInfo* info) {
  return static_cast<std::size_t>(info - catalogue().data());
}

[[noreturn]] void binding_error(std::string_view name, const char* why) {
  std::fprintf(stderr, "command binding %.*s: %s\n", static_cast<int>(name.size()), name.data(), why);
  std::abort();
}

boost::asio::awaitable<void> run_async(AsyncHandler handler, shell::Invocation inv) {
  // A body that throws drops its invocation unanswered; the shell then rejects the
  // call, so the page still gets exactly one answer.
  try {
    co_await handler(std::move(inv));
  } catch (const std::exception& e) {
    log::error("velto_desktop::commands", "command task failed", {{"error", e.what()}});
  } catch (...) {
    log::error("velto_desktop::commands", "command task failed");
  }
}

}  // namespace

const Router::Slot* Router::slot_of(std::string_view name) const {
  const CommandInfo* info = find_command(name);
  return info == nullptr ? nullptr : &slots_[index_of(info)];
}

void Router::add_sync(std::string_view name, SyncHandler handler) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr) binding_error(name, "not in the catalogue");
  if (info->kind != Kind::sync) binding_error(name, "the catalogue lists it as asynchronous");
  Slot& s = slots_[index_of(info)];
  if (s.sync || s.async) binding_error(name, "bound twice");
  s.sync = std::move(handler);
}

void Router::add_async(std::string_view name, AsyncHandler handler) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr) binding_error(name, "not in the catalogue");
  if (info->kind != Kind::async) binding_error(name, "the catalogue lists it as synchronous");
  Slot& s = slots_[index_of(info)];
  if (s.sync || s.async) binding_error(name, "bound twice");
  s.async = std::move(handler);
}

bool Router::has(std::string_view name) const {
  const Slot* s = slot_of(name);
  return s != nullptr && (s->sync || s->async);
}

bool Router::dispatch(shell::Invocation& inv) const {
  const Slot* s = slot_of(inv.command());
  if (s == nullptr || !(s->sync || s->async)) return false;
  if (s->sync) {
    try {
      s->sync(inv);
    } catch (const std::exception& e) {
      log::error("velto_desktop::commands", "command failed", {{"error", e.what()}});
    }
    if (!inv.responder().spent()) inv.reject(nlohmann::json("command_failed"));
    return true;
  }
  runtime_.spawn(run_async(s->async, std::move(inv)));
  return true;
}

void answer(shell::Invocation& inv, const Result<nlohmann::json>& outcome) {
  if (outcome) {
    inv.resolve(*outcome);
  } else {
    inv.reject(nlohmann::json(outcome.error()));
  }
}

void answer(shell::Invocation& inv, const Status& outcome) {
  if (outcome) {
    inv.resolve(nullptr);
  } else {
    inv.reject(nlohmann::json(outcome.error()));
  }
}

Status require_window(const shell::Invocation& inv, std::string_view label, std::string_view code) {
  auto window = inv.window();
  if (!window) return std::move(window).failure();
  if (window->label() != label) return fail(std::string(code));
  return {};
}

}  // namespace velto::commands
