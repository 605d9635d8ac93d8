// unity: own
// The share and request listeners and the controller's connect, over a pair of network
// namespaces joined by a veth pair: each side has its own runtime (its threads live in
// that side's namespace), its own LAN state and its own recording shell.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "local_lan/lan_commands.h"
#include "local_lan/snapshot.h"
#include "session_topology.h"
#include "support/lan_fixtures.h"
#include "support/recording_lan_shell.h"
#include "support/session_log_support.h"
#include "velto/common/runtime.h"
#include "velto/test-support/lan_netns.h"

namespace velto::local_lan {
namespace {

using nlohmann::json;
using Side = velto::testing::LanNetns::Side;
using namespace std::chrono_literals;

constexpr const char* kDeviceA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kDeviceB = "ccccccccccccccccccccccccccccccccdddddddddddddddddddddddddddddddd";

struct Side_ {
  std::unique_ptr<Runtime> runtime;
  LocalLanState state;
  std::shared_ptr<testing::RecordingLanShell> shell;
  std::shared_ptr<std::atomic<std::int64_t>> offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
  std::vector<std::string> own_addresses;

  LanContext context() {
    LanContext c;
    c.runtime = runtime.get();
    c.shell = shell;
    c.primary = state.primary();
    c.desktop_check = [] { return Status{}; };
    c.device_id = [](std::string_view) -> Result<std::string> { return std::string("unused"); };
    c.addresses = [this]() -> Result<std::vector<std::string>> { return own_addresses; };
    c.random = system_random();
    c.clock = [offset = offset_s] { return lan_session::Clock::now() + std::chrono::seconds(offset->load()); };
    return c;
  }
  // A join failure folds into the task's own result.
  Result<json> run(boost::asio::awaitable<Result<json>> task) { return runtime->block_on(std::move(task)); }
  Status run(boost::asio::awaitable<Status> task) { return runtime->block_on(std::move(task)); }
  std::size_t peers() {
    auto guard = state.primary()->lock();
    return (**guard).peers.size();
  }
};

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

// Connects, says nothing more, and reports whether the host began a set-up (sent its
// first frame) before the connection ended. Closing our side makes the set-up fail at
// once, so the host is free again.
bool greeted(const velto::testing::LanNetns& ns, const std::string& address, unsigned short port,
             const std::string& source = "") {
  const int fd = velto::testing::connect_in(ns, Side::Controller, address, port, source);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  bool got = false;
  if (::poll(&p, 1, 5000) == 1) {
    char byte = 0;
    got = ::recv(fd, &byte, 1, 0) == 1;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return got;
}

class LanListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = velto::testing::LanNetns::create();
    ASSERT_TRUE(made) << made.error();
    ns_ = std::move(made).value();
    for (auto* side : {&host_, &controller_}) {
      side->shell = std::make_shared<testing::RecordingLanShell>(
          SessionStates{.topology = std::make_shared<session_topology::SessionTopology>()});
    }
    ns_->run_in(Side::Host, [&] { host_.runtime = std::make_unique<Runtime>(RuntimeOptions{2, 8}); });
    ns_->run_in(Side::Controller, [&] { controller_.runtime = std::make_unique<Runtime>(RuntimeOptions{2, 8}); });
    host_.own_addresses = {ns_->address(Side::Host)};
    controller_.own_addresses = {ns_->address(Side::Controller)};
  }
  void TearDown() override {
    for (auto* side : {&host_, &controller_}) {
      if (side->runtime) {
        LocalLanState::shutdown(side->state.primary());
        side->runtime->shutdown();
      }
    }
  }

  json share(std::uint16_t port = 0, LocalPermissions permissions = {true, true, true, true}) {
    auto answer = host_.run(start_share(host_.context(), "main",
                                        {ns_->address(Side::Host), port, "Host desk", kDeviceA, permissions}));
    if (!answer) throw std::runtime_error(answer.error());
    return *answer;
  }
  std::uint16_t share_port(const json& snapshot) { return snapshot["share"]["port"].get<std::uint16_t>(); }

