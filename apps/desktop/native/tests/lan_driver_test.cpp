// The LAN connection driver on both ends of real channels over the namespace pair
// (password login and request set-up), and against a scripted peer for the set-up
// refusals and the session loop's ends.

#include "local_lan/driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "local_lan/lan_threads.h"
#include "local_lan/password_login.h"
#include "local_lan/snapshot.h"
#include "session_topology.h"
#include "support/lan_channels.h"
#include "support/recording_lan_shell.h"
#include "support/session_log_support.h"
#include "velto/common/uuid.h"
#include "velto/crypto/lan_password.h"
#include "velto/test-support/lan_netns.h"

namespace velto::local_lan {
namespace {

using namespace std::chrono_literals;
using lan_session::Clock;
using testing::RecordingLanShell;
using Side = velto::testing::LanNetns::Side;
namespace lt = transport::lan_transport;

constexpr const char* kHostLogin = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kControllerLogin = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr const char* kShareId = "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";
constexpr std::string_view kPassword = "Kq7vX2pL";
const LocalPermissions kGranted{true, true, false, true};

// Polls `condition` for up to `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// One side of a session: its primary record, the record the driver runs on and the
// shell with its own session topology.
struct Side_ {
  SharedConnection primary = std::make_shared<ConnectionCell>();
  SharedConnection record = std::make_shared<ConnectionCell>();
  std::shared_ptr<session_topology::SessionTopology> topology = std::make_shared<session_topology::SessionTopology>();
  std::shared_ptr<RecordingLanShell> shell;

  Side_() {
    SessionStates states;
    states.topology = topology;
    shell = std::make_shared<RecordingLanShell>(states);
  }

  template <class F>
  auto with(F&& fn) {
    auto guard = record->lock();
    return fn(**guard);
  }
  std::optional<LanSessionState> phase() {
    return with([](LanConnection& c) -> std::optional<LanSessionState> {
      if (!c.host_state.session) return std::nullopt;
      return c.host_state.session->state;
    });
  }
  std::optional<std::string_view> end_reason() {
    return with([](LanConnection& c) { return c.end_reason; });
  }
  bool in_primary() {
    auto guard = primary->lock();
    return !(**guard).peers.empty();
  }
  std::optional<session_topology::TopologyLink> topology_link(const std::string& session_id) {
    auto guard = topology->links_for_test().lock();
    auto it = (**guard).find(session_id);
    if (it == (**guard).end()) return std::nullopt;
    return it->second;
  }
};

// A host peer record of a share (or a request peer), admitted under the primary.
void make_host(Side_& host, bool request_mode, std::string share_id = kShareId) {
  const Instant now = Clock::now();
  LanShareSettings share{share_id, "10.0.0.1", SecretBytes(), 1700000900000, kGranted, 43897};
  {
    auto guard = host.primary->lock();
    (**guard).login_id = kHostLogin;
    (**guard).name = "Desk";
    (**guard).sharing = true;
    (**guard).share_settings = share;
    (**guard).peers.emplace("peer", host.record);
  }
  host.with([&](LanConnection& c) {
    c.login_id = kHostLogin;
    c.name = "Desk";
    c.owner = host.primary;
    c.sharing = true;
    c.busy = true;
    c.request_mode = request_mode;
    c.request_peer = request_mode;
    c.share_settings = share;
    c.host_state.share = lan_session::LanShare{share_id, now + 900s};
  });
}

// A controller's connect operation record under its primary.
void make_controller(Side_& controller, bool request_mode, std::string login = kControllerLogin) {
  const std::string operation = Uuid::random_v4().to_string();
  {
    auto guard = controller.primary->lock();
    (**guard).login_id = login;
    (**guard).peers.emplace(operation, controller.record);
  }
  controller.with([&](LanConnection& c) {
    c.login_id = login;
    c.name = "Laptop";
    c.owner = controller.primary;
    c.sharing = true;
    c.busy = true;
    c.operation_id = operation;
    c.request_mode = request_mode;
  });
}

// The runtime the drivers run on, and the outcome of each start_connection_driver.
class Drivers {
 public:
  std::future<Status> start(Side_& side, transport::LanChannel channel, bool controller) {
    auto done = std::make_shared<std::promise<Status>>();
    auto outcome = done->get_future();
    runtime_.spawn(start_connection_driver(runtime_, side.shell, std::move(channel), side.record, 0, controller),
                   [done](JoinResult<Status> result) { done->set_value(result ? Status{} : Status(result.failure())); });
    return outcome;
  }

