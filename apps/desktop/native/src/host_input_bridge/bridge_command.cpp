// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "host_input_bridge/bridge_command.h"

#include <boost/asio/this_coro.hpp>

#include "commands.h"
#include "host_input_bridge/input_bridge.h"

namespace velto::commands {
namespace {

using host_input_bridge::HostInputBridgeState;
using shell::Invocation;

boost::asio::awaitable<void> open_host_input_bridge(Invocation inv) {
  auto args = args_of(inv);
  auto session_id = args.text("sessionId");
  if (!session_id) co_return (void)inv.reject(nlohmann::json(session_id.error()));
  auto request_id = args.optional_text("requestId");
  if (!request_id) co_return (void)inv.reject(nlohmann::json(request_id.error()));
  auto window = inv.window();
  if (!window) co_return (void)inv.reject(nlohmann::json(window.error()));
  auto input = inv.state<host_input::HostInputState>("hostInputState");
  if (!input) co_return (void)inv.reject(nlohmann::json(input.error()));
  auto bridges = inv.state<HostInputBridgeState>("hostInputBridgeState");
  if (!bridges) co_return (void)inv.reject(nlohmann::json(bridges.error()));
  auto executor = co_await boost::asio::this_coro::executor;
  auto opened = host_input_bridge::open_input_bridge(window->label(), **input, **bridges, *session_id, *request_id,
                                                     executor, std::string(shell::kAppOrigin));
  if (!opened) co_return (void)inv.reject(nlohmann::json(opened.error()));
  inv.responder().resolve_text(host_input_bridge::input_bridge_reply_json(*opened));
}

}  // namespace

void register_input_bridge_commands(Router& router) {
  router.add_async("open_host_input_bridge", open_host_input_bridge);
}

}  // namespace velto::commands
