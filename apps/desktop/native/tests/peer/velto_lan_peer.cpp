// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// A LAN peer for the two-process tests: this program's LAN mode behind a JSON-lines
// road. Each line on standard input is one command {"id", "command", "args"}, run as
// window "main" through the same command bodies the router reaches; its answer comes
// back as {"id", "ok"} or {"id", "err"}, and every event as {"event", "payload"}, one
// line each on standard output. One command of its own, "peer_take_data", hands out
// (and empties) the data queues of every link. End of input ends the program.

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "local_lan/connection.h"
#include "local_lan/lan_commands.h"
#include "session_topology.h"
#include "velto/common/runtime.h"
#include "velto/platform/lan_addresses.h"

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

json take_data(LanConnection& record) {
  json out = json::array();
  if (record.link) {
    for (auto& event : record.link->events) out.push_back(std::move(event));
    record.link->events.clear();
    record.link->event_bytes = 0;
  }
  return out;
}

Result<json> take_all_data(const SharedConnection& primary) {
  auto guard = primary->lock();
  if (!guard) return fail("lan_native_unavailable");
  json out = take_data(**guard);
  for (auto& [key, peer] : (**guard).peers) {
    auto p = peer->lock();
    if (!p) continue;
    for (auto& event : take_data(**p)) out.push_back(std::move(event));
  }
  return out;
}

}  // namespace

int main() {
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 4 + kMaxPeers});
  LocalLanState state;
  SessionStates states;
  states.topology = std::make_shared<session_topology::SessionTopology>();
  auto shell = std::make_shared<LinesShell>(states);

  LanContext context;
  context.runtime = &runtime;
  context.shell = shell;
  context.primary = state.primary();
  context.desktop_check = [] { return Status{}; };
  context.device_id = [](std::string_view) -> Result<std::string> { return fail("lan_session_invalid"); };
  context.addresses = [] { return platform::lan_ipv4_addresses(); };
  context.random = system_random();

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
    if (name == "peer_take_data") {
      write_answer(id, take_all_data(state.primary()));
    } else if (is_sync_lan_command(name)) {
      write_answer(id, run_sync_lan_command(context, "main", name, commands::Args(name, payload)));
    } else {
      runtime.spawn(run_async_lan_command(context, "main", name, payload),
                    [id](JoinResult<Result<json>> outcome) { write_answer(id, outcome); });
    }
  }
  LocalLanState::shutdown(state.primary());
  runtime.shutdown();
  return 0;
}
