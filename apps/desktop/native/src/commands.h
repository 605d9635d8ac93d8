#pragma once
// The command router: binds the catalogue's names to their handlers and hands each
// page call to its command. A name with no bound handler is left to the shell, which
// answers "Command {command} not found".
//
// Synchronous handlers run on the GTK main thread and answer before they return.
// Asynchronous handlers are coroutines spawned on the async runtime; they decode their
// arguments when they first run. Every invocation is answered exactly once: a
// synchronous handler that returns without answering (or throws) is answered with
// "command_failed", and an asynchronous one that drops its invocation unanswered is
// rejected by the shell.

#include <array>
#include <functional>
#include <string_view>

#include <utility>  // boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_args.h"
#include "command_catalogue.h"
#include "velto/common/result.h"
#include "velto/webview-shell/shell.h"

namespace velto {
class Runtime;
}

namespace velto::commands {

using SyncHandler = std::function<void(shell::Invocation&)>;
using AsyncHandler = std::function<boost::asio::awaitable<void>(shell::Invocation)>;

class Router {
 public:
  explicit Router(Runtime& runtime) : runtime_(runtime) {}

  // Binding a name that is not in the catalogue, or with the other kind, is a
  // programming error and ends the process.
  void add_sync(std::string_view name, SyncHandler handler);
  void add_async(std::string_view name, AsyncHandler handler);
  bool has(std::string_view name) const;

  // On the GTK main thread. True when the name is a bound command: the invocation now
  // belongs to it. False leaves the invocation unanswered for the shell.
  bool dispatch(shell::Invocation& invocation) const;

  Runtime& runtime() const { return runtime_; }

 private:
  struct Slot {
    SyncHandler sync;
    AsyncHandler async;
  };
  const Slot* slot_of(std::string_view name) const;
  Runtime& runtime_;
  std::array<Slot, 157> slots_{};
};

// Decoding helpers for command bodies.
inline Args args_of(const shell::Invocation& inv) { return Args(inv.command(), inv.payload()); }

// Answers a command's outcome: a value as the success, an error text as the rejection.
void answer(shell::Invocation& inv, const Result<nlohmann::json>& outcome);
void answer(shell::Invocation& inv, const Status& outcome);

// The window check of most commands: the caller's label must be exactly "main".
// Fails with the window service's error or with `code`.
Status require_window(const shell::Invocation& inv, std::string_view label, std::string_view code);
inline Status require_main(const shell::Invocation& inv, std::string_view code) {
  return require_window(inv, "main", code);
}

}  // namespace velto::commands
