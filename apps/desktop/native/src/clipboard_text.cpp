#include "clipboard_text.h"

#include <atomic>
#include <memory>

#include "commands.h"
#include "velto/common/mutex.h"
#include "velto/common/runtime.h"
#include "velto/platform/x11_clipboard.h"

namespace velto::commands {
namespace {

namespace x11_clipboard = platform::x11_clipboard;

std::atomic<bool> read_pending{false};

// Clears the pending flag when the read job ends, also when it throws or is dropped
// unrun: the flag belongs to the blocking read, not to the task that waits for it.
struct PendingRead {
  PendingRead() = default;
  PendingRead(const PendingRead&) = delete;
  PendingRead& operator=(const PendingRead&) = delete;
  ~PendingRead() { read_pending.store(false, std::memory_order_release); }
};

// The owner that keeps serving what the application wrote. Filled by the first write
// that can create it and never emptied while the process lives.
PoisonMutex<std::unique_ptr<x11_clipboard::ClipboardOwner>>& kept_owner() {
  static auto* slot = new PoisonMutex<std::unique_ptr<x11_clipboard::ClipboardOwner>>();
  return *slot;
}

Status write_blocking(std::string text) {
  x11_clipboard::ClipboardOwner* owner = nullptr;
  {
    auto guard = kept_owner().lock();
    if (!guard) return fail(kClipboardUnavailable);
    std::unique_ptr<x11_clipboard::ClipboardOwner>& slot = **guard;
    if (!slot) {
      auto created = x11_clipboard::ClipboardOwner::create();
      if (!created) return fail(kClipboardUnavailable);
      slot = std::move(*created);
    }
    owner = slot.get();
  }
  return owner->set_text(std::move(text));
}

using shell::Invocation;

// The text, or null when the clipboard is empty or holds no text: nothing to paste is
// an answer, not a failure.
boost::asio::awaitable<void> get_clipboard_text(Runtime& runtime, Invocation inv) {
  auto text = co_await read_clipboard_text(runtime);
  if (text) {
    inv.resolve(nlohmann::json(*text));
  } else if (text.error() == x11_clipboard::kContentNotAvailable) {
    inv.resolve(nlohmann::json(nullptr));
  } else {
    inv.reject(nlohmann::json(text.error()));
  }
}

boost::asio::awaitable<void> set_clipboard_text(Runtime& runtime, Invocation inv) {
  auto text = args_of(inv).text("text");
  if (!text) {
    inv.reject(nlohmann::json(text.error()));
    co_return;
  }
  auto writing = write_clipboard_text(runtime, std::move(*text));  // see read_clipboard_text on GCC 12
  answer(inv, co_await std::move(writing));
}

}  // namespace

boost::asio::awaitable<Result<std::string>> read_clipboard_text(Runtime& runtime) {
  bool expected = false;
  if (!read_pending.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    co_return fail(kClipboardReadPending);
  }
  // The job is started in a statement of its own: GCC 12 destroys a non-trivial
  // temporary of a co_await's full expression twice.
  auto job = runtime.run_blocking([pending = std::make_shared<PendingRead>()]() mutable -> Result<std::string> {
    auto held = std::move(pending);
    return x11_clipboard::read_text();
  });
  auto text = co_await std::move(job);
  if (!text && text.error() == kJoinFailed) co_return fail(kClipboardReadFailed);
  co_return text;
}

boost::asio::awaitable<Status> write_clipboard_text(Runtime& runtime, std::string text) {
  auto job = runtime.run_blocking([text = std::move(text)]() mutable -> Status {
    return write_blocking(std::move(text));
  });  // see read_clipboard_text
  auto written = co_await std::move(job);
  if (!written && written.error() == kJoinFailed) co_return fail(kClipboardWriteFailed);
  co_return written;
}

void register_clipboard_text_commands(Router& router) {
  Runtime& runtime = router.runtime();
  router.add_async("get_clipboard_text", [&runtime](Invocation inv) { return get_clipboard_text(runtime, std::move(inv)); });
  router.add_async("set_clipboard_text", [&runtime](Invocation inv) { return set_clipboard_text(runtime, std::move(inv)); });
  // This platform keeps no clipboard change counter.
  router.add_sync("get_clipboard_sequence", [](Invocation& inv) { inv.resolve(0); });
}

}  // namespace velto::commands
