// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "shell_send/shell_send_commands.h"

#include "commands.h"
#include "file_transfer/destination.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"
#include "shell_send/shell_send_state.h"

#include "velto/common/json.h"
#include "velto/common/runtime.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velto::shell_send {
namespace {

using shell::Invocation;

constexpr const char* kUnavailable = "shell_send_unavailable";

// At most one copy-path refresh runs in the whole process.
std::atomic<bool> g_copy_path_poll{false};

void reject(Invocation& inv, std::string_view code) { inv.reject(nlohmann::json(std::string(code))); }

// On false the invocation has been answered with the decoder's error, so the caller must return
// without answering again.
template <class T>
bool decoded(Invocation& inv, const Result<T>& value) {
  if (value) return true;
  inv.reject(nlohmann::json(value.error()));
  return false;
}

// The window check and the state; answers the invocation itself when either fails.
std::shared_ptr<ShellSendState> state_for_main(Invocation& inv) {
  if (!commands::require_main(inv, kUnavailable)) {
    reject(inv, kUnavailable);
    return nullptr;
  }
  auto state = inv.state<ShellSendState>("state");
  if (!state) {
    reject(inv, kUnavailable);
    return nullptr;
  }
  return std::move(state).value();
}

std::string final_name(const std::string& path) {
  return file_transfer::display_path(std::filesystem::path(path).filename());
}

// The arrays run parallel to paths, with null for an unknown size. Sizes {5, none} give fileSizes
// [5, null], and totalBytes is null as well. ordered_json keeps the keys in the order they are
// set.
nlohmann::ordered_json request_json(const ShellFileRequest& r) {
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  nlohmann::ordered_json sizes = nlohmann::ordered_json::array();
  for (const auto& p : r.paths) names.push_back(final_name(p));
  for (const auto& s : r.file_sizes) sizes.push_back(s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json());
  nlohmann::ordered_json j;
  j["requestId"] = r.request_id;
  j["fileNames"] = std::move(names);
  j["fileSizes"] = std::move(sizes);
  j["totalBytes"] = r.total_bytes ? nlohmann::ordered_json(*r.total_bytes) : nlohmann::ordered_json();
  j["count"] = r.paths.size();
  return j;
}

void list_shell_file_requests_command(Invocation& inv) {
  auto state = state_for_main(inv);
  if (!state) return;
  auto answer = list_shell_file_requests(*state);
  if (!answer) return reject(inv, answer.error());
  inv.responder().resolve_text(json::write_ordered(*answer));
}

// An unknown id is no error: the request may have expired or been replaced in the meantime, and a
// replacement has another id and stays.
void dismiss_shell_file_request_command(Invocation& inv) {
  auto id = commands::args_of(inv).text("requestId");
  if (!decoded(inv, id)) return;
  auto state = state_for_main(inv);
  if (!state) return;
  {
    auto queue = state->requests.lock();
    if (!queue) return reject(inv, kUnavailable);
    auto& q = **queue;
    q.erase(std::remove_if(q.begin(), q.end(), [&](const ShellFileRequest& r) { return r.request_id == *id; }),
            q.end());
  }
  inv.resolve(nullptr);
}

void take_shell_selection_error_command(Invocation& inv) {
  auto state = state_for_main(inv);
  if (!state) return;
  // Reading resets the value in one atomic step, so an error is handed out once, and one recorded
  // just afterwards is kept for the next call. The numbers come from selection_error_kind; its 1
  // falls to the default.
  switch (state->selection_error.exchange(0)) {
    case 0: return (void)inv.resolve(nullptr);
    case 2: return (void)inv.resolve("too_many");
    case 3: return (void)inv.resolve("unsupported");
    case 4: return (void)inv.resolve("unavailable");
    case 5: return (void)inv.resolve("size_limit");
    default: return (void)inv.resolve("invalid");
  }
}

// Clears the process-wide poll flag however the refresh ends.
struct PollFlag {
  ~PollFlag() { g_copy_path_poll.store(false); }
};

// Runs as a blocking job and brings the copy-path snapshot in line with the current file sessions.
// The snapshot is active when copying is enabled and there is at least one session.
Status refresh_copy_path(ShellSendState& state, file_transfer::FileTransferState* files, bool enabled) {
  // Declared first, so the flag is cleared on the early returns too.
  PollFlag release;
  if (files == nullptr) return fail("Copy path unavailable");
  std::vector<std::string> targets = file_transfer::list_file_sessions(*files);
  const bool active = enabled && !targets.empty();
  auto snapshot = state.copy_path.lock();
  if (!snapshot) return fail(kUnavailable);
  // Sorted so that the same sessions in another order compare equal: {b, a} after {a, b} is no
  // change.
  std::sort(targets.begin(), targets.end());
  CopyPathSnapshot& s = **snapshot;
  // The sequence survives only if the snapshot was active, still is, and has the same targets;
  // otherwise it is set to 0. The test must come before the old active and targets are
  // overwritten.
  if (!s.sequence || !s.active || !active || s.targets != targets) s.sequence = 0;
  s.active = active;
  s.targets = std::move(targets);
  return {};
}

boost::asio::awaitable<void> poll_copy_path_files_command(Runtime& rt, Invocation inv) {
  auto enabled = commands::args_of(inv).boolean("enabled");
  if (!decoded(inv, enabled)) co_return;
  auto state = state_for_main(inv);
  if (!state) co_return;
  bool expected = false;
  // A second poll is refused rather than queued. Once taken, the flag has to be cleared again or
  // later polls would be refused too; refresh_copy_path does that through PollFlag.
  if (!g_copy_path_poll.compare_exchange_strong(expected, true)) {
    reject(inv, "Clipboard read already pending");
    co_return;
  }
  auto files = inv.state<file_transfer::FileTransferState>("state");
  std::shared_ptr<file_transfer::FileTransferState> held = files ? std::move(files).value() : nullptr;
  // The job holds shared pointers to both states, so they live until it ends; a missing file state
  // is passed as null and refused there.
  auto job = [state, held, on = *enabled] { return refresh_copy_path(*state, held.get(), on); };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  if (outcome) {
    inv.resolve(nullptr);
  } else if (outcome.error() == kJoinFailed) {
    // A job that never ran had no PollFlag to clear the flag, so it is cleared here.
    g_copy_path_poll.store(false);
    reject(inv, "Copy path unavailable");
  } else {
    reject(inv, outcome.error());
  }
}

boost::asio::awaitable<void> list_service_shell_targets_command(Invocation inv) {
  auto id = commands::args_of(inv).text("requestId");
  if (!decoded(inv, id)) co_return;
  if (!commands::require_main(inv, kUnavailable)) {
    reject(inv, kUnavailable);
    co_return;
  }
  inv.resolve(nlohmann::json::array());
}

// Bad arguments are reported with the decoder's error; a well-formed call ends in the unavailable
// error, and nothing is sent.
boost::asio::awaitable<void> send_to_service_shell_target_command(Invocation inv) {
  auto args = commands::args_of(inv);
  for (const char* key : {"requestId", "sessionId", "grant"}) {
    if (!decoded(inv, args.text(key))) co_return;
  }
  reject(inv, kUnavailable);
}

}  // namespace

