// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input/host_input_commands.h"

#include "commands.h"
#include "host_input/operation_commands.h"
#include "host_input/restart.h"
#include "host_input/session_commands.h"
#include "host_input/sharing_permission.h"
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

AsyncHandler set_host_sharing_permission(Router& router) {
  return [&router](Invocation inv) -> boost::asio::awaitable<void> {
    TRY_ARG(caller, caller_of(inv));
    Args args = args_of(inv);
    TRY_ARG(owner, args.text("owner"));
    TRY_ARG(enabled, args.boolean("enabled"));
    auto requested = host_input::request_host_sharing_permission(
        router.runtime(), host_input::main_window_parent(inv.app()), caller.label, *caller.state, std::move(owner),
        enabled, std::nullopt);
    Status outcome = co_await std::move(requested);
    answer(inv, outcome);
  };
}

AsyncHandler recover_host_desktop(Router& router) {
  return [&router](Invocation inv) -> boost::asio::awaitable<void> {
    TRY_ARG(caller, caller_of(inv));
    TRY_ARG(session_id, args_of(inv).text("sessionId"));
    auto recovering = host_input::recover_host_desktop(router.runtime(), host_input::main_window_parent(inv.app()),
                                                       caller.label, *caller.state, std::move(session_id));
    Result<bool> recovered = co_await std::move(recovering);
    if (recovered) {
      inv.resolve(*recovered);
    } else {
      inv.reject(Json(recovered.error()));
    }
  };
}

AsyncHandler restart_host_input(Router& router) {
  return [&router](Invocation inv) -> boost::asio::awaitable<void> {
    TRY_ARG(caller, caller_of(inv));
    Args args = args_of(inv);
    TRY_ARG(session_id, args.text("sessionId"));
    TRY_ARG(request_id, args.optional_text("requestId"));
    auto restarting = host_input::restart_host_input(router.runtime(), caller.label, *caller.state,
                                                     std::move(session_id), std::move(request_id));
    host_input::RestartOutcome outcome = co_await std::move(restarting);
    if (outcome) {
      inv.resolve(nullptr);
    } else {
      inv.reject(Json{{"code", outcome.error().code}, {"step", outcome.error().step}});
    }
  };
}

AsyncHandler prepare_host_input_permission(Router& router) {
  return [&router](Invocation inv) -> boost::asio::awaitable<void> {
    TRY_ARG(caller, caller_of(inv));
    auto probing = host_input::probe_host_input(router.runtime(), caller.label, *caller.state);
    host_input::HostInputReply reply = co_await std::move(probing);
    answer_status(inv, reply);
  };
}

AsyncHandler enable_host_input_elevation(Router& router) {
  return [&router](Invocation inv) -> boost::asio::awaitable<void> {
    TRY_ARG(caller, caller_of(inv));
    TRY_ARG(session_id, args_of(inv).text("sessionId"));
    auto enabling = host_input::enable_host_input_elevation(router.runtime(), caller.label, *caller.state,
                                                            std::move(session_id));
    host_input::HostInputReply reply = co_await std::move(enabling);
    answer_status(inv, reply);
  };
}

AsyncHandler get_host_input_permission(Router& router) {
  return [&router](Invocation inv) -> boost::asio::awaitable<void> {
    TRY_ARG(caller, caller_of(inv));
    auto reading = host_input::get_host_input_permission(router.runtime(), caller.label, *caller.state);
    auto permission = co_await std::move(reading);
    if (!permission) {
      inv.reject(Json(permission.error()));
    } else if (!*permission) {
      inv.resolve(nullptr);
    } else {
      inv.responder().resolve_text(host_input::serialize_host_input_status(**permission));
    }
  };
}

boost::asio::awaitable<void> disable_host_input_permission(Invocation inv) {
  TRY_ARG(caller, caller_of(inv));
  answer(inv, host_input::disable_host_input_permission(caller.label));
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
  router.add_async("set_host_sharing_permission", set_host_sharing_permission(router));
  router.add_async("recover_host_desktop", recover_host_desktop(router));
  router.add_async("restart_host_input", restart_host_input(router));
  router.add_async("prepare_host_input_permission", prepare_host_input_permission(router));
  router.add_async("enable_host_input_elevation", enable_host_input_elevation(router));
  router.add_async("get_host_input_permission", get_host_input_permission(router));
  router.add_async("disable_host_input_permission", disable_host_input_permission);
}

}  // namespace velto::commands
