// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "file_transfer/folder_commands.h"

#include <string>
#include <utility>

#include "commands.h"
#include "file_transfer/command_reply.h"
#include "file_transfer/folder_choice.h"
#include "file_transfer/received_folder.h"
#include "velto/common/runtime.h"
#include "velto/common/thread.h"

namespace velto::file_transfer {
namespace {

using shell::Invocation;

boost::asio::awaitable<void> choose_file_receive_folder_command(Runtime& rt, Invocation inv) {
  const auto args = commands::args_of(inv);
  FolderChoiceRequest request;
  for (auto [key, field] : {std::pair{"sessionId", &request.session_id},
                            std::pair{"reservationId", &request.reservation_id}, std::pair{"title", &request.title}}) {
    auto text = args.text(key);
    if (!text) {
      inv.reject(nlohmann::json(text.error()));
      co_return;
    }
    *field = std::move(text).value();
  }
  if (!commands::require_main(inv, kInvalidFolderChoice)) {
    inv.reject(nlohmann::json(kInvalidFolderChoice));
    co_return;
  }
  auto state_ref = inv.state<FileTransferState>("state");
  if (!state_ref) {
    inv.reject(nlohmann::json(state_ref.error()));
    co_return;
  }
  auto state = std::move(state_ref).value();
  auto initial = check_folder_choice(*state, request);
  if (!initial) {
    inv.reject(nlohmann::json(initial.error()));
    co_return;
  }
  auto job = [title = request.title, folder = *initial] { return pick_receive_folder(title, folder); };
  auto op = rt.run_blocking(std::move(job));
  auto picked = co_await std::move(op);
  if (!picked) {
    inv.reject(nlohmann::json(picked.error()));
    co_return;
  }
  if (!*picked) {
    inv.reject(nlohmann::json(kReceiveCancelled));
    co_return;
  }
  answer(inv, store_folder_choice(*state, request, **picked));
}

boost::asio::awaitable<void> open_received_folder_command(Runtime& rt, Invocation inv) {
  auto path = commands::args_of(inv).text("path");
  if (!path) {
    inv.reject(nlohmann::json(path.error()));
    co_return;
  }
  auto state_ref = inv.state<FileTransferState>("state");
  if (!state_ref) {
    inv.reject(nlohmann::json(state_ref.error()));
    co_return;
  }
  auto job = [state = std::move(state_ref).value(), text = std::move(path).value()] {
    return open_received_folder(*state, text);
  };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer(inv, joined(std::move(outcome)));
}

}  // namespace

void register_folder_commands(commands::Router& router) {
  Runtime& rt = router.runtime();
  router.add_async("choose_file_receive_folder",
                   [&rt](Invocation inv) { return choose_file_receive_folder_command(rt, std::move(inv)); });
  router.add_async("open_received_folder",
                   [&rt](Invocation inv) { return open_received_folder_command(rt, std::move(inv)); });
}

}  // namespace velto::file_transfer
