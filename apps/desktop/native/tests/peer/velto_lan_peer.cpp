// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// A LAN peer for the two-process tests: this program's LAN mode behind a JSON-lines
// road. Each line on standard input is one command {"id", "command", "args"}, run as
// window "main" through the same command bodies the router reaches; its answer comes
// back as {"id", "ok"} or {"id", "err"}, and every event as {"event", "payload"}, one
// line each on standard output. One command of its own, "peer_lan" {url, token, body},
// posts one body to an attached channel's "/lan" endpoint over 127.0.0.1, as the web
// view would, and answers {status, body}. End of input ends the program.

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "host_input/session_commands.h"
#include "host_input/state.h"
#include "host_input_bridge/input_bridge.h"
#include "local_lan/connection.h"
#include "local_lan/lan_commands.h"
#include "session_topology.h"
#include "velto/common/runtime.h"
#include "velto/platform/lan_addresses.h"
#include "support/bridge_support.h"
#include "support/host_input_fakes.h"
#include "velto/test-support/raw_http.h"

namespace {

using nlohmann::json;
using namespace velto;
using namespace velto::local_lan;

std::mutex out_mutex;

void write_line(const json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << '\n' << std::flush;
}

void write_answer(const json& id, const Result<json>& outcome) {
  if (outcome) {
    write_line(json{{"id", id}, {"ok", *outcome}});
  } else {
    write_line(json{{"id", id}, {"err", outcome.error()}});
  }
}

class LinesShell final : public LanShell {
 public:
  explicit LinesShell(SessionStates states) : states_(std::move(states)) {}
  void emit_to_main(std::string_view event, const json& payload) const override {
    write_line(json{{"event", std::string(event)}, {"payload", payload}});
  }
  SessionStates session_states() const override { return states_; }

 private:
  SessionStates states_;
};

// One request to "/lan" with the web view's origin and the endpoint's token.
Result<json> post_to_lan(const json& args) {
  const std::string url = args.value("url", std::string());
  const std::string token = args.value("token", std::string());
  const std::string body = args.value("body", std::string());
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return fail("bad url");
  const std::string port_text = url.substr(prefix.size(), url.find('/', prefix.size()) - prefix.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
  const std::string request = "POST /lan HTTP/1.1\r\nHost: 127.0.0.1:" + port_text +
                              "\r\nOrigin: velto://localhost\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  auto reply = testing::raw_exchange(port, request, std::chrono::seconds(10));
  if (!reply) return fail("no_reply");
  return json{{"status", reply->status}, {"body", reply->body}};
}

}  // namespace

int main() {
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 4 + kMaxPeers});
  LocalLanState state;
  SessionStates states;
  states.topology = std::make_shared<session_topology::SessionTopology>();
  // Host input on its fakes: the "/lan" renew and input actions reach a real
  // HostInputState whose adapters only log.
  host_input::testing::Fakes fakes;
  for (int i = 0; i < 8; ++i) fakes.starts->add({.name = "peer"});
  auto input = std::make_shared<host_input::HostInputState>(fakes.options());
  states.host_input = input;
  auto input_bridges = std::make_shared<host_input_bridge::HostInputBridgeState>();
  auto shell = std::make_shared<LinesShell>(states);

  LanContext context;
  context.runtime = &runtime;
  context.shell = shell;
  context.primary = state.primary();
  context.desktop_check = [] { return Status{}; };
  context.device_id = [](std::string_view) -> Result<std::string> { return fail("lan_session_invalid"); };
  context.addresses = [] { return platform::lan_ipv4_addresses(); };
  context.random = system_random();
  context.allowed_origin = "velto://localhost";
  context.input_bridges = input_bridges;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      write_line(json{{"id", nullptr}, {"err", "bad request line"}});
      continue;
    }
    const json id = request.value("id", json(nullptr));
    const std::string name = request["command"];
    const commands::Payload payload = request.value("args", json::object());
    if (name == "peer_lan") {
      write_answer(id, post_to_lan(request.value("args", json::object())));
    } else if (is_sync_lan_command(name)) {
      write_answer(id, run_sync_lan_command(context, "main", name, commands::Args(name, payload)));
    } else {
      runtime.spawn(run_async_lan_command(context, "main", name, payload),
                    [id](JoinResult<Result<json>> outcome) { write_answer(id, outcome); });
    }
  }
  LocalLanState::shutdown(state.primary());
  host_input_bridge::wait_for_bridges_to_end(*input_bridges);
  host_input::shutdown_host_input(*input);
  runtime.shutdown();
  return 0;
}
