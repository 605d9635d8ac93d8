#include "printers/state.h"

#include "printers/peer_queues.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "local_lan/lease.h"
#include "velto/common/encoding.h"
#include "velto/common/panic.h"
#include "velto/common/thread.h"
#include "velto/common/uuid.h"
#include "velto/platform/printing.h"
#include "velto/platform/siphash.h"

namespace velto::printers {
namespace {

using namespace std::chrono_literals;

constexpr auto kSweepPeriod = 1s;
// With no session the sweeper waits for one; it looks again after this at the latest.
constexpr auto kIdleLimit = 60s;

Result<Instant> check_session_use(const PrinterState& state, const std::string& session_id, std::string_view role,
                                  Instant deadline) {
  const auto& check = state.options().lan_check;
  if (check) return check(session_id, role, host_input::LanUse::session, deadline);
  return local_lan::check_session_use(session_id, role, local_lan::LanUseKind::Session, deadline);
}


void retire_and_remove(PrinterState& state, std::vector<PrinterSession> sessions) {
  for (PrinterSession& session : sessions) {
    auto slot = spawn_queue_removal(state, retire_session(std::move(session)));
    (void)slot;  // not awaited
  }
}

std::vector<PrinterState::RemovalThread> take_removal_threads(PrinterState& state) {
  std::vector<PrinterState::RemovalThread> taken;
  if (auto threads = state.removal_threads.lock()) taken = std::exchange(**threads, {});
  return taken;
}

}  // namespace

Status wait_for_removal(OneshotReceiver<Status>& slot) {
  for (;;) {
    auto outcome = slot.wait_for(std::chrono::hours(1));
    if (outcome) return std::move(outcome).value();
    if (outcome.error() != RecvError::timeout) return fail(kCleanupFailed);
  }
}

KeyedHash::KeyedHash() {
  if (sodium_init() < 0) std::abort();
  randombytes_buf(&k0, sizeof k0);
  randombytes_buf(&k1, sizeof k1);
}

std::size_t KeyedHash::operator()(std::string_view key) const noexcept {
  return static_cast<std::size_t>(
      platform::siphash13(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), k0, k1));
}

std::string printers_json(const std::vector<Printer>& printers) {
  // nlohmann orders object keys alphabetically, which is "id" before "name".
  nlohmann::json list = nlohmann::json::array();
  for (const Printer& p : printers) list.push_back({{"id", p.id}, {"name", p.name}});
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PrinterState::RemovalThread::~RemovalThread() {
  if (thread.joinable()) thread.detach();
}

PrinterState::PrinterState(PrinterOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = host_input::steady_clock();
}

PrinterState::~PrinterState() {
  for (auto& removal : take_removal_threads(*this)) {
    if (removal.thread.joinable() && removal.thread.get_id() != std::this_thread::get_id()) removal.thread.join();
  }
}

bool session_alive(const PrinterState& state, const PrinterSession& session) {
  return !state.closing() && state.clock().now() < session.lease_deadline;
}

bool printer_shared(const PrinterSession& session, std::string_view printer_id) {
  return !session.shared_ids.empty() && session.shared_ids.count(std::string(printer_id)) != 0;
}

std::uint64_t spooled_bytes(const SessionMap& sessions) {
  std::uint64_t total = 0;
  for (const auto& [id, session] : sessions) {
    for (const auto* jobs : {&session.outgoing_jobs, &session.incoming_jobs}) {
      for (const auto& [job_id, job] : *jobs) total += job.size;
    }
  }
  return total;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  // OpenSSL's SHA-256 uses the processor's SHA instructions: documents run to 50 MiB.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    report_panic("sha256 unavailable");
    std::abort();
  }
  return hex_encode(std::span<const std::uint8_t>(digest, length));
}

