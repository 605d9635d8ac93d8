#pragma once
// An active LAN session on the primary record with a runtime to serve its "/lan"
// endpoint, for the attach and endpoint tests. Header only. Tear-down ends the session
// and waits until every endpoint the test opened has closed its port.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host_input/session_commands.h"
#include "host_input/state.h"
#include "local_lan/lan_commands.h"
#include "local_lan/lan_threads.h"
#include "local_lan/snapshot.h"
#include "local_lan_bridge/attach.h"
#include "support/bridge_support.h"
#include "support/host_input_fakes.h"
#include "support/lan_fixtures.h"
#include "support/recording_lan_shell.h"
#include "velto/common/runtime.h"
#include "velto/test-support/raw_http.h"

namespace velto::lan_bridge::testing {

struct Attached {
  std::uint16_t port = 0;
  std::string token;
  std::string url;
  nlohmann::json answer;
};

class LanBridgeFixture : public ::testing::Test {
 protected:
  Runtime runtime;
  host_input::testing::Fakes fakes;
  std::shared_ptr<host_input::HostInputState> input = std::make_shared<host_input::HostInputState>(fakes.options());
  std::shared_ptr<host_input_bridge::HostInputBridgeState> bridges =
      std::make_shared<host_input_bridge::HostInputBridgeState>();
  SharedConnection primary = local_lan::LocalLanState().primary();
  std::shared_ptr<local_lan::testing::RecordingLanShell> shell =
      std::make_shared<local_lan::testing::RecordingLanShell>(states_with(input));
  local_lan::WriterQueue queue = local_lan::make_writer_queue();
  std::vector<std::uint16_t> ports;

  static local_lan::SessionStates states_with(std::shared_ptr<host_input::HostInputState> input) {
    local_lan::SessionStates states;
    states.host_input = std::move(input);
    return states;
  }

  void TearDown() override {
    {
      auto guard = primary->lock();
      if (guard) {
        (**guard).link.reset();
        for (auto& [key, peer] : (**guard).peers) {
          auto p = peer->lock();
          if (p) (**p).link.reset();
        }
      }
    }
    for (std::uint16_t port : ports) {
      EXPECT_TRUE(velto::testing::eventually([port] { return !velto::testing::RawConnection(port).valid(); }));
    }
    host_input_bridge::wait_for_bridges_to_end(*bridges);
    host_input::shutdown_host_input(*input);
  }

  local_lan::LanContext context() {
    local_lan::LanContext c;
    c.runtime = &runtime;
    c.shell = shell;
    c.primary = primary;
    c.allowed_origin = "velto://localhost";
    c.input_bridges = bridges;
    return c;
  }

  // The primary as a session's host (or controller) in `phase`, with a link whose
  // writer is the test's queue.
  local_lan::testing::SessionIds open(local_lan::testing::Phase phase, lan_session::LanRole role = lan_session::LanRole::Host,
                                      lan_session::LocalPermissions permissions = {true, true, true, true}) {
    auto guard = primary->lock();
    local_lan::LanConnection& p = **guard;
    auto ids = local_lan::testing::open_session(p, phase, permissions, role);
    if (!p.link) {
      p.link.emplace();
      p.link->connection_id = ids.connection_id;
      p.link->session_id = ids.session_id;
    }
    p.link->writer = queue.sender;
    return ids;
  }

  // Queues a data event on the record's link as the driver does.
  static void queue_event(const SharedConnection& record, int n) {
    auto guard = record->lock();
    ASSERT_TRUE(local_lan::queue_channel_event(**guard, nlohmann::json{{"n", n}}));
  }

  Result<Attached> attach(const std::string& session_id, const Binder& binder = bind) {
    VELTO_TRY_ASSIGN(auto answer, attach_channel(context(), "main", session_id, binder));
    Attached a;
    a.answer = answer;
    a.url = answer["bridge"]["url"];
    a.token = answer["bridge"]["token"];
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_EQ(a.url.rfind(prefix, 0), 0u) << a.url;
    a.port = static_cast<std::uint16_t>(std::stoi(a.url.substr(prefix.size())));
    ports.push_back(a.port);
    return a;
  }
};

}  // namespace velto::lan_bridge::testing
