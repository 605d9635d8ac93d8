// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "local_lan_bridge/lan_bridge.h"

#include <deque>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host_input/session_commands.h"
#include "host_input/state.h"
#include "host_input_bridge/bridge_reply.h"
#include "host_input_bridge/input_bridge.h"
#include "local_lan/snapshot.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"

namespace velto::lan_bridge {
namespace {

using nlohmann::json;
using lan_session::Clock;
using lan_session::LanRole;
using lan_session::LanSessionState;

constexpr const char kInvalid[] = "lan_message_invalid";
constexpr const char kDenied[] = "lan_permission_denied";
constexpr const char kExpired[] = "lan_session_expired";
constexpr const char kUnavailable[] = "lan_native_unavailable";

}  // namespace

bool LanBridgeHandle::matches(const LanConnection& c) const {
  if (c.generation != generation) return false;
  if (!c.link || c.link->connection_id != connection_id || c.link->session_id != session_id) return false;
  const auto& session = c.host_state.session;
  if (!session || session->session_id != session_id) return false;
  if (session->state != LanSessionState::Active) return false;
  return c.host_state.session_live(Clock::now());
}

bool LanBridgeHandle::is_current() const {
  auto guard = connection->lock();
  if (!guard) return false;
  return matches(**guard);
}

bool LanBridgeHandle::is_live() const {
  auto guard = connection->lock();
  if (!guard) return false;
  const LanConnection& c = **guard;
  return matches(c) && c.host_state.session && c.host_state.session->role == LanRole::Host;
}

Result<std::shared_ptr<Watch<std::uint64_t>>> LanBridgeHandle::notifier() const {
  auto guard = connection->lock();
  if (!guard) return fail(kUnavailable);
  if (!matches(**guard)) return fail(kExpired);
  return (**guard).link->notifier;
}

Result<std::string> LanBridgeHandle::poll() const {
  std::deque<json> events;
  std::uint64_t event_bytes = 0;
  json state;
  {
    auto guard = connection->lock();
    if (!guard) return fail(kUnavailable);
    LanConnection& c = **guard;
    if (!matches(c)) return fail(kExpired);
    events.swap(c.link->events);
    event_bytes = c.link->event_bytes;
    c.link->event_bytes = 0;
    state = local_lan::snapshot(c);
  }
  // Written outside the lock, as write_sorted would write {"events","snapshot"}: the
  // queue counted the events' text already, so the answer is made in one allocation.
  std::string out;
  out.reserve(event_bytes + events.size() + velto::json::written_size(state) + 32);
  out.append("{\"events\":[");
  bool first = true;
  for (const json& event : events) {
    if (!first) out.push_back(',');
    first = false;
    velto::json::append_sorted(out, event);
  }
  out.append("],\"snapshot\":");
  velto::json::append_sorted(out, state);
  out.push_back('}');
  return out;
}

namespace {

// The request body: strict JSON, and an "action" with exactly its members. A send's
// wire string is moved out of `value`, not copied.
Result<LanBridgeAction> read_action(json& value) {
  VELTO_TRY_ASSIGN(auto reader, velto::json::ObjectReader::open(value));
  VELTO_TRY_ASSIGN(auto name, reader.required<std::string>("action"));
  LanBridgeAction action;
  if (name == "poll") {
    action = PollAction{};
  } else if (name == "send") {
    const json* wire = reader.raw("wireString");
    if (wire == nullptr || !wire->is_string()) return fail(kInvalid);
    VELTO_TRY(reader.finish());
    return LanBridgeAction(SendAction{std::move(value["wireString"].get_ref<std::string&>())});
  } else if (name == "stop") {
    StopAction a;
    VELTO_TRY_ASSIGN(a.reason, reader.optional<std::string>("reason"));
    action = std::move(a);
  } else if (name == "renew") {
    RenewAction a;
    VELTO_TRY_ASSIGN(a.input_allowed, reader.required<bool>("inputAllowed"));
    VELTO_TRY_ASSIGN(a.lease_ms, reader.required<std::uint64_t>("leaseMs"));
    VELTO_TRY_ASSIGN(a.display_id, reader.optional<std::string>("displayId"));
    VELTO_TRY_ASSIGN(a.stream_generation, reader.optional<std::string>("streamGeneration"));
    action = std::move(a);
  } else if (name == "input_bridge") {
    InputBridgeAction a;
    VELTO_TRY_ASSIGN(a.request_id, reader.optional<std::string>("requestId"));
    action = std::move(a);
  } else {
    return fail(kInvalid);
  }
  VELTO_TRY(reader.finish());
  return action;
}

// Waits until the notifier wakes the registration made here or `limit` passes,
// without holding a thread: the wake-up cancels the timer. Timer, wake-up and the
// start of the wait all run on one strand.
struct PollWait {
  std::shared_ptr<boost::asio::steady_timer> timer;
  std::shared_ptr<bool> woke = std::make_shared<bool>(false);  // on the strand only
};

struct ListenGuard {
  std::shared_ptr<Watch<std::uint64_t>> notifier;
  std::uint64_t id;
  ~ListenGuard() { notifier->forget(id); }
};

boost::asio::awaitable<void> wait_for_wake(PollWait wait, std::chrono::milliseconds limit) {
  auto arrival = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [wait, limit](auto handler) {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        auto finish = [h] {
          auto ex = boost::asio::get_associated_executor(*h);
          boost::asio::post(ex, [h] { std::move(*h)(); });
        };
        auto timer = wait.timer;
        auto woke = wait.woke;
        boost::asio::post(timer->get_executor(), [timer, woke, limit, finish] {
          if (*woke) {
            finish();
            return;
          }
          timer->expires_after(limit);
          timer->async_wait([finish](const boost::system::error_code&) { finish(); });
        });
      },
      boost::asio::use_awaitable);
  co_await std::move(arrival);
}

boost::asio::awaitable<Result<std::string>> long_poll(const LanBridgeHandle& handle) {
  auto found = handle.notifier();
  if (!found) co_return fail(found.error());
  auto notifier = std::move(*found);
  auto ex = co_await boost::asio::this_coro::executor;
  PollWait wait{std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(ex))};
  // Registered before the queue is looked at: an event queued in between still wakes.
  ListenGuard listening{notifier, notifier->listen([timer = wait.timer, woke = wait.woke] {
                          boost::asio::post(timer->get_executor(), [timer, woke] {
                            *woke = true;
                            timer->cancel();
                          });
                        })};
  auto first = handle.poll();
  if (!first || !first->starts_with("{\"events\":[]")) co_return first;
  auto waiting = wait_for_wake(wait, kPollWait);
  co_await std::move(waiting);
  co_return handle.poll();
}