std::vector<QueueIdentity> retire_session(PrinterSession session) {
  for (auto* jobs : {&session.incoming_jobs, &session.outgoing_jobs}) {
    for (auto& [id, job] : *jobs) job.cancel->store(true, std::memory_order_release);
  }
  std::vector<QueueIdentity> queues;
  for (auto& [id, printer] : session.peer_printers) {
    if (printer.queue) queues.push_back(std::move(*printer.queue));
  }
  return queues;
}

OneshotReceiver<Status> spawn_queue_removal(PrinterState& state, std::vector<QueueIdentity> queues) {
  auto [done_tx, done_rx] = make_oneshot<Status>();
  RemoveQueues body = state.options().remove_queues;
  if (!body) {
    body = [limits = state.options().tool_limits](std::vector<QueueIdentity> queues, OneshotSender<Status> done) {
      remove_print_queues(std::move(queues), std::move(done), limits);
    };
  }
  {
    auto threads = state.removal_threads.lock();
    if (threads) {
      auto& list = **threads;
      for (auto& removal : list) {
        if (removal.finished->load(std::memory_order_acquire) && removal.thread.joinable()) removal.thread.detach();
      }
      std::erase_if(list, [](const PrinterState::RemovalThread& r) { return !r.thread.joinable(); });
      if (!state.closing()) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        try {
          std::thread thread([body = std::move(body), queues = std::move(queues), tx = std::move(done_tx),
                              finished]() mutable {
            body(std::move(queues), std::move(tx));
            finished->store(true, std::memory_order_release);
          });
          list.push_back({std::move(thread), std::move(finished)});
        } catch (const std::system_error&) {
          report_panic("failed to spawn thread");
          std::abort();
        }
        return std::move(done_rx);
      }
    }
  }
  // At exit (or with no list to keep a handle in) the removal ends before this returns.
  body(std::move(queues), std::move(done_tx));
  return std::move(done_rx);
}

Result<std::vector<Printer>> update_local_printers(PrinterState& state, const std::vector<std::string>& queues) {
  auto printers = state.local_printers.lock();
  if (!printers) return fail(kPermissionDenied);
  auto& map = **printers;
  std::erase_if(map, [&](const auto& entry) {
    return std::find(queues.begin(), queues.end(), entry.second) == queues.end();
  });
  for (const std::string& name : queues) {
    const bool known = std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.second == name; });
    if (!known) map.emplace(Uuid::random_v4().to_string(), name);
  }
  std::vector<Printer> answer;
  for (const auto& [id, name] : map) answer.push_back({id, name});
  return answer;
}

Result<std::vector<Printer>> set_printer_session(PrinterState& state, const SessionRequest& request) {
  if (!Uuid::parse(request.session_id) || (request.role != "controller" && request.role != "host")) {
    return fail(kPermissionDenied);
  }
  if (!request.active || request.lease_ms == 0) {
    std::optional<PrinterSession> taken;
    {
      auto sessions = state.sessions.lock();
      if (!sessions) return fail(kPermissionDenied);
      auto node = (*sessions)->extract(request.session_id);
      if (node) taken = std::move(node.mapped());
    }
    if (!taken) return std::vector<Printer>{};
    auto slot = spawn_queue_removal(state, retire_session(std::move(*taken)));
    VELTO_TRY(wait_for_removal(slot));
    return std::vector<Printer>{};
  }
  if (request.shared_ids.size() > kMaxSharedIds) return fail(kPermissionDenied);

  const Instant proposed =
      state.clock().now() + std::chrono::milliseconds(std::min(request.lease_ms, kMaxLeaseMs));
  VELTO_TRY_ASSIGN(const Instant deadline, check_session_use(state, request.session_id, request.role, proposed));

  auto printers = state.local_printers.lock();
  if (!printers) return fail(kPermissionDenied);
  std::vector<Printer> shared;
  for (const std::string& id : request.shared_ids) {
    auto it = (*printers)->find(id);
    if (it == (*printers)->end()) return fail(kPermissionDenied);
    shared.push_back({id, it->second});
  }
  auto sessions = state.sessions.lock();
  if (!sessions) return fail(kPermissionDenied);
  if (state.closing() || !(deadline > state.clock().now())) return fail(kPermissionDenied);
  auto& map = **sessions;
  auto it = map.find(request.session_id);
  if (it != map.end() && it->second.role != request.role) return fail(kPermissionDenied);
  if (it == map.end()) {
    PrinterSession fresh;
    fresh.role = request.role;
    it = map.emplace(request.session_id, std::move(fresh)).first;
    state.activity.set(0);  // the lifetime sweeper has a session to sweep
  }
  PrinterSession& session = it->second;
  session.lease_deadline = deadline;
  session.shared_ids = IdSet(request.shared_ids.begin(), request.shared_ids.end());
  for (auto& [id, job] : session.incoming_jobs) {
    if (session.shared_ids.count(job.printer_id) == 0) job.cancel->store(true, std::memory_order_release);
  }
  return shared;
}