// Old requests leave the queue here, when the list is asked for; listing does not consume the
// others. A request queued at 0 s with a lifetime of 300 s is still listed at 299 s and gone at
// exactly 300 s.
Result<nlohmann::ordered_json> list_shell_file_requests(ShellSendState& state) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  auto queue = state.requests.lock();
  if (!queue) return fail(kUnavailable);
  const auto now = state.now();
  auto& q = **queue;
  q.erase(std::remove_if(q.begin(), q.end(), [&](const ShellFileRequest& r) { return now >= r.deadline; }), q.end());
  for (const auto& r : q) answer.push_back(request_json(r));
  return answer;
}

void register_shell_send_commands(commands::Router& router) {
  // The poll handler keeps this reference, so the runtime must outlive the registered handlers.
  Runtime& rt = router.runtime();
  router.add_sync("list_shell_file_requests", list_shell_file_requests_command);
  router.add_sync("dismiss_shell_file_request", dismiss_shell_file_request_command);
  router.add_sync("take_shell_selection_error", take_shell_selection_error_command);
  router.add_async("poll_copy_path_files", [&rt](Invocation inv) { return poll_copy_path_files_command(rt, std::move(inv)); });
  router.add_async("list_service_shell_targets", list_service_shell_targets_command);
  router.add_async("send_to_service_shell_target", send_to_service_shell_target_command);
}

}  // namespace velto::shell_send