 private:
  Runtime runtime_{RuntimeOptions{.worker_threads = 1, .blocking_threads = 4}};
};

Status settled(std::future<Status>& outcome, std::chrono::seconds limit = 20s) {
  if (outcome.wait_for(limit) != std::future_status::ready) return fail("driver still running");
  return outcome.get();
}

// A hand-driven peer on the other end of a channel.
struct Scripted {
  transport::LanSendHalf send;
  transport::LanReceiveHalf receive;

  explicit Scripted(transport::LanChannel channel) {
    auto halves = std::move(channel).split();
    send = std::move(halves->first);
    receive = std::move(halves->second);
  }
  Status say(const Wire& m) { return send_wire_now(send, m); }
  Result<Wire> hear() {
    auto record = lt::recv_record(receive);
    if (!record) return fail(std::string(lt::error_code(record.error())));
    return decode_wire(record->span());
  }
  // Reads until the connection closes; the kinds heard on the way.
  std::vector<std::string> hear_until_closed() {
    std::vector<std::string> kinds;
    for (;;) {
      auto m = hear();
      if (!m) return kinds;
      kinds.emplace_back(m->kind());
    }
  }
};

class LanDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = velto::testing::LanNetns::create();
    ASSERT_TRUE(ns) << ns.error();
    ns_ = std::move(*ns);
  }

  std::array<std::uint8_t, 4> host_address() const {
    std::array<std::uint8_t, 4> out{};
    ::inet_pton(AF_INET, ns_->address(Side::Host).c_str(), out.data());
    return out;
  }

  // Both ends of a password login over the veth pair.
  std::pair<transport::LanChannel, transport::LanChannel> password_channels() {
    unsigned short port = 0;
    transport::LanSocket listener(velto::testing::listen_in(*ns_, Side::Host, ns_->address(Side::Host), port));
    auto record = crypto::lan_crypto::register_share_password(kPassword, kShareId);
    EXPECT_TRUE(record);
    auto shared = std::make_shared<const crypto::LanSharePassword>(std::move(record).value());
    transport::LanResult<transport::LanChannel> host = fail(transport::LanTransportError::ConnectionFailed);
    std::thread host_side([&] {
      host = authenticate_lan_peer(transport::LanSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)),
                                   shared);
    });
    LanConnectRequest request;
    request.address = host_address();
    request.port = port;
    request.password = SecretBytes(reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size());
    transport::LanResult<transport::LanChannel> controller = fail(transport::LanTransportError::ConnectionFailed);
    ns_->run_in(Side::Controller, [&] { controller = connect_lan_host(request); });
    host_side.join();
    EXPECT_TRUE(host && controller);
    return {std::move(host).value(), std::move(controller).value()};
  }

  // Both ends of the request set-up over the veth pair.
  std::pair<transport::LanChannel, transport::LanChannel> request_channels() {
    unsigned short port = 0;
    transport::LanSocket listener(velto::testing::listen_in(*ns_, Side::Host, ns_->address(Side::Host), port));
    transport::LanResult<transport::LanChannel> host = fail(transport::LanTransportError::ConnectionFailed);
    std::thread host_side([&] {
      host = lt::request_handshake(transport::LanSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)),
                                   kShareId);
    });
    transport::LanSocket socket(velto::testing::connect_in(*ns_, Side::Controller, ns_->address(Side::Host), port));
    auto controller = lt::request_handshake(std::move(socket), std::nullopt);
    host_side.join();
    EXPECT_TRUE(host && controller);
    return {std::move(host).value(), std::move(controller).value()};
  }

  // What the host's user does in request mode: the code check and the approval.
  static Status approve_request(Side_& host, const std::string& code) {
    return host.with([&](LanConnection& c) -> Status {
      VELTO_TRY(check_confirmation_code(c, code));
      VELTO_TRY(check_share(c, Clock::now()));
      VELTO_TRY(c.host_state.approve(c.link->connection_id, kGranted, Clock::now(), epoch_millis()));
      return queue_wire(*c.link, WireApproved{c.link->session_id, {}});
    });
  }

  // What lan_ready does on the host.
  static Status make_ready(Side_& host) {
    return host.with([&](LanConnection& c) -> Status {
      VELTO_TRY(c.host_state.activate(c.link->connection_id, Clock::now(), epoch_millis()));
      VELTO_TRY(queue_wire(*c.link, WireReady{c.link->session_id}));
      emit_state(*host.shell, c);
      return {};
    });
  }

  std::unique_ptr<velto::testing::LanNetns> ns_;
  session_log::testing::TempDataHome home_;
  Drivers drivers_;
};

