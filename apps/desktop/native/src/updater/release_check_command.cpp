// unity: own
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "updater/release_check_command.h"

#include "commands.h"
#include "process_role.h"
#include "updater/release_check.h"
#include "updater/update_state.h"

#include "velto/common/json.h"
#include "velto/common/runtime.h"
#include "velto/common/uuid.h"
#include "velto/platform/data_dir.h"

#include <atomic>
#include <string>

namespace velto::updater {
namespace {

using shell::Invocation;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kUnavailable = "update_unavailable";

// Clears the checking flag however the check ends, a failed job or a throw included.
class CheckingFlag {
 public:
  explicit CheckingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  CheckingFlag(const CheckingFlag&) = delete;
  CheckingFlag& operator=(const CheckingFlag&) = delete;
  ~CheckingFlag() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

// The check itself, once the caller and the flags allowed it: the offer's answer text,
// "null", or the error code.
boost::asio::awaitable<Result<std::string>> run_check(Runtime& rt, UpdateState& state) {
  {
    // A new check withdraws any earlier offer.
    auto slot = state.offer.lock_or(kUnavailable);
    if (!slot) co_return slot.failure();
    (*slot)->reset();
  }
  auto job = rt.run_blocking([store = user_metadata_store()] { return fetch_verified_release(store, VELTO_VERSION); });
  auto fetched = co_await std::move(job);
  if (!fetched) {
    // A job that threw has no verdict on the release.
    if (fetched.error() == kJoinFailed) co_return fail(kUnavailable);
    co_return std::move(fetched).failure();
  }
  if (!*fetched) co_return std::string("null");

  UpdateOffer offer{Uuid::random_v4().to_string(), std::move(**fetched), state.steady_now() + kOfferLifetime};
  OrderedJson answer;
  answer["id"] = offer.id;
  answer["version"] = offer.release.version;
  answer["currentVersion"] = VELTO_VERSION;
  answer["size"] = offer.release.size;
  {
    auto slot = state.offer.lock_or(kUnavailable);
    if (!slot) co_return slot.failure();
    **slot = std::move(offer);
  }
  co_return json::write_ordered(answer);
}

boost::asio::awaitable<void> check_command(Runtime& rt, std::function<bool()> host_only, Invocation inv) {
  auto window = inv.window();
  if (!window || window->label() != "main" || host_only()) {
    inv.reject(nlohmann::json("update_permission_denied"));
    co_return;
  }
  auto state = inv.state<UpdateState>("state");
  if (!state) {
    inv.reject(nlohmann::json(state.error()));
    co_return;
  }
  UpdateState& update = **state;
  bool idle = false;
  if (update.installing.load() || !update.checking.compare_exchange_strong(idle, true)) {
    inv.reject(nlohmann::json("update_busy"));
    co_return;
  }
  Result<std::string> outcome = fail(kUnavailable);
  {
    CheckingFlag flag(update.checking);
    auto check = run_check(rt, update);
    outcome = co_await std::move(check);
  }
  // The flag is down before the page hears the answer, so its next check is not busy.
  if (!outcome) {
    inv.reject(nlohmann::json(outcome.error()));
    co_return;
  }
  inv.responder().resolve_text(*outcome);
}

}  // namespace

std::filesystem::path user_metadata_store() { return platform::data_dir() / "tuf" / "linux"; }

void register_release_check_command(commands::Router& router, std::function<bool()> host_only) {
  if (!host_only) host_only = [] { return app::is_host_only(); };
  Runtime& rt = router.runtime();
  router.add_async("check_release_update", [&rt, host_only](Invocation inv) {
    return check_command(rt, host_only, std::move(inv));
  });
}

}  // namespace velto::updater
