// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "printers/printer_commands.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands.h"
#include "printers/peer_queues.h"
#include "printers/print_jobs.h"
#include "printers/state.h"
#include "velto/common/runtime.h"
#include "velto/platform/printing.h"

namespace velto::printers {
namespace {

using shell::Invocation;

Result<SessionRequest> decode_session_request(const commands::Args& args) {
  SessionRequest r;
  VELTO_TRY_ASSIGN(r.session_id, args.text("sessionId"));
  VELTO_TRY_ASSIGN(r.role, args.text("role"));
  VELTO_TRY_ASSIGN(r.active, args.boolean("active"));
  VELTO_TRY_ASSIGN(r.lease_ms, args.unsigned_int<std::uint64_t>("leaseMs"));
  VELTO_TRY_ASSIGN(nlohmann::json ids, args.value("sharedIds"));
  if (!ids.is_array()) return args.record_error("sharedIds", "expected a list of printer ids");
  for (const auto& id : ids) {
    if (!id.is_string()) return args.record_error("sharedIds", "expected a list of printer ids");
    r.shared_ids.push_back(id.get<std::string>());
  }
  return r;
}

// The window check and the state; answers the invocation itself when either fails.
std::shared_ptr<PrinterState> printer_state_for(Invocation& inv) {
  if (auto window = commands::require_main(inv, kMainWindowRequired); !window) {
    inv.reject(nlohmann::json(window.error()));
    return nullptr;
  }
  auto state = inv.state<PrinterState>("state");
  if (!state) {
    inv.reject(nlohmann::json(state.error()));
    return nullptr;
  }
  return std::move(state).value();
}

boost::asio::awaitable<void> list_local_printers_command(Runtime& rt, Invocation inv) {
  auto state = printer_state_for(inv);
  if (!state) co_return;
  auto job = [list = state->options().list_queues]() -> Result<std::vector<std::string>> {
    return list ? list() : platform::printing::list_queues();
  };
  auto op = rt.run_blocking(std::move(job));
  auto listed = co_await std::move(op);
  if (!listed) {
    inv.reject(nlohmann::json(listed.error() == kJoinFailed ? std::string(kListUnavailable) : listed.error()));
    co_return;
  }
  auto printers = update_local_printers(*state, *listed);
  if (!printers) {
    inv.reject(nlohmann::json(printers.error()));
    co_return;
  }
  inv.responder().resolve_text(printers_json(*printers));
}

boost::asio::awaitable<void> set_printer_session_command(Runtime& rt, Invocation inv) {
  auto request = decode_session_request(commands::args_of(inv));
  if (!request) {
    inv.reject(nlohmann::json(request.error()));
    co_return;
  }
  auto state = printer_state_for(inv);
  if (!state) co_return;
  // Closing waits for the queue removal, which runs CUPS tools: the blocking pool.
  auto job = [state, request = std::move(request).value()] { return set_printer_session(*state, request); };
  auto op = rt.run_blocking(std::move(job));
  auto outcome = co_await std::move(op);
  if (!outcome) {
    inv.reject(nlohmann::json(outcome.error() == kJoinFailed ? std::string(kPermissionDenied) : outcome.error()));
    co_return;
  }
  inv.responder().resolve_text(printers_json(*outcome));
}

Result<std::vector<Printer>> decode_printers(const commands::Args& args) {
  VELTO_TRY_ASSIGN(nlohmann::json list, args.value("printers"));
  if (!list.is_array()) return args.record_error("printers", "expected a list of printers");
  std::vector<Printer> printers;
  for (const auto& entry : list) {
    if (!entry.is_object() || !entry.contains("id") || !entry.contains("name") || !entry["id"].is_string() ||
        !entry["name"].is_string()) {
      return args.record_error("printers", "expected a list of {id, name} printers");
    }
    printers.push_back({entry["id"].get<std::string>(), entry["name"].get<std::string>()});
  }
  return printers;
}

Result<std::vector<std::string>> decode_ids(const commands::Args& args, std::string_view key) {
  VELTO_TRY_ASSIGN(nlohmann::json ids, args.value(key));
  if (!ids.is_array()) return args.record_error(key, "expected a list of printer ids");
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!id.is_string()) return args.record_error(key, "expected a list of printer ids");
    out.push_back(id.get<std::string>());
  }
  return out;
}