TEST_F(LanDriver, PasswordSessionRunsFromHelloToEnd) {
  Side_ host, controller;
  make_host(host, false);
  make_controller(controller, false);
  auto [host_channel, controller_channel] = password_channels();
  auto host_done = drivers_.start(host, std::move(host_channel), false);
  auto controller_done = drivers_.start(controller, std::move(controller_channel), true);

  // hello -> pending -> approved, automatically for a password share.
  ASSERT_TRUE(eventually([&] { return controller.phase() == LanSessionState::Approved; }));
  EXPECT_EQ(controller.with([](LanConnection& c) { return c.host_state.session->permissions; }), kGranted);
  const std::string session_id = host.with([](LanConnection& c) { return c.link->session_id; });
  const std::string host_connection = host.with([](LanConnection& c) { return c.link->connection_id; });
  const std::string controller_connection = controller.with([](LanConnection& c) { return c.link->connection_id; });
  EXPECT_EQ(controller.with([](LanConnection& c) { return c.link->session_id; }), session_id);
  EXPECT_NE(host_connection, controller_connection);  // the controller keeps its own id
  EXPECT_EQ(controller.with([](LanConnection& c) { return c.peer_name; }), "Desk");
  EXPECT_EQ(host.with([](LanConnection& c) { return c.peer_name; }), "Laptop");
  EXPECT_EQ(host.with([](LanConnection& c) { return c.busy; }), false);
  const auto peer_address = host.with([](LanConnection& c) { return c.peer_address; });
  ASSERT_TRUE(peer_address);
  EXPECT_EQ(peer_address->substr(0, peer_address->find(':')), ns_->address(Side::Controller));

  ASSERT_TRUE(make_ready(host));
  ASSERT_TRUE(eventually([&] { return controller.phase() == LanSessionState::Active; }));

  // Past 20 s only the heartbeats keep it alive, and they keep the topology entries too.
  std::this_thread::sleep_for(21s);
  EXPECT_EQ(host.phase(), LanSessionState::Active);
  EXPECT_EQ(controller.phase(), LanSessionState::Active);
  for (Side_* side : {&host, &controller}) {
    auto link = side->topology_link(session_id);
    ASSERT_TRUE(link);
    EXPECT_GT(link->deadline, Clock::now() + 4s);
    EXPECT_EQ(link->host_device_id, kHostLogin);
    EXPECT_EQ(link->controller_device_id, kControllerLogin);
  }

  // "end" from the controller's queue: the host ends, and so does the controller.
  ASSERT_TRUE(controller.with([&](LanConnection& c) { return queue_wire(*c.link, WireEnd{session_id}); }));
  ASSERT_TRUE(settled(host_done));
  ASSERT_TRUE(settled(controller_done));
  EXPECT_EQ(host.end_reason(), "lan_connection_closed");
  EXPECT_EQ(controller.end_reason(), "lan_connection_closed");
  for (Side_* side : {&host, &controller}) {
    EXPECT_FALSE(side->in_primary());
    EXPECT_FALSE(side->topology_link(session_id));
    EXPECT_EQ(side->phase(), LanSessionState::Ended);
    const auto closed = side->shell->named("lan-channel");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["kind"], "closed");
    EXPECT_EQ(closed[0]["sessionId"], session_id);
    EXPECT_FALSE(side->shell->named("lan-peer-state").empty());
    EXPECT_FALSE(side->shell->named("lan-state").empty());
  }
  EXPECT_EQ(host.shell->named("lan-channel")[0]["connectionId"], host_connection);
  EXPECT_EQ(controller.shell->named("lan-channel")[0]["connectionId"], controller_connection);
  const std::string log = session_log::testing::read_text(home_.logs() / "lan.jsonl");
  EXPECT_NE(log.find(R"("code":"lan_connection_closed","role":"host","stage":"receive")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("code":"lan_connection_closed","role":"host","stage":"ended")"), std::string::npos) << log;
}

