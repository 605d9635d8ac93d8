// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input/host_input_commands.h"

#include "commands.h"
#include "host_input/operation_commands.h"
#include "host_input/session_commands.h"
#include "host_input/submit.h"

namespace velto::commands {
namespace {

using host_input::HostInputState;
using shell::Invocation;
using Json = nlohmann::json;

#define TRY_ARG(var, expr)                  \
  auto var##_arg = (expr);                  \
  if (!var##_arg) {                         \
    inv.reject(Json(var##_arg.error()));    \
    co_return;                              \
  }                                         \
  auto var = std::move(var##_arg).value()

// What every host input command needs before its arguments: the calling window's
// label and the managed state.
struct Caller {
  std::string label;
  std::shared_ptr<HostInputState> state;
};

Result<Caller> caller_of(const Invocation& inv) {
  auto window = inv.window();
  if (!window) return window.failure();
  auto state = inv.state<HostInputState>("state");
  if (!state) return state.failure();
  return Caller{window->label(), std::move(state).value()};
}

void answer_status(Invocation& inv, const host_input::HostInputReply& reply) {
  if (reply) {
    inv.responder().resolve_text(host_input::serialize_host_input_status(*reply));
  } else {
    inv.reject(Json(reply.error()));
  }
}

void answer_null(Invocation& inv, const host_input::HostInputReply& reply) {
  if (reply) {
    inv.resolve(nullptr);
  } else {
    inv.reject(Json(reply.error()));
  }
}

AsyncHandler set_host_input_session(Router& router) {
  return [&router](Invocation inv) -> boost::asio::awaitable<void> {
    TRY_ARG(caller, caller_of(inv));
    Args args = args_of(inv);
    TRY_ARG(session_id, args.text("sessionId"));
    TRY_ARG(role, args.text("role"));
    TRY_ARG(active, args.boolean("active"));
    TRY_ARG(input_allowed, args.boolean("inputAllowed"));
    TRY_ARG(lease_ms, args.unsigned_int<std::uint64_t>("leaseMs"));
    auto applied = host_input::apply_input_session(router.runtime(), caller.label, *caller.state,
                                                   std::move(session_id), std::move(role), active, input_allowed,
                                                   lease_ms);
    Status outcome = co_await std::move(applied);
    answer(inv, outcome);
  };
}

boost::asio::awaitable<void> set_host_input_display(Invocation inv) {
  TRY_ARG(caller, caller_of(inv));
  Args args = args_of(inv);
  TRY_ARG(session_id, args.text("sessionId"));
  TRY_ARG(display_id, args.text("displayId"));
  TRY_ARG(stream_generation, args.text("streamGeneration"));
  auto applied = host_input::apply_input_display(caller.label, *caller.state, std::move(session_id),
                                                 std::move(display_id), std::move(stream_generation));
  host_input::HostInputReply reply = co_await std::move(applied);
  answer_status(inv, reply);
}

void set_host_capture_session(Invocation& inv) {
  auto caller = caller_of(inv);
  if (!caller) return inv.reject(Json(caller.error())), void();
  Args args = args_of(inv);
  auto session_id = args.text("sessionId");
  if (!session_id) return inv.reject(Json(session_id.error())), void();
  auto active = args.boolean("active");
  if (!active) return inv.reject(Json(active.error())), void();
  auto lease_ms = args.unsigned_int<std::uint64_t>("leaseMs");
  if (!lease_ms) return inv.reject(Json(lease_ms.error())), void();
  answer(inv, host_input::apply_capture_session(caller->label, *caller->state, *session_id, *active, *lease_ms));
}

boost::asio::awaitable<void> inject_input(Invocation inv) {
  TRY_ARG(caller, caller_of(inv));
  Args args = args_of(inv);
  TRY_ARG(session_id, args.text("sessionId"));
  TRY_ARG(event_value, args.value("event"));
  auto event = input::read_input_event_dto(event_value);
  if (!event) {
    inv.reject(Json(args.record_error("event", event.error()).error));
    co_return;
  }
  TRY_ARG(sequence, args.optional_unsigned_int<std::uint64_t>("diagnosticSequence"));
  TRY_ARG(display_id, args.optional_text("displayId"));
  TRY_ARG(stream_generation, args.optional_text("streamGeneration"));
  auto injected = host_input::inject_input(caller.label, *caller.state, std::move(session_id),
                                           std::move(event).value(), sequence, std::move(display_id),
                                           std::move(stream_generation));
  host_input::HostInputReply reply = co_await std::move(injected);
  answer_status(inv, reply);
}

// The three operations that take only the session id.
template <class Request, bool answers_status>
boost::asio::awaitable<void> session_operation(Invocation inv) {
  TRY_ARG(caller, caller_of(inv));
  TRY_ARG(session_id, args_of(inv).text("sessionId"));
  auto operation = host_input::host_input_operation(caller.label, *caller.state, std::move(session_id), Request{});
  host_input::HostInputReply reply = co_await std::move(operation);
  if constexpr (answers_status) {
    answer_status(inv, reply);
  } else {
    answer_null(inv, reply);
  }
}

}  // namespace

void register_host_input_commands(Router& router) {
  router.add_async("set_host_input_session", set_host_input_session(router));
  router.add_async("set_host_input_display", set_host_input_display);
  router.add_sync("set_host_capture_session", set_host_capture_session);
  router.add_async("inject_input", inject_input);
  router.add_async("release_host_input", session_operation<host_input::request::ReleaseAll, false>);
  router.add_async("get_host_input_status", session_operation<host_input::request::QueryStatus, true>);
  // This platform offers no secure attention sequence: the executor answers
  // "sas_platform_unavailable" in turn with the session's other requests.
  router.add_async("request_host_secure_attention", session_operation<host_input::request::SecureAttention, false>);
}

}  // namespace velto::commands