boost::asio::awaitable<Result<json>> renew(const LanBridgeContext& context, const RenewAction& a) {
  const LanBridgeHandle& handle = context.handle;
  if (!handle.is_live() || a.lease_ms < 1 || a.lease_ms > kMaxRenewLeaseMs) co_return fail(kDenied);
  if (!context.host_input) co_return fail(kUnavailable);
  auto display = host_input::parse_display_context(a.display_id, a.stream_generation);
  if (!display) co_return fail(display.error());
  const auto deadline = Clock::now() + std::chrono::milliseconds(a.lease_ms);
  auto captured = host_input::apply_capture_session(context.main_window, *context.host_input, handle.session_id,
                                                    true, a.lease_ms);
  if (!captured) co_return fail(captured.error());
  const auto now = Clock::now();
  const std::uint64_t remaining =
      deadline > now
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count())
          : 0;
  if (remaining == 0) co_return fail("input_session_expired");
  auto applying = host_input::apply_input_session(*context.lan.runtime, context.main_window, *context.host_input,
                                                  handle.session_id, "host", a.input_allowed, a.input_allowed,
                                                  remaining);
  auto applied = co_await std::move(applying);
  if (!applied) co_return fail(applied.error());
  if (a.input_allowed && *display) {
    auto placing = host_input::apply_input_display(context.main_window, *context.host_input, handle.session_id,
                                                   a.display_id, a.stream_generation);
    auto placed = co_await std::move(placing);
    if (!placed) co_return fail(placed.error());
  }
  if (!handle.is_current()) co_return fail(kExpired);
  co_return json::object();
}

Result<json> input_bridge(const LanBridgeContext& context, const InputBridgeAction& a,
                          boost::asio::any_io_executor executor) {
  if (!context.handle.is_live()) return fail(kDenied);
  if (!context.host_input || !context.input_bridges) return fail(kUnavailable);
  VELTO_TRY_ASSIGN(auto opened, host_input_bridge::open_input_bridge(
                                    context.main_window, *context.host_input, *context.input_bridges,
                                    context.handle.session_id, a.request_id, std::move(executor),
                                    context.allowed_origin));
  json out = json::object();
  out["token"] = opened.token;
  out["url"] = opened.url;
  return out;
}

}  // namespace