boost::asio::awaitable<void> install_peer_printers_command(Runtime& rt, Invocation inv) {
  const commands::Args args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  if (!session_id) {
    inv.reject(nlohmann::json(session_id.error()));
    co_return;
  }
  auto printers = decode_printers(args);
  if (!printers) {
    inv.reject(nlohmann::json(printers.error()));
    co_return;
  }
  auto state = printer_state_for(inv);
  if (!state) co_return;
  auto op = install_peer_printers(rt, state, std::move(session_id).value(), std::move(printers).value());
  auto created = co_await std::move(op);
  if (!created) {
    inv.reject(nlohmann::json(created.error()));
    co_return;
  }
  inv.resolve(nlohmann::json(*created));
}

boost::asio::awaitable<void> sync_peer_printers_command(Runtime& rt, Invocation inv) {
  const commands::Args args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  if (!session_id) {
    inv.reject(nlohmann::json(session_id.error()));
    co_return;
  }
  auto keep = decode_ids(args, "keepIds");
  if (!keep) {
    inv.reject(nlohmann::json(keep.error()));
    co_return;
  }
  auto state = printer_state_for(inv);
  if (!state) co_return;
  // The removal runs CUPS tools and is waited for: the blocking pool.
  auto job = [state, id = std::move(session_id).value(), keep = std::move(keep).value()] {
    return sync_peer_printers(*state, id, keep);
  };
  auto op = rt.run_blocking(std::move(job));
  Status outcome = co_await std::move(op);
  if (!outcome) {
    inv.reject(nlohmann::json(outcome.error() == kJoinFailed ? std::string(kCleanupFailed) : outcome.error()));
    co_return;
  }
  inv.resolve(nlohmann::json(nullptr));
}

// The commands that act under the sessions lock only for a moment answer at once.
template <class T>
void answer(Invocation& inv, Result<T>& outcome) {
  if (!outcome) {
    inv.reject(nlohmann::json(outcome.error()));
  } else if constexpr (std::is_void_v<T>) {
    inv.resolve(nlohmann::json(nullptr));
  }
}

void list_print_jobs_command(Invocation& inv) {
  auto session_id = commands::args_of(inv).text("sessionId");
  if (!session_id) {
    inv.reject(nlohmann::json(session_id.error()));
    return;
  }
  auto state = printer_state_for(inv);
  if (!state) return;
  auto jobs = list_print_jobs(*state, *session_id);
  answer(inv, jobs);
  if (jobs) inv.responder().resolve_text(print_jobs_json(*jobs));
}

void read_print_chunk_command(Invocation& inv) {
  const commands::Args args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  auto job_id = session_id ? args.text("jobId") : Result<std::string>(session_id.failure());
  auto offset = job_id ? args.unsigned_int<std::uint64_t>("offset") : Result<std::uint64_t>(job_id.failure());
  if (!offset) {
    inv.reject(nlohmann::json(offset.error()));
    return;
  }
  auto state = printer_state_for(inv);
  if (!state) return;
  auto chunk = read_print_chunk(*state, *session_id, *job_id, *offset);
  answer(inv, chunk);
  if (chunk) inv.resolve(nlohmann::json(std::move(chunk).value()));
}

void complete_print_job_command(Invocation& inv) {
  const commands::Args args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  auto job_id = session_id ? args.text("jobId") : Result<std::string>(session_id.failure());
  auto status = job_id ? args.text("status") : Result<std::string>(job_id.failure());
  if (!status) {
    inv.reject(nlohmann::json(status.error()));
    return;
  }
  auto state = printer_state_for(inv);
  if (!state) return;
  Status done = complete_print_job(*state, *session_id, *job_id, *status);
  answer(inv, done);
}