std::vector<std::string> sweep_printer_lifetimes(PrinterState& state) {
  std::vector<std::string> ids;
  std::vector<PrinterSession> expired;
  {
    auto sessions = state.sessions.lock();
    if (!sessions) return ids;
    const Instant now = state.clock().now();
    auto& map = **sessions;
    for (auto it = map.begin(); it != map.end();) {
      if (state.closing() || now >= it->second.lease_deadline) {
        ids.push_back(it->first);
        expired.push_back(std::move(it->second));
        it = map.erase(it);
        continue;
      }
      PrinterSession& session = it->second;
      for (auto& [id, job] : session.outgoing_jobs) {
        if (now >= job.deadline && job.state < job_state::canceled) {
          job.state = job_state::aborted;
          job.document = {};
          // The emptied document no longer counts towards the spool: left at its size,
          // a few timed-out jobs would refuse every later job until their session ends.
          job.size = 0;
          job.cancel->store(true, std::memory_order_release);
        }
      }
      std::erase_if(session.incoming_jobs, [&](auto& entry) {
        if (now < entry.second.deadline) return false;
        entry.second.cancel->store(true, std::memory_order_release);
        return true;
      });
      ++it;
    }
  }
  retire_and_remove(state, std::move(expired));
  return ids;
}

void run_printer_lifetimes(std::weak_ptr<PrinterState> weak) {
  for (;;) {
    std::shared_ptr<const host_input::Clock> clock;
    std::uint64_t seen = 0;
    bool idle = false;
    {
      auto state = weak.lock();
      if (!state || state->closing()) return;
      // Taken before the sweep: a session opened after it still ends the wait below.
      seen = state->activity.version();
      (void)sweep_printer_lifetimes(*state);
      clock = state->options().clock;
      if (auto sessions = state->sessions.lock()) idle = (*sessions)->empty();
    }
    if (!idle) {
      clock->sleep_for(kSweepPeriod);
      continue;
    }
    // No session: nothing can lapse until one opens (or the state closes).
    auto state = weak.lock();
    if (!state) return;
    (void)state->activity.wait_changed(seen, kIdleLimit);
  }
}

bool start_printer_lifetimes(std::weak_ptr<PrinterState> state) {
  try {
    spawn_named("velto-printer-lifetimes", [state = std::move(state)] { run_printer_lifetimes(state); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void stop_printer_sharing(PrinterState& state) {
  state.set_closing();
  std::vector<PrinterSession> taken;
  if (auto sessions = state.sessions.lock()) {
    for (auto& [id, session] : **sessions) taken.push_back(std::move(session));
    (*sessions)->clear();
  }
  retire_and_remove(state, std::move(taken));
  for (auto& removal : take_removal_threads(state)) {
    if (removal.thread.joinable()) removal.thread.join();
  }
}

void release_lan_printer_session(PrinterState& state, const std::string& session_id) {
  std::vector<PrinterSession> taken;
  if (auto sessions = state.sessions.lock()) {
    auto node = (*sessions)->extract(session_id);
    if (node) taken.push_back(std::move(node.mapped()));
  }
  retire_and_remove(state, std::move(taken));
}

}  // namespace velto::printers