Result<LanBridgeAction> parse_action(std::string_view body) {
  // The strict parse refuses text that is not UTF-8.
  auto value = velto::json::parse_strict(body);
  if (!value) return fail(kInvalid);
  auto action = read_action(*value);
  if (!action) return fail(kInvalid);
  return std::move(*action);
}

boost::asio::awaitable<Result<std::string>> run_action(const LanBridgeContext& context, LanBridgeAction action) {
  if (std::holds_alternative<PollAction>(action)) {
    auto polling = long_poll(context.handle);
    co_return co_await std::move(polling);
  }
  if (auto* a = std::get_if<SendAction>(&action)) {
    auto sent = local_lan::send_wire(context.main_window, context.lan.primary, context.handle.connection_id,
                                     a->wire_string);
    if (!sent) co_return fail(sent.error());
    co_return std::string("{}");
  }
  if (auto* a = std::get_if<StopAction>(&action)) {
    local_lan::StopRequest request;
    request.connection_id = context.handle.connection_id;
    request.reason = a->reason;
    auto stopping = local_lan::stop(context.lan, context.main_window, std::move(request));
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return fail(stopped.error());
    co_return std::string("{}");
  }
  if (auto* a = std::get_if<RenewAction>(&action)) {
    auto renewing = renew(context, *a);
    auto renewed = co_await std::move(renewing);
    if (!renewed) co_return fail(renewed.error());
    co_return velto::json::write_sorted(*renewed);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto opened = input_bridge(context, std::get<InputBridgeAction>(action), ex);
  if (!opened) co_return fail(opened.error());
  co_return velto::json::write_sorted(*opened);
}

std::pair<std::uint16_t, std::string> map_error(std::string_view code) {
  if (code.starts_with("input_")) {
    auto [status, mapped] = bridge_http::input_error_status(code);
    return {status, std::string(mapped)};
  }
  if (code == kDenied) return {403, kDenied};
  if (code == kExpired) return {410, kExpired};
  if (code == "lan_connection_closed") return {410, "lan_connection_closed"};
  if (code == "lan_queue_full") return {409, "lan_queue_full"};
  return {409, kInvalid};
}

loopback_http::EndpointOptions endpoint_options(const LanBridgeContext& context) {
  loopback_http::EndpointOptions o;
  o.path = "/lan";
  o.allowed_origin = context.allowed_origin;
  o.replies = loopback_http::standard_gate_replies(kDenied, kInvalid, kExpired);
  o.grant_private_network = false;
  o.limits.header_timeout = std::chrono::seconds(2);
  o.limits.max_header_fields = 32;
  o.limits.buffer_limit = 8192;
  o.limits.keep_alive = true;
  o.limits.lifetime = std::chrono::seconds(30);
  o.limits.lifetime_grace = std::chrono::seconds(6);
  o.live = [handle = context.handle] { return handle.is_current(); };
  o.liveness_interval = std::chrono::milliseconds(100);
  o.permits = loopback_http::PermitPool::make(kPermits);
  o.budget = loopback_http::RequestBudget{std::chrono::seconds(6), {504, "lan_connection_timeout"}};
  return o;
}

namespace {

struct RequestHandler {
  std::shared_ptr<const LanBridgeContext> context;

  boost::asio::awaitable<loopback_http::Reply> operator()(loopback_http::Request& request) const {
    // Into the connection's own storage, which its next request reuses.
    auto body = co_await request.read_body_view(kMaxBody, std::chrono::seconds(2));
    if (!body) co_return request.error(400, kInvalid);
    auto action = parse_action(*body);
    if (!action) co_return request.error(400, kInvalid);
    // The session may have changed while the body arrived.
    if (!context->handle.is_current()) co_return request.error(410, kExpired);
    auto running = run_action(*context, std::move(*action));  // GCC 12: named before co_await
    auto outcome = co_await std::move(running);
    if (!outcome) {
      auto [status, code] = map_error(outcome.error());
      co_return request.error(status, code);
    }
    co_return request.json(200, std::move(*outcome));
  }
};

}  // namespace

Result<std::shared_ptr<loopback_http::Endpoint>> bind(boost::asio::any_io_executor executor,
                                                      const LanBridgeContext& context) {
  auto endpoint = loopback_http::Endpoint::bind(std::move(executor), endpoint_options(context));
  if (!endpoint) return fail(kUnavailable);
  return std::move(*endpoint);
}

void serve(const std::shared_ptr<loopback_http::Endpoint>& endpoint, std::shared_ptr<const LanBridgeContext> context) {
  endpoint->start(RequestHandler{std::move(context)});
}

}  // namespace velto::lan_bridge