void receive_print_offer_command(Invocation& inv) {
  const commands::Args args = commands::args_of(inv);
  PrintOffer offer;
  auto decoded = [&]() -> Status {
    VELTO_TRY_ASSIGN(offer.session_id, args.text("sessionId"));
    VELTO_TRY_ASSIGN(offer.job_id, args.text("jobId"));
    VELTO_TRY_ASSIGN(offer.printer_id, args.text("printerId"));
    VELTO_TRY_ASSIGN(offer.size, args.unsigned_int<std::uint64_t>("size"));
    VELTO_TRY_ASSIGN(offer.sha256, args.text("sha256"));
    return {};
  }();
  if (!decoded) {
    inv.reject(nlohmann::json(decoded.error()));
    return;
  }
  auto state = printer_state_for(inv);
  if (!state) return;
  Status done = receive_print_offer(*state, offer);
  answer(inv, done);
}

void write_print_chunk_command(Invocation& inv) {
  const commands::Args args = commands::args_of(inv);
  std::string session_id, job_id, data;
  std::uint64_t offset = 0;
  auto decoded = [&]() -> Status {
    VELTO_TRY_ASSIGN(session_id, args.text("sessionId"));
    VELTO_TRY_ASSIGN(job_id, args.text("jobId"));
    VELTO_TRY_ASSIGN(offset, args.unsigned_int<std::uint64_t>("offset"));
    VELTO_TRY_ASSIGN(data, args.text("data"));
    return {};
  }();
  if (!decoded) {
    inv.reject(nlohmann::json(decoded.error()));
    return;
  }
  auto state = printer_state_for(inv);
  if (!state) return;
  Status done = write_print_chunk(*state, session_id, job_id, offset, data);
  answer(inv, done);
}

boost::asio::awaitable<void> finish_print_job_command(Runtime& rt, Invocation inv) {
  const commands::Args args = commands::args_of(inv);
  auto session_id = args.text("sessionId");
  auto job_id = session_id ? args.text("jobId") : Result<std::string>(session_id.failure());
  if (!job_id) {
    inv.reject(nlohmann::json(job_id.error()));
    co_return;
  }
  auto state = printer_state_for(inv);
  if (!state) co_return;
  // Hashing a document of up to 50 MiB and printing it both block: the blocking pool.
  auto job = [state, sid = std::move(session_id).value(), jid = std::move(job_id).value()] {
    return finish_print_job(*state, sid, jid);
  };
  auto op = rt.run_blocking(std::move(job));
  Status outcome = co_await std::move(op);
  if (!outcome && outcome.error() == kJoinFailed) outcome = fail(platform::printing::kSubmitFailed);
  answer(inv, outcome);
}

}  // namespace

void register_printer_commands(commands::Router& router) {
  Runtime& rt = router.runtime();
  router.add_async("list_local_printers", [&rt](Invocation inv) { return list_local_printers_command(rt, std::move(inv)); });
  router.add_async("set_printer_session", [&rt](Invocation inv) { return set_printer_session_command(rt, std::move(inv)); });
  router.add_async("install_peer_printers",
                   [&rt](Invocation inv) { return install_peer_printers_command(rt, std::move(inv)); });
  router.add_async("sync_peer_printers", [&rt](Invocation inv) { return sync_peer_printers_command(rt, std::move(inv)); });
  router.add_sync("list_print_jobs", list_print_jobs_command);
  router.add_sync("read_print_chunk", read_print_chunk_command);
  router.add_sync("complete_print_job", complete_print_job_command);
  router.add_sync("receive_print_offer", receive_print_offer_command);
  router.add_sync("write_print_chunk", write_print_chunk_command);
  router.add_async("finish_print_job", [&rt](Invocation inv) { return finish_print_job_command(rt, std::move(inv)); });
}

}  // namespace velto::printers
