// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "file_transfer/send_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "commands.h"
#include "file_transfer/command_reply.h"
#include "file_transfer/checksum.h"
#include "file_transfer/staged_read.h"
#include "file_transfer/staging.h"
#include "shell_send/shell_send_state.h"
#include "velto/common/json.h"
#include "velto/common/uuid.h"
#include "file_transfer/state.h"
#include "velto/common/runtime.h"
#include "velto/common/thread.h"

namespace velto::file_transfer {
namespace {

using shell::Invocation;

std::shared_ptr<FileTransferState> state_of(Invocation& inv) {
  auto state = inv.state<FileTransferState>("state");
  if (!decoded(inv, state)) return nullptr;
  return std::move(state).value();
}

void begin_file_send_hash_command(Invocation& inv) {
  auto args = commands::args_of(inv);
  auto transfer_id = args.text("transferId");
  if (!decoded(inv, transfer_id)) return;
  auto session_id = args.text("sessionId");
  if (!decoded(inv, session_id)) return;
  auto size = args.unsigned_int<std::uint64_t>("size");
  if (!decoded(inv, size)) return;
  auto state = state_of(inv);
  if (!state) return;
  answer(inv, begin_file_send_hash(*state, *transfer_id, *session_id, *size));
}

void append_file_send_hash_command(Invocation& inv) {
  auto args = commands::args_of(inv);
  auto transfer_id = args.text("transferId");
  if (!decoded(inv, transfer_id)) return;
  auto offset = args.unsigned_int<std::uint64_t>("offset");
  if (!decoded(inv, offset)) return;
  auto data = args.text("data");
  if (!decoded(inv, data)) return;
  auto state = state_of(inv);
  if (!state) return;
  answer(inv, append_file_send_hash(*state, *transfer_id, *offset, *data));
}

void finish_file_send_hash_command(Invocation& inv) {
  auto transfer_id = commands::args_of(inv).text("transferId");
  if (!decoded(inv, transfer_id)) return;
  auto state = state_of(inv);
  if (!state) return;
  answer(inv, finish_file_send_hash(*state, *transfer_id));
}

void cancel_file_send_hash_command(Invocation& inv) {
  auto transfer_id = commands::args_of(inv).text("transferId");
  if (!decoded(inv, transfer_id)) return;
  auto state = state_of(inv);
  if (!state) return;
  answer(inv, cancel_file_send_hash(*state, *transfer_id));
}

boost::asio::awaitable<void> read_staged_file_chunk_command(Runtime& rt, Invocation inv) {
  auto args = commands::args_of(inv);
  auto transfer_id = args.text("transferId");
  if (!decoded(inv, transfer_id)) co_return;
  auto offset = args.unsigned_int<std::uint64_t>("offset");
  if (!decoded(inv, offset)) co_return;
  auto asked = args.optional_unsigned_int<std::uint64_t>("chunkSize");
  if (!decoded(inv, asked)) co_return;
  // The chunk size is refused before the staged file is looked at.
  auto chunk = staged_chunk_size(*asked);
  if (!decoded(inv, chunk)) co_return;
  auto state = state_of(inv);
  if (!state) co_return;
  auto job = [state, id = *transfer_id, at = *offset, n = *chunk] {
    return read_staged_file_chunk(*state, id, at, n);
  };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer(inv, joined(std::move(outcome)));
}

boost::asio::awaitable<void> clear_staged_file_command(Runtime& rt, Invocation inv) {
  auto transfer_id = commands::args_of(inv).text("transferId");
  if (!decoded(inv, transfer_id)) co_return;
  auto state = state_of(inv);
  if (!state) co_return;
  auto job = [state, id = *transfer_id] { return clear_staged_file(*state, id); };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer(inv, joined(std::move(outcome)));
}

void answer_staged(Invocation& inv, const Result<std::optional<nlohmann::ordered_json>>& outcome) {
  if (!outcome) {
    inv.reject(nlohmann::json(outcome.error()));
  } else if (!*outcome) {
    inv.resolve(nullptr);
  } else {
    inv.responder().resolve_text(json::write_ordered(**outcome));
  }
}

boost::asio::awaitable<void> stage_shell_file_command(Runtime& rt, Invocation inv) {
  auto args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  if (!decoded(inv, session_id)) co_return;
  auto request_id = args.text("requestId");
  if (!decoded(inv, request_id)) co_return;
  auto reservation_id = args.text("reservationId");
  if (!decoded(inv, reservation_id)) co_return;
  if (!commands::require_main(inv, kSessionUnavailable)) {
    inv.reject(nlohmann::json(kSessionUnavailable));
    co_return;
  }
  auto state = state_of(inv);
  if (!state) co_return;
  auto shell = inv.state<shell_send::ShellSendState>("state");
  if (!shell) {
    inv.reject(nlohmann::json("shell_send_unavailable"));
    co_return;
  }
  const std::uint64_t g0 = state->staging_generation.load();
  auto job = [state, shell = std::move(shell).value(), s = *session_id, r = *request_id, v = *reservation_id, g0] {
    return stage_shell_file(*state, *shell, s, r, v, g0);
  };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer_staged(inv, joined(std::move(outcome)));
}

boost::asio::awaitable<void> stage_next_clipboard_file_command(Runtime& rt, Invocation inv) {
  auto args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  if (!decoded(inv, session_id)) co_return;
  auto token = args.optional_text("expectedBatchId");
  if (!decoded(inv, token)) co_return;
  if (!*token) {
    inv.reject(nlohmann::json("file_batch_token_required"));
    co_return;
  }
  if (!Uuid::parse(**token)) {
    inv.reject(nlohmann::json("Invalid file batch token"));
    co_return;
  }
  auto state = state_of(inv);
  if (!state) co_return;
  const std::uint64_t g = state->staging_generation.load();
  auto job = [state, s = *session_id, b = **token, g] {
    return stage_from_batch(*state, s, b, true, g);
  };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer_staged(inv, joined(std::move(outcome)));
}

boost::asio::awaitable<void> clear_clipboard_file_queue_command(Runtime& rt, Invocation inv) {
  auto session_id = commands::args_of(inv).text("sessionId");
  if (!decoded(inv, session_id)) co_return;
  auto state = state_of(inv);
  if (!state) co_return;
  auto job = [state, s = *session_id] { return clear_clipboard_file_queue(*state, s); };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer(inv, joined(std::move(outcome)));
}

}  // namespace

void register_file_send_commands(commands::Router& router) {
  Runtime& rt = router.runtime();
  router.add_async("stage_shell_file",
                   [&rt](Invocation inv) { return stage_shell_file_command(rt, std::move(inv)); });
  router.add_async("stage_next_clipboard_file",
                   [&rt](Invocation inv) { return stage_next_clipboard_file_command(rt, std::move(inv)); });
  router.add_async("clear_clipboard_file_queue",
                   [&rt](Invocation inv) { return clear_clipboard_file_queue_command(rt, std::move(inv)); });
  router.add_async("read_staged_file_chunk",
                   [&rt](Invocation inv) { return read_staged_file_chunk_command(rt, std::move(inv)); });
  router.add_async("clear_staged_file",
                   [&rt](Invocation inv) { return clear_staged_file_command(rt, std::move(inv)); });
  router.add_sync("begin_file_send_hash", begin_file_send_hash_command);
  router.add_sync("append_file_send_hash", append_file_send_hash_command);
  router.add_sync("finish_file_send_hash", finish_file_send_hash_command);
  router.add_sync("cancel_file_send_hash", cancel_file_send_hash_command);
}

}  // namespace velto::file_transfer