  Result<json> connect(std::uint16_t port, const std::string& password) {
    ConnectRequest r;
    r.ip = ns_->address(Side::Host);
    r.port = port;
    r.password = SecretBytes(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    r.device_name = "Controller desk";
    r.device_id = kDeviceB;
    return controller_.run(connect_to_host(controller_.context(), "main", std::move(r)));
  }

  session_log::testing::TempDataHome home_;
  std::unique_ptr<velto::testing::LanNetns> ns_;
  Side_ host_;
  Side_ controller_;
};

TEST_F(LanListeners, ShareAdmitsFivePerMinute) {
  const json snapshot = share();
  const std::uint16_t port = share_port(snapshot);
  ASSERT_NE(port, 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(greeted(*ns_, ns_->address(Side::Host), port)) << i;
    ASSERT_TRUE(eventually([&] { return !(**host_.state.primary()->lock()).busy; }));
  }
  EXPECT_FALSE(greeted(*ns_, ns_->address(Side::Host), port));
  host_.offset_s->store(60);
  EXPECT_TRUE(greeted(*ns_, ns_->address(Side::Host), port));
}

// Busy from a login until its channel is admitted: what arrives meanwhile is closed.
TEST_F(LanListeners, ShareClosesNewConnectionsWhileBusy) {
  const std::uint16_t port = share_port(share());
  (**host_.state.primary()->lock()).busy = true;
  EXPECT_FALSE(greeted(*ns_, ns_->address(Side::Host), port));
  (**host_.state.primary()->lock()).busy = false;
  EXPECT_TRUE(greeted(*ns_, ns_->address(Side::Host), port));
}

TEST_F(LanListeners, ShareClosesConnectionsAtFourPeers) {
  const std::uint16_t port = share_port(share());
  {
    auto guard = host_.state.primary()->lock();
    for (int i = 0; i < 4; ++i) {
      (void)testing::add_peer(**guard, host_.state.primary(), "peer" + std::to_string(i), testing::Phase::pending);
    }
  }
  EXPECT_FALSE(greeted(*ns_, ns_->address(Side::Host), port));
}

TEST_F(LanListeners, RequestListenerAdmitsFivePerAddressAndTwentyInAll) {
  const json snapshot = share();
  const std::string share_id = snapshot["share"]["id"];
  auto listening = host_.run(listen_requests(host_.context(), "main",
                                             {share_id, ns_->address(Side::Host), "Host desk", kDeviceA}));
  ASSERT_TRUE(listening) << listening.error();
  // Sources besides the veth end's own address.
  const std::string base = ns_->address(Side::Controller).substr(0, ns_->address(Side::Controller).rfind('.') + 1);
  std::vector<std::string> sources = {ns_->address(Side::Controller)};
  for (int i = 10; i < 14; ++i) {
    sources.push_back(base + std::to_string(i));
    ASSERT_TRUE(ns_->add_address(Side::Controller, sources.back() + "/24"));
  }
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(greeted(*ns_, ns_->address(Side::Host), kRequestPort, sources[s])) << s << " " << i;
      ASSERT_TRUE(eventually([&] { return host_.peers() == 0; }));
    }
    EXPECT_FALSE(greeted(*ns_, ns_->address(Side::Host), kRequestPort, sources[s])) << s;
  }
  EXPECT_FALSE(greeted(*ns_, ns_->address(Side::Host), kRequestPort, sources[4]));
  host_.offset_s->store(60);
  EXPECT_TRUE(greeted(*ns_, ns_->address(Side::Host), kRequestPort, sources[4]));
}

TEST_F(LanListeners, ListeningTwiceRenamesTheOneListener) {
  const json snapshot = share();
  const std::string share_id = snapshot["share"]["id"];
  const std::string address = ns_->address(Side::Host);
  ASSERT_TRUE(host_.run(listen_requests(host_.context(), "main", {share_id, address, "Host desk", kDeviceA})));
  const std::string first = (**host_.state.primary()->lock()).request_listener->id;
  const std::size_t events = host_.shell->named("lan-state").size();
  ASSERT_TRUE(host_.run(listen_requests(host_.context(), "main", {share_id, address, "Renamed", kDeviceA})));
  {
    auto guard = host_.state.primary()->lock();
    EXPECT_EQ((**guard).request_listener->id, first);
    EXPECT_EQ((**guard).request_listener->name, "Renamed");
  }
  EXPECT_EQ(host_.shell->named("lan-state").size(), events);
  // Only the share's own address and id are served.
  EXPECT_EQ(host_.run(listen_requests(host_.context(), "main", {share_id, "10.9.9.9", "Host desk", kDeviceA})).error(),
            "lan_share_expired");
  EXPECT_EQ(host_.run(listen_requests(host_.context(), "main", {share_id, address, "Host desk",
                                                                 std::string(63, 'a')})).error(),
            "lan_session_invalid");
  EXPECT_EQ((**host_.state.primary()->lock()).request_listener->id, first);
  ASSERT_TRUE(stop_requests(*host_.shell, "main", host_.state.primary()));
  EXPECT_FALSE((**host_.state.primary()->lock()).request_listener);
}