TEST_F(LanDriver, RequestSessionWaitsForTheHostsApproval) {
  Side_ host, controller;
  make_host(host, true);
  make_controller(controller, true);
  auto [host_channel, controller_channel] = request_channels();
  const std::string code = *host_channel.verification_code;
  auto host_done = drivers_.start(host, std::move(host_channel), false);
  auto controller_done = drivers_.start(controller, std::move(controller_channel), true);

  ASSERT_TRUE(eventually([&] { return controller.phase() == LanSessionState::Pending; }));
  ASSERT_TRUE(eventually([&] { return host.with([](LanConnection& c) { return c.link.has_value(); }); }));
  const std::string session_id = host.with([](LanConnection& c) { return c.link->session_id; });
  EXPECT_EQ(host.with([](LanConnection& c) { return c.request_code; }), code);
  // Not yet approved: the topology entry has the request window.
  auto link = host.topology_link(session_id);
  ASSERT_TRUE(link);
  EXPECT_GT(link->deadline, Clock::now() + 20s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(controller.phase(), LanSessionState::Pending);

  EXPECT_EQ(approve_request(host, "????").error(), "lan_permission_denied");
  ASSERT_TRUE(approve_request(host, code));
  ASSERT_TRUE(eventually([&] { return controller.phase() == LanSessionState::Approved; }));
  // The writer sent the session's permissions, not the message's empty ones.
  EXPECT_EQ(controller.with([](LanConnection& c) { return c.host_state.session->permissions; }), kGranted);

  // The host's user stops it.
  const std::string connection_id = host.with([](LanConnection& c) { return c.link->connection_id; });
  end_connection(*host.shell, host.primary, connection_id, std::nullopt, "lan_user_closed");
  ASSERT_TRUE(settled(host_done));
  ASSERT_TRUE(settled(controller_done));
  EXPECT_EQ(host.end_reason(), "lan_user_closed");
  EXPECT_EQ(controller.end_reason(), "lan_connection_closed");
  const std::string log = session_log::testing::read_text(home_.logs() / "lan.jsonl");
  EXPECT_EQ(log.find(R"("role":"host","stage":"ended")"), std::string::npos) << log;
}

TEST_F(LanDriver, ControllerEndsItsSetUpWithTheHostsFailureCode) {
  for (const auto& [sent, expected] : {std::pair{"lan_busy", "lan_busy"},
                                       std::pair{"lan_no_such_code", "lan_pairing_failed"}}) {
    Side_ controller;
    make_controller(controller, false);
    auto pair = testing::local_channel_pair();
    Scripted host(std::move(pair.host));
    auto done = drivers_.start(controller, std::move(pair.controller), true);
    auto hello = host.hear();
    ASSERT_TRUE(hello && hello->is<WireHello>());
    EXPECT_EQ(hello->as<WireHello>()->login_id, kControllerLogin);
    ASSERT_TRUE(host.say(WireFailure{sent}));
    auto result = settled(done);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
    EXPECT_EQ(controller.end_reason(), expected);
    EXPECT_FALSE(controller.in_primary());
    EXPECT_FALSE(controller.with([](LanConnection& c) { return c.busy; }));
  }
}

TEST_F(LanDriver, HostRefusedByTheTopologySendsFailure) {
  Side_ host;
  make_host(host, false);
  // This desktop already controls the controller's: the new session would close a loop.
  ASSERT_TRUE(host.topology->set_link(Uuid::random_v4().to_string(), kControllerLogin, kHostLogin,
                                      Clock::now() + 60s));
  auto pair = testing::local_channel_pair();
  Scripted controller(std::move(pair.controller));
  auto done = drivers_.start(host, std::move(pair.host), false);
  ASSERT_TRUE(controller.say(WireHello{kControllerLogin, "Laptop"}));
  auto answer = controller.hear();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->is<WireFailure>());
  EXPECT_EQ(answer->as<WireFailure>()->code, "connection_cycle");
  EXPECT_EQ(settled(done).error(), "connection_cycle");
  EXPECT_EQ(host.phase(), LanSessionState::Ended);
}

TEST_F(LanDriver, HostTakesOnlyHelloFirst) {
  Side_ host;
  make_host(host, false);
  auto pair = testing::local_channel_pair();
  Scripted controller(std::move(pair.controller));
  auto done = drivers_.start(host, std::move(pair.host), false);
  ASSERT_TRUE(controller.say(WireHeartbeat{Uuid::random_v4().to_string()}));
  EXPECT_EQ(settled(done).error(), "lan_message_invalid");
  EXPECT_TRUE(controller.hear_until_closed().empty());  // nothing sent back
  EXPECT_FALSE(host.phase());
}

