#pragma once
// Two devices of one peer channel for tests: each with its own data directory, clock
// and PeerSecurity, and the steps that carry a handshake between them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "peer_security/peer_security.h"

namespace velto::peer_security::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSession = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";
const std::string kHostId = "11111111-2222-4333-8444-555555555555";
const std::string kControllerId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

using Command = Result<Json> (*)(PeerSecurity&, std::string_view, const commands::Args&);

// One device: its own data directory, clock and peer security state.
struct Side {
  explicit Side(fs::path root) : root(std::move(root)) {
    fs::create_directories(this->root);
    ::chmod(this->root.c_str(), 0700);
    PeerSecurity::Options o;
    o.now = [this] { return now; };
    o.unix_seconds = [] { return std::int64_t{1700000000}; };
    o.data_dir = [this] { return this->root; };
    security = std::make_shared<PeerSecurity>(std::move(o));
  }

  Result<Json> run(Command command, json args, std::string_view window = "main") {
    commands::Payload payload = std::move(args);
    commands::Args a("peer_test", payload);
    return command(*security, window, a);
  }
  Result<Json> exchange(const std::string& handle, int step, const std::string& data, std::string_view window = "main") {
    commands::Payload payload = json{{"handle", handle}, {"step", step}, {"data", data}};
    commands::Args a("peer_exchange", payload);
    return peer_exchange(*security, window, [this] { ++brought_forward; }, a);
  }
  Result<Json> begin(const std::string& role, json extra = json::object()) {
    json args = {{"sessionId", kSession}, {"hostDeviceId", kHostId}, {"controllerDeviceId", kControllerId},
                 {"role", role}, {"mode", "online"}, {"peerName", role == "host" ? "Controller desk" : "Host desk"}};
    if (extra.is_object()) args.update(extra);
    return run(peer_begin, args);
  }
  Result<Json> open(const std::string& handle, const Json& record, const std::string& purpose = "relay") {
    return run(peer_open, json{{"handle", handle}, {"purposeName", purpose}, {"record", json::parse(record.dump())}});
  }
  Result<Json> trust_list() { return run(peer_trust_list, json::object()); }

  fs::path root;
  Clock::time_point now = Clock::time_point{} + 1000h;
  int brought_forward = 0;
  std::shared_ptr<PeerSecurity> security;
};

struct Pair {
  std::string controller_handle, host_handle;
  Json controller_confirmation, host_confirmation;  // null when none was given
  std::string message2, message3;
};

// peer_begin on both sides and the three handshake messages.
inline Pair handshake(Side& controller, Side& host) {
  Pair p;
  auto c = controller.begin("controller");
  EXPECT_TRUE(c) << c.error();
  auto h = host.begin("host");
  EXPECT_TRUE(h) << h.error();
  if (!c || !h) return p;
  EXPECT_TRUE((*h)["response"].is_null());
  EXPECT_EQ((*c)["response"]["step"], 1);
  p.controller_handle = (*c)["handle"];
  p.host_handle = (*h)["handle"];
  auto m2 = host.exchange(p.host_handle, 1, (*c)["response"]["data"]);
  EXPECT_TRUE(m2) << m2.error();
  auto m3 = controller.exchange(p.controller_handle, 2, (*m2)["response"]["data"]);
  EXPECT_TRUE(m3) << m3.error();
  if (!m3) return p;
  EXPECT_EQ((*m3)["response"]["step"], 3);
  p.message2 = (*m2)["response"]["data"];
  p.message3 = (*m3)["response"]["data"];
  p.controller_confirmation = (*m3)["confirmation"];
  auto done = host.exchange(p.host_handle, 3, (*m3)["response"]["data"]);
  EXPECT_TRUE(done) << done.error();
  if (done) {
    EXPECT_TRUE((*done)["response"].is_null());
    p.host_confirmation = (*done)["confirmation"];
  }
  return p;
}

// Both confirmations carried over; both sides ready and pinned.
inline Pair ready_pair(Side& controller, Side& host) {
  Pair p = handshake(controller, host);
  EXPECT_FALSE(p.controller_confirmation.is_null());
  EXPECT_FALSE(p.host_confirmation.is_null());
  auto at_host = host.open(p.host_handle, p.controller_confirmation);
  EXPECT_TRUE(at_host) << at_host.error();
  auto at_controller = controller.open(p.controller_handle, p.host_confirmation);
  EXPECT_TRUE(at_controller) << at_controller.error();
  if (at_host && at_controller) {
    EXPECT_EQ(*at_host, Json::parse(R"({"data":null,"ready":true})"));
    EXPECT_EQ(*at_controller, Json::parse(R"({"data":null,"ready":true})"));
  }
  return p;
}

}  // namespace velto::peer_security::testing_support