TEST_F(LanListeners, PasswordConnectReachesAnActiveSession) {
  const json snapshot = share();
  const std::string password = snapshot["share"]["password"];
  auto connected = connect(share_port(snapshot), password);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(connected->at("peers").size(), 1u);
  // The host approves password sessions on its own; its front end says it is ready.
  std::string session_id;
  ASSERT_TRUE(eventually([&] {
    auto guard = host_.state.primary()->lock();
    for (const auto& [key, peer] : (**guard).peers) {
      auto p = peer->lock();
      const auto& s = (**p).host_state.session;
      if (s && s->state == LanSessionState::Approved && (**p).link) session_id = s->session_id;
    }
    return !session_id.empty();
  }));
  auto readied = ready(*host_.shell, "main", host_.state.primary(), session_id);
  ASSERT_TRUE(readied) << readied.error();
  ASSERT_TRUE(eventually([&] {
    auto guard = controller_.state.primary()->lock();
    for (const auto& [key, peer] : (**guard).peers) {
      auto p = peer->lock();
      const auto& s = (**p).host_state.session;
      if (s && s->state == LanSessionState::Active) return true;
    }
    return false;
  }));
}

TEST_F(LanListeners, WrongPasswordLeavesNoRecordAndOneLogLine) {
  const std::uint16_t port = share_port(share());
  auto refused = connect(port, "WRONG234");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "lan_authentication_failed");
  EXPECT_EQ(controller_.peers(), 0u);
  const std::string log = session_log::testing::read_text(home_.logs() / "lan.jsonl");
  std::size_t lines = 0;
  for (std::size_t at = log.find("\"authentication\""); at != std::string::npos;
       at = log.find("\"authentication\"", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  // The host is free for the next controller at once.
  ASSERT_TRUE(eventually([&] { return !(**host_.state.primary()->lock()).busy; }));
}

TEST_F(LanListeners, ConnectChecksBeforeAnySocket) {
  EXPECT_EQ(connect(43897, "ABC-2345").error(), "lan_pairing_failed");
  EXPECT_EQ(connect(43897, "ABC2345").error(), "lan_pairing_failed");
  EXPECT_EQ(connect(0, "ABCD2345").error(), "lan_pairing_failed");
  controller_.own_addresses.push_back(ns_->address(Side::Host));
  EXPECT_EQ(connect(43897, "ABCD2345").error(), "self_connection");
  controller_.own_addresses.pop_back();
  {
    auto guard = controller_.state.primary()->lock();
    for (int i = 0; i < 4; ++i) {
      (void)testing::add_peer(**guard, controller_.state.primary(), "p" + std::to_string(i), testing::Phase::pending);
    }
  }
  EXPECT_EQ(connect(43897, "ABCD2345").error(), "lan_busy");
}

TEST_F(LanListeners, SecondShareIsBusyAndStopEndsTheShare) {
  const json snapshot = share();
  auto again = host_.run(start_share(host_.context(), "main",
                                     {ns_->address(Side::Host), share_port(snapshot), "Host desk", kDeviceA, {}}));
  EXPECT_EQ(again.error(), "lan_busy");
  auto stopped = host_.run(stop(host_.context(), "main", {std::nullopt, snapshot["share"]["id"], std::nullopt,
                                                          std::nullopt}));
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(eventually([&] { return !(**host_.state.primary()->lock()).share_settings; }));
  EXPECT_EQ(host_.run(stop(host_.context(), "main", {std::nullopt, std::string(), std::nullopt, std::nullopt}))
                .error(),
            "lan_session_expired");
  EXPECT_EQ(host_.run(stop(host_.context(), "main", {std::nullopt, std::nullopt, std::nullopt, "lan_user_closed"}))
                .error(),
            "lan_message_invalid");
}

}  // namespace
}  // namespace velto::local_lan