// A scripted controller through the host's set-up; the pending message it got.
WirePending open_as_controller(Scripted& controller) {
  EXPECT_TRUE(controller.say(WireHello{kControllerLogin, "Laptop"}));
  auto pending = controller.hear();
  EXPECT_TRUE(pending && pending->is<WirePending>());
  return pending ? *pending->as<WirePending>() : WirePending{};
}

TEST_F(LanDriver, HostEndsOnApprovedFromThePeer) {
  Side_ host;
  make_host(host, false);
  auto pair = testing::local_channel_pair();
  Scripted controller(std::move(pair.controller));
  auto done = drivers_.start(host, std::move(pair.host), false);
  const WirePending pending = open_as_controller(controller);
  auto approved = controller.hear();
  ASSERT_TRUE(approved && approved->is<WireApproved>());
  EXPECT_EQ(approved->as<WireApproved>()->permissions, kGranted);
  ASSERT_TRUE(controller.say(WireApproved{pending.session_id, kGranted}));
  ASSERT_TRUE(settled(done));
  EXPECT_EQ(host.end_reason(), "lan_message_invalid");
  EXPECT_FALSE(host.in_primary());
}

TEST_F(LanDriver, RefusedTopologyRenewalEndsTheSessionWithItsCode) {
  Side_ host;
  make_host(host, false);
  auto pair = testing::local_channel_pair();
  Scripted controller(std::move(pair.controller));
  auto done = drivers_.start(host, std::move(pair.host), false);
  const WirePending pending = open_as_controller(controller);
  ASSERT_TRUE(host.topology_link(pending.session_id));
  {
    // Another pair of devices now holds the session's entry: the next renewal is refused.
    auto guard = host.topology->links_for_test().lock();
    (**guard)[pending.session_id] = {Uuid::random_v4().to_string(), kControllerLogin, Clock::now() + 60s};
  }
  ASSERT_TRUE(settled(done, 6s));
  EXPECT_EQ(host.end_reason(), "permission_denied");
  EXPECT_EQ(host.phase(), LanSessionState::Ended);
}

TEST_F(LanDriver, SeventeenthDataEventEndsWithQueueFull) {
  Side_ host;
  make_host(host, false);
  auto pair = testing::local_channel_pair();
  Scripted controller(std::move(pair.controller));
  auto done = drivers_.start(host, std::move(pair.host), false);
  const WirePending pending = open_as_controller(controller);
  ASSERT_TRUE(eventually([&] { return host.phase() == LanSessionState::Approved; }));
  ASSERT_TRUE(make_ready(host));
  for (std::uint64_t sequence = 1; sequence <= 17; ++sequence) {
    nlohmann::json envelope = {{"sessionId", pending.session_id},
                               {"sequence", sequence},
                               {"payload",
                                {{"type", "chat_message"}, {"id", Uuid::random_v4().to_string()}, {"text", "hi"}}}};
    if (!controller.say(WireData{pending.session_id, envelope})) break;
  }
  ASSERT_TRUE(settled(done));
  EXPECT_EQ(host.end_reason(), "lan_queue_full");
  const auto closed = host.shell->named("lan-channel");
  ASSERT_EQ(closed.size(), 1u);
}

TEST_F(LanDriver, SilentPeerEndsTheSessionAfterAboutEightSeconds) {
  Side_ host;
  make_host(host, false);
  auto pair = testing::local_channel_pair();
  Scripted controller(std::move(pair.controller));
  auto done = drivers_.start(host, std::move(pair.host), false);
  (void)open_as_controller(controller);
  const auto start = Clock::now();
  ASSERT_TRUE(settled(done, 15s));
  const auto reason = host.end_reason();
  EXPECT_TRUE(reason == "lan_connection_timeout" || reason == "lan_session_expired") << *reason;
  EXPECT_GT(Clock::now() - start, 5s);
}

