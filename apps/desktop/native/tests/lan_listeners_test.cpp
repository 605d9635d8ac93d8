// unity: own
// The share and request listeners and the controller's connect, over a pair of network
// namespaces joined by a veth pair: each side has its own runtime (its threads live in
// that side's namespace), its own LAN state and its own recording shell.

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "host_input/lease.h"
#include "host_input/session_commands.h"
#include "host_input/state.h"
#include "local_lan/lan_commands.h"
#include "local_lan/snapshot.h"
#include "session_topology.h"
#include "support/host_input_fakes.h"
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

// With the descriptor limit reached every accept fails at once, connection or not: the
// listeners look again at their pace instead of spinning, and neither ends, so a
// controller gets in on both ports once descriptors are free again.
TEST_F(LanListeners, TheDescriptorLimitNeitherSpinsNorEndsTheListeners) {
  const json snapshot = share();
  const std::string share_id = snapshot["share"]["id"];
  ASSERT_TRUE(host_.run(listen_requests(host_.context(), "main",
                                        {share_id, ns_->address(Side::Host), "Host desk", kDeviceA})));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = old;
  low.rlim_cur = open_now + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(2s);
  const auto used = cpu() - before;
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // A listener that spins keeps a core busy all the while.
  EXPECT_LT(used, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms of CPU";

  auto connected = connect(share_port(snapshot), snapshot["share"]["password"]);
  EXPECT_TRUE(connected) << connected.error();
  EXPECT_TRUE(greeted(*ns_, ns_->address(Side::Host), kRequestPort));
}

// Four request peers that hold their requests open, unapproved, fill their own cap and
// not the share's: a genuine password login still gets in.
TEST_F(LanListeners, FourPendingRequestPeersLeaveRoomForAPasswordLogin) {
  const json snapshot = share();
  const std::string share_id = snapshot["share"]["id"];
  ASSERT_TRUE(host_.run(listen_requests(host_.context(), "main",
                                        {share_id, ns_->address(Side::Host), "Host desk", kDeviceA})));
  for (int i = 0; i < 4; ++i) {
    ConnectRequest r;
    r.ip = ns_->address(Side::Host);
    r.port = kRequestPort;
    r.request_mode = true;
    r.device_name = "Stranger " + std::to_string(i);
    r.device_id = kDeviceB;
    auto requested = controller_.run(connect_to_host(controller_.context(), "main", std::move(r)));
    ASSERT_TRUE(requested) << i << ": " << requested.error();
  }
  const auto pending_requests = [&] {
    auto guard = host_.state.primary()->lock();
    return count_peers(**guard).pending_requests;
  };
  ASSERT_TRUE(eventually([&] { return pending_requests() == 4; }));
  // A fifth request finds its cap full.
  EXPECT_FALSE(greeted(*ns_, ns_->address(Side::Host), kRequestPort));

  Side_ genuine;
  genuine.shell = std::make_shared<testing::RecordingLanShell>(
      SessionStates{.topology = std::make_shared<session_topology::SessionTopology>()});
  ns_->run_in(Side::Controller, [&] { genuine.runtime = std::make_unique<Runtime>(RuntimeOptions{2, 8}); });
  genuine.own_addresses = {ns_->address(Side::Controller)};
  ConnectRequest login;
  login.ip = ns_->address(Side::Host);
  login.port = share_port(snapshot);
  const std::string password = snapshot["share"]["password"];
  login.password = SecretBytes(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  login.device_name = "Genuine desk";
  login.device_id = kDeviceB;
  auto connected = genuine.run(connect_to_host(genuine.context(), "main", std::move(login)));
  EXPECT_TRUE(connected) << connected.error();
  EXPECT_EQ(pending_requests(), 4u);
  LocalLanState::shutdown(genuine.state.primary());
  genuine.runtime->shutdown();
}

// Input switched off in an active session stops host input and nothing else: the
// session's capture lease stays, the session stays active and its frames keep
// arriving at the controller.
TEST_F(LanListeners, InputOffKeepsTheScreenGoing) {
  host_input::testing::Fakes fakes;
  fakes.starts->add({.name = "A"});
  auto input = std::make_shared<host_input::HostInputState>(fakes.options());
  host_.shell = std::make_shared<testing::RecordingLanShell>(
      SessionStates{.topology = std::make_shared<session_topology::SessionTopology>(), .host_input = input});
  const json snapshot = share();
  auto connected = connect(share_port(snapshot), snapshot["share"]["password"]);
  ASSERT_TRUE(connected) << connected.error();
  std::string session_id, connection_id;
  ASSERT_TRUE(eventually([&] {
    auto guard = host_.state.primary()->lock();
    for (const auto& [key, peer] : (**guard).peers) {
      auto p = peer->lock();
      const auto& s = (**p).host_state.session;
      if (s && s->state == LanSessionState::Approved && (**p).link) {
        session_id = s->session_id;
        connection_id = (**p).link->connection_id;
      }
    }
    return !session_id.empty();
  }));
  ASSERT_TRUE(ready(*host_.shell, "main", host_.state.primary(), session_id));
  // The host's front end holds the session's input and capture leases.
  const auto now = fakes.clock->now();
  ASSERT_TRUE(host_input::start_or_renew_input_session(*input, session_id, "host", true, true,
                                                       now + std::chrono::seconds(30), now));
  (**input->capture_leases->lock())[session_id] = host_input::CaptureLease{
      std::make_shared<host_input::LeaseCell>(fakes.clock, now + std::chrono::seconds(30)), host_input::make_flag()};

  int sequence = 0;
  const auto frame = [&] {
    const json envelope = {{"sessionId", session_id},
                           {"sequence", ++sequence},
                           {"payload",
                            {{"type", "frame"},
                             {"displayId", "d"},
                             {"streamGeneration", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
                             {"jpegBase64", "AAAA"},
                             {"width", 2},
                             {"height", 1}}}};
    return send_wire("main", host_.state.primary(), connection_id, envelope.dump());
  };
  const auto frames_arrived = [&] {
    std::size_t n = 0;
    auto guard = controller_.state.primary()->lock();
    for (const auto& [key, peer] : (**guard).peers) {
      auto p = peer->lock();
      if ((**p).link) n += (**p).link->events.size();
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] {
    auto guard = controller_.state.primary()->lock();
    for (const auto& [key, peer] : (**guard).peers) {
      auto p = peer->lock();
      const auto& s = (**p).host_state.session;
      if (s && s->state == LanSessionState::Active) return true;
    }
    return false;
  }));
  const std::size_t arrived_before = frames_arrived();
  {
    auto sent = frame();
    ASSERT_TRUE(sent) << sent.error();
  }
  ASSERT_TRUE(eventually([&] { return frames_arrived() > arrived_before; }));

  auto answered = set_permissions(*host_.shell, "main", host_.state.primary(), session_id, {false, true, true, true});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_FALSE((*input->sessions.lock())->contains(session_id));
  EXPECT_TRUE(host_input::capture_lease_liveness(*input, session_id));
  const std::size_t arrived_after = frames_arrived();
  for (int i = 0; i < 5; ++i) {
    auto sent = frame();
    ASSERT_TRUE(sent) << sent.error();
  }
  EXPECT_TRUE(eventually([&] { return frames_arrived() >= arrived_after + 5; }));
  EXPECT_TRUE(host_input::capture_lease_liveness(*input, session_id));
  host_input::shutdown_host_input(*input);
}

}  // namespace
}  // namespace velto::local_lan
