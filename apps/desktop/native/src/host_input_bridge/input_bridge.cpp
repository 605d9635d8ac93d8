// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input_bridge/input_bridge.h"

#include <nlohmann/json.hpp>

#include "host_input/session_commands.h"
#include "host_input_bridge/bridge_reply.h"
#include "session_log/diagnostic_record.h"
#include "velto/common/uuid.h"
#include "velto/loopback-http/checks.h"

namespace velto::host_input_bridge {
namespace {

using host_input::HostInputReply;
using loopback_http::Reply;
using loopback_http::Request;

constexpr const char* kRequestInvalid = "input_bridge_request_invalid";

Reply input_error(const Request& request, const std::string& code) {
  auto [status, reply_code] = bridge_http::input_error_status(code);
  return request.error(status, reply_code);
}

}  // namespace

Result<PreparedAction> prepare_bridge_action(BridgeRequest request) {
  if (auto* inject = std::get_if<InjectRequest>(&request)) {
    if (inject->diagnostic_sequence &&
        (*inject->diagnostic_sequence < 1 || *inject->diagnostic_sequence > host_input::max_diagnostic_sequence)) {
      return fail("input_diagnostic_invalid");
    }
    auto dto = to_input_event_dto(std::move(inject->event));
    auto context = host_input::parse_display_context(inject->display_id, inject->stream_generation);
    if (!context) return context.failure();
    auto event = input::validate_input_event(std::move(dto));
    if (!event) return event.failure();
    if (inject->follow_request_id && (!*context || !host_input::check_follow_request(*inject->follow_request_id, *event))) {
      return fail("input_display_context_invalid");
    }
    return PreparedAction{inject->diagnostic_sequence, std::nullopt,
                          host_input::request::InjectBound{std::move(*context), std::move(inject->follow_request_id),
                                                           std::move(*event)}};
  }
  if (auto* release = std::get_if<ReleaseRequest>(&request)) {
    if (release->recovery_request_id && !Uuid::parse(*release->recovery_request_id)) {
      return fail("input_diagnostic_invalid");
    }
    return PreparedAction{std::nullopt, std::move(release->recovery_request_id), host_input::ReleaseAction{}};
  }
  auto& status = std::get<StatusRequest>(request);
  if (status.recovery_request_id && !Uuid::parse(*status.recovery_request_id)) return fail("input_diagnostic_invalid");
  return PreparedAction{std::nullopt, std::move(status.recovery_request_id), host_input::StatusAction{}};
}

boost::asio::awaitable<HostInputReply> run_bridge_action(const host_input::InputSessionHandle& session,
                                                         PreparedAction action) {
  // A release or status that names its recovery request goes the long road, which
  // carries the id into the request's diagnostics.
  if (action.recovery_request_id) {
    host_input::RequestBody body = host_input::request::ReleaseAll{};
    if (std::holds_alternative<host_input::StatusAction>(action.action)) body = host_input::request::QueryStatus{};
    auto named = host_input::submit_input_request(session, std::nullopt, std::move(action.recovery_request_id),
                                                  std::move(body));
    co_return co_await std::move(named);
  }
  // Awaitables are made before they are awaited: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto submission = host_input::submit_with_handle(session, action.diagnostic_sequence, std::move(action.action));
  co_return co_await std::move(submission);
}

boost::asio::awaitable<Reply> input_bridge_request(const host_input::InputSessionHandle& session, Request& request) {
  auto declared = parse_content_length(bridge_http::first_value(request.head(), "content-length"));
  if (declared && *declared > input_bridge_body_limit) co_return request.error(413, "input_bridge_body_limit");
  auto read = request.read_body(input_bridge_body_limit, input_bridge_body_time);
  auto body = co_await std::move(read);
  if (!body) {
    if (body.error() == loopback_http::BodyError::timeout) co_return request.error(408, "input_bridge_request_timeout");
    co_return request.error(413, "input_bridge_body_limit");
  }
  auto parsed = parse_bridge_request(*body);
  if (!parsed) co_return input_error(request, "input_event_invalid");
  auto action = prepare_bridge_action(std::move(*parsed));
  if (!action) co_return input_error(request, action.error());
  auto run = run_bridge_action(session, std::move(*action));
  auto outcome = co_await std::move(run);
  if (!outcome) co_return input_error(request, outcome.error());
  co_return request.json(200, host_input::serialize_host_input_status(*outcome));
}

loopback_http::GateReplies input_bridge_gate_replies() {
  return loopback_http::GateReplies{
      .origin = {403, "input_bridge_origin_denied"},
      .head_invalid = {400, kRequestInvalid},
      .path = {404, kRequestInvalid},
      .expired = {410, "input_session_expired"},
      .method = {405, kRequestInvalid},
      .preflight = {403, kRequestInvalid},
      .unauthorized = {401, "input_bridge_unauthorized"},
      .content_type = {415, kRequestInvalid},
  };
}

std::string input_bridge_reply_json(const InputBridgeOpened& opened) {
  return "{\"url\":" + nlohmann::json(opened.url).dump() + ",\"token\":" + nlohmann::json(opened.token).dump() + "}";
}

Result<InputBridgeOpened> open_input_bridge(std::string_view window_label, host_input::HostInputState& input,
                                            HostInputBridgeState& bridges, const std::string& session_id,
                                            const std::optional<std::string>& request_id,
                                            boost::asio::any_io_executor executor, std::string allowed_origin) {
  if (window_label != "main") return fail("input_main_window_required");
  if (request_id && !Uuid::parse(*request_id)) return fail("input_diagnostic_invalid");
  auto handle = host_input::input_session_handle(input, session_id);
  if (!handle) return handle.failure();

  loopback_http::EndpointOptions options;
  options.path = "/input";
  options.allowed_origin = std::move(allowed_origin);
  options.replies = input_bridge_gate_replies();
  options.grant_private_network = true;
  options.limits.keep_alive = false;
  options.permits = bridges.connection_permits;
  options.liveness_interval = input_bridge_liveness_interval;
  auto session = std::make_shared<const host_input::InputSessionHandle>(std::move(*handle));
  options.live = [session] { return host_input::bridge_session_valid(*session); };
  auto endpoint = loopback_http::Endpoint::bind(executor, std::move(options));
  if (!endpoint) return fail("input_bridge_unavailable");
  if (!host_input::bridge_session_valid(*session)) return fail("input_session_expired");

  InputBridgeOpened opened{(*endpoint)->url(), std::string((*endpoint)->token())};
  {
    auto map = bridges.bridges.lock();
    if (!map) return fail("input_bridge_unavailable");
    auto& entries = **map;
    std::erase_if(entries, [](const auto& entry) { return entry.second->stopped(); });
    auto [it, fresh] = entries.try_emplace(session_id, *endpoint);
    if (!fresh) {
      it->second->stop();
      it->second = *endpoint;
    }
  }
  (*endpoint)->start([session](Request& request) { return input_bridge_request(*session, request); });

  auto record = session_log::new_diagnostic_record(session_log::DiagnosticStage::grant);
  record.input_operation = session_log::InputOperation::bridge;
  record.code = session_log::DiagnosticCode::ok;
  if (request_id) record.recovery_request_id = *request_id;
  input.record(session_id, std::move(record));
  return opened;
}

}  // namespace velto::host_input_bridge