TEST_F(LanDriver, IssuedSessionIdsStopAt256) {
  for (const std::size_t already : {std::size_t{255}, std::size_t{256}}) {
    Side_ host;
    make_host(host, false);
    host.with([&](LanConnection& c) {
      while (c.issued_sessions.size() < already) c.issued_sessions.insert(Uuid::random_v4());
    });
    auto pair = testing::local_channel_pair();
    Scripted controller(std::move(pair.controller));
    auto done = drivers_.start(host, std::move(pair.host), false);
    ASSERT_TRUE(controller.say(WireHello{kControllerLogin, "Laptop"}));
    auto answer = controller.hear();
    if (already == 255) {
      ASSERT_TRUE(answer && answer->is<WirePending>()) << already;
      controller.send.socket.reset();  // the peer goes away
      controller.receive.socket.reset();
      ASSERT_TRUE(settled(done));
    } else {
      EXPECT_FALSE(answer) << already;
      EXPECT_EQ(settled(done).error(), "lan_session_expired");
    }
  }
}

TEST(LanEndConnection, DoesNothingOnceTheLinkWasReplaced) {
  RecordingLanShell shell;
  auto primary = std::make_shared<ConnectionCell>();
  {
    auto guard = primary->lock();
    (**guard).login_id = kHostLogin;
    (**guard).host_state.share = lan_session::LanShare{kShareId, Clock::now() + 900s};
    auto session = (**guard).host_state.accept_session(kShareId, kHostLogin, kControllerLogin, Clock::now(), 1);
    ASSERT_TRUE(session);
    (**guard).link.emplace();
    (**guard).link->connection_id = "new-connection";
    (**guard).link->session_id = session->session_id;
    (**guard).generation = 3;
  }
  end_connection(shell, primary, "old-connection", std::nullopt, "lan_connection_closed");
  const std::string session_id = [&] {
    auto guard = primary->lock();
    return (**guard).link->session_id;
  }();
  end_connection(shell, primary, "new-connection", ExpectedSession{2, session_id}, "lan_connection_closed");
  end_connection(shell, primary, "new-connection", ExpectedSession{3, "another"}, "lan_connection_closed");
  EXPECT_TRUE(shell.events().empty());
  {
    auto guard = primary->lock();
    EXPECT_TRUE((**guard).link);
    EXPECT_EQ((**guard).host_state.session->state, LanSessionState::Pending);
    EXPECT_FALSE((**guard).end_reason);
  }
  end_connection(shell, primary, "new-connection", ExpectedSession{3, session_id}, "lan_busy");
  auto guard = primary->lock();
  EXPECT_FALSE((**guard).link);
  EXPECT_EQ((**guard).end_reason, "lan_busy");
  EXPECT_EQ(shell.named("lan-channel").size(), 1u);
  EXPECT_EQ(shell.named("lan-state").size(), 1u);
}

TEST(LanApproval, AutoApproveAndTheRequestChecks) {
  LanConnection record;
  const Instant now = Clock::now();
  record.share_settings = LanShareSettings{kShareId, "10.0.0.1", SecretBytes(), 1, kGranted, 1};
  record.host_state.share = lan_session::LanShare{kShareId, now + 900s};
  auto session = record.host_state.accept_session(kShareId, kHostLogin, kControllerLogin, now, 1);
  ASSERT_TRUE(session);
  EXPECT_EQ(auto_approve(record, kShareId, session->connection_id, now, 1).error(), "lan_session_expired");
  record.link.emplace();
  record.link->connection_id = session->connection_id;
  record.link->session_id = session->session_id;
  EXPECT_EQ(auto_approve(record, "other", session->connection_id, now, 1).error(), "lan_share_expired");
  EXPECT_EQ(auto_approve(record, kShareId, session->connection_id, now + 901s, 1).error(), "lan_share_expired");
  auto granted = auto_approve(record, kShareId, session->connection_id, now, 1);
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, kGranted);
  EXPECT_EQ(record.host_state.session->state, LanSessionState::Approved);

  // A password connection needs neither a code nor a live request share.
  EXPECT_TRUE(check_confirmation_code(record, std::nullopt));
  record.host_state.share.reset();
  EXPECT_TRUE(check_share(record, now));
  record.request_mode = true;
  record.request_code = "ABCD";
  EXPECT_EQ(check_share(record, now).error(), "lan_share_expired");
  record.host_state.share = lan_session::LanShare{kShareId, now + 10s};
  EXPECT_TRUE(check_share(record, now));
  EXPECT_EQ(check_share(record, now + 11s).error(), "lan_share_expired");
  EXPECT_EQ(check_confirmation_code(record, std::nullopt).error(), "lan_permission_denied");
  EXPECT_EQ(check_confirmation_code(record, "ABCd").error(), "lan_permission_denied");
  EXPECT_TRUE(check_confirmation_code(record, "ABCD"));
}

}  // namespace
}  // namespace velto::local_lan
