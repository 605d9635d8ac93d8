// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "file_transfer/file_commands.h"

#include <string>
#include <utility>

#include "commands.h"
#include "file_transfer/command_reply.h"
#include "file_transfer/receive.h"
#include "file_transfer/receive_plan.h"
#include "file_transfer/session.h"
#include "velto/common/json.h"
#include "velto/common/runtime.h"
#include "velto/common/thread.h"

namespace velto::file_transfer {
namespace {

using shell::Invocation;

// The window check of the file-session commands and the state; answers the
// invocation itself when either fails.
std::shared_ptr<FileTransferState> session_state_for(Invocation& inv) {
  if (!commands::require_main(inv, kSessionUnavailable)) {
    inv.reject(nlohmann::json(kSessionUnavailable));
    return nullptr;
  }
  auto state = inv.state<FileTransferState>("state");
  if (!decoded(inv, state)) return nullptr;
  return std::move(state).value();
}

Result<FileSessionRequest> decode_session_request(const commands::Args& args) {
  FileSessionRequest r;
  VELTO_TRY_ASSIGN(r.session_id, args.text("sessionId"));
  VELTO_TRY_ASSIGN(r.role, args.text("role"));
  VELTO_TRY_ASSIGN(r.active, args.boolean("active"));
  VELTO_TRY_ASSIGN(r.file_allowed, args.boolean("fileAllowed"));
  VELTO_TRY_ASSIGN(r.lease_ms, args.unsigned_int<std::uint64_t>("leaseMs"));
  VELTO_TRY_ASSIGN(r.max_file_bytes, args.unsigned_int<std::uint64_t>("maxFileBytes"));
  return r;
}

boost::asio::awaitable<void> set_file_transfer_session_command(Runtime& rt, Invocation inv) {
  auto request = decode_session_request(commands::args_of(inv));
  if (!decoded(inv, request)) co_return;
  auto state = session_state_for(inv);
  if (!state) co_return;
  auto deadline = check_file_session_request(*state, *request);
  if (!decoded(inv, deadline)) co_return;
  auto job = [state, request = std::move(request).value(), until = *deadline] {
    return apply_file_session_request(*state, request, until);
  };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer(inv, joined(std::move(outcome)));
}

void claim_file_transfer_command(Invocation& inv) {
  const auto args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  if (!decoded(inv, session_id)) return;
  auto reservation_id = args.text("reservationId");
  if (!decoded(inv, reservation_id)) return;
  auto state = session_state_for(inv);
  if (!state) return;
  answer(inv, claim_file_transfer(*state, *session_id, *reservation_id));
}

boost::asio::awaitable<void> release_file_transfer_command(Runtime& rt, Invocation inv) {
  const auto args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  if (!decoded(inv, session_id)) co_return;
  auto reservation_id = args.text("reservationId");
  if (!decoded(inv, reservation_id)) co_return;
  auto state = session_state_for(inv);
  if (!state) co_return;
  auto job = [state, session = *session_id, reservation = *reservation_id] {
    return release_file_transfer(*state, session, reservation);
  };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer(inv, joined(std::move(outcome)));
}

void list_file_send_targets_command(Invocation& inv) {
  auto state = session_state_for(inv);
  if (!state) return;
  inv.resolve(nlohmann::json(list_file_sessions(*state)));
}

void answer_view(Invocation& inv, const Result<nlohmann::ordered_json>& outcome) {
  if (outcome) {
    inv.responder().resolve_text(json::write_ordered(*outcome));
  } else {
    inv.reject(nlohmann::json(outcome.error()));
  }
}

std::shared_ptr<FileTransferState> plan_state_for(Invocation& inv) {
  auto state = inv.state<FileTransferState>("state");
  if (!decoded(inv, state)) return nullptr;
  return std::move(state).value();
}

Result<PrepareRequest> decode_prepare(const commands::Args& args) {
  PrepareRequest r;
  VELTO_TRY_ASSIGN(r.session_id, args.text("sessionId"));
  VELTO_TRY_ASSIGN(r.reservation_id, args.text("reservationId"));
  VELTO_TRY_ASSIGN(r.batch_id, args.text("batchId"));
  VELTO_TRY_ASSIGN(nlohmann::json files, args.value("files"));
  auto descriptors = read_file_descriptors(files);
  if (!descriptors) return args.record_error("files", descriptors.error());
  r.files = std::move(descriptors).value();
  return r;
}

Result<ResolveRequest> decode_resolve(const commands::Args& args) {
  ResolveRequest r;
  VELTO_TRY_ASSIGN(r.session_id, args.text("sessionId"));
  VELTO_TRY_ASSIGN(r.batch_id, args.text("batchId"));
  VELTO_TRY_ASSIGN(r.index, args.unsigned_int<std::uint64_t>("index"));
  VELTO_TRY_ASSIGN(r.choice, args.text("choice"));
  VELTO_TRY_ASSIGN(r.name, args.optional_text("name"));
  return r;
}

boost::asio::awaitable<void> prepare_file_receive_plan_command(Runtime& rt, Invocation inv) {
  auto request = decode_prepare(commands::args_of(inv));
  if (!decoded(inv, request)) co_return;
  auto state = plan_state_for(inv);
  if (!state) co_return;
  auto job = [state, request = std::move(request).value()] { return prepare_file_receive_plan(*state, request); };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer_view(inv, joined(std::move(outcome)));
}

boost::asio::awaitable<void> resolve_file_receive_plan_command(Runtime& rt, Invocation inv) {
  auto request = decode_resolve(commands::args_of(inv));
  if (!decoded(inv, request)) co_return;
  auto state = plan_state_for(inv);
  if (!state) co_return;
  auto job = [state, request = std::move(request).value()] { return resolve_file_receive_plan(*state, request); };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer_view(inv, joined(std::move(outcome)));
}

boost::asio::awaitable<void> clear_file_receive_plan_command(Runtime& rt, Invocation inv) {
  auto session_id = commands::args_of(inv).text("sessionId");
  if (!decoded(inv, session_id)) co_return;
  auto state = plan_state_for(inv);
  if (!state) co_return;
  auto job = [state, session = *session_id] { return clear_file_receive_plan(*state, session); };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer(inv, joined(std::move(outcome)));
}

Result<BeginReceiveRequest> decode_begin(const commands::Args& args) {
  BeginReceiveRequest r;
  VELTO_TRY_ASSIGN(r.transfer_id, args.text("transferId"));
  VELTO_TRY_ASSIGN(r.name, args.text("name"));
  VELTO_TRY_ASSIGN(r.size, args.unsigned_int<std::uint64_t>("size"));
  VELTO_TRY_ASSIGN(r.batch_id, args.optional_text("batchId"));
  VELTO_TRY_ASSIGN(r.batch_index, args.optional_unsigned_int<std::uint64_t>("batchIndex"));
  VELTO_TRY_ASSIGN(r.batch_total, args.optional_unsigned_int<std::uint64_t>("batchTotal"));
  VELTO_TRY_ASSIGN(r.session_id, args.text("sessionId"));
  return r;
}

boost::asio::awaitable<void> begin_file_receive_command(Runtime& rt, Invocation inv) {
  auto request = decode_begin(commands::args_of(inv));
  if (!decoded(inv, request)) co_return;
  auto state = plan_state_for(inv);
  if (!state) co_return;
  auto job = [state, request = std::move(request).value()] { return begin_file_receive(*state, request); };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer_view(inv, joined(std::move(outcome)));
}

boost::asio::awaitable<void> append_file_receive_command(Runtime& rt, Invocation inv) {
  const auto args = commands::args_of(inv);
  auto transfer_id = args.text("transferId");
  if (!decoded(inv, transfer_id)) co_return;
  auto offset = args.unsigned_int<std::uint64_t>("offset");
  if (!decoded(inv, offset)) co_return;
  auto data = args.text("data");
  if (!decoded(inv, data)) co_return;
  auto state = plan_state_for(inv);
  if (!state) co_return;
  auto job = [state, id = std::move(transfer_id).value(), at = *offset, text = std::move(data).value()] {
    return append_file_receive(*state, id, at, text);
  };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = joined(co_await std::move(op));
  if (outcome) {
    inv.resolve(nlohmann::json(*outcome));
  } else {
    inv.reject(nlohmann::json(outcome.error()));
  }
}

boost::asio::awaitable<void> finish_file_receive_command(Runtime& rt, Invocation inv) {
  const auto args = commands::args_of(inv);
  auto transfer_id = args.text("transferId");
  if (!decoded(inv, transfer_id)) co_return;
  auto sha256 = args.text("sha256");
  if (!decoded(inv, sha256)) co_return;
  auto state = plan_state_for(inv);
  if (!state) co_return;
  auto job = [state, id = *transfer_id, digest = *sha256] { return finish_file_receive(*state, id, digest); };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer_view(inv, joined(std::move(outcome)));
}

boost::asio::awaitable<void> cancel_file_receive_command(Runtime& rt, Invocation inv) {
  auto transfer_id = commands::args_of(inv).text("transferId");
  if (!decoded(inv, transfer_id)) co_return;
  auto state = plan_state_for(inv);
  if (!state) co_return;
  auto job = [state, id = *transfer_id]() -> Status {
    cancel_file_receive(*state, id);
    return {};
  };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer(inv, joined(std::move(outcome)));
}

boost::asio::awaitable<void> resolve_file_receive_conflict_command(Runtime& rt, Invocation inv) {
  const auto args = commands::args_of(inv);
  auto transfer_id = args.text("transferId");
  if (!decoded(inv, transfer_id)) co_return;
  auto choice = args.text("choice");
  if (!decoded(inv, choice)) co_return;
  auto name = args.optional_text("name");
  if (!decoded(inv, name)) co_return;
  auto state = plan_state_for(inv);
  if (!state) co_return;
  auto job = [state, id = *transfer_id, choice = *choice, name = *name] {
    return resolve_file_receive_conflict(*state, id, choice, name);
  };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  answer_view(inv, joined(std::move(outcome)));
}

}  // namespace

void register_file_transfer_commands(commands::Router& router) {
  Runtime& rt = router.runtime();
  router.add_async("set_file_transfer_session",
                   [&rt](Invocation inv) { return set_file_transfer_session_command(rt, std::move(inv)); });
  router.add_sync("claim_file_transfer", claim_file_transfer_command);
  router.add_async("release_file_transfer",
                   [&rt](Invocation inv) { return release_file_transfer_command(rt, std::move(inv)); });
  router.add_sync("list_file_send_targets", list_file_send_targets_command);
  router.add_async("prepare_file_receive_plan",
                   [&rt](Invocation inv) { return prepare_file_receive_plan_command(rt, std::move(inv)); });
  router.add_async("resolve_file_receive_plan",
                   [&rt](Invocation inv) { return resolve_file_receive_plan_command(rt, std::move(inv)); });
  router.add_async("clear_file_receive_plan",
                   [&rt](Invocation inv) { return clear_file_receive_plan_command(rt, std::move(inv)); });
  router.add_async("begin_file_receive",
                   [&rt](Invocation inv) { return begin_file_receive_command(rt, std::move(inv)); });
  router.add_async("append_file_receive",
                   [&rt](Invocation inv) { return append_file_receive_command(rt, std::move(inv)); });
  router.add_async("finish_file_receive",
                   [&rt](Invocation inv) { return finish_file_receive_command(rt, std::move(inv)); });
  router.add_async("cancel_file_receive",
                   [&rt](Invocation inv) { return cancel_file_receive_command(rt, std::move(inv)); });
  router.add_async("resolve_file_receive_conflict",
                   [&rt](Invocation inv) { return resolve_file_receive_conflict_command(rt, std::move(inv)); });
}

}  // namespace velto::file_transfer
