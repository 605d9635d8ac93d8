#include "local_lan/password_login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "velto/common/uuid.h"
#include "velto/test-support/lan_netns.h"

namespace velto::local_lan {
namespace {

using namespace std::chrono_literals;
using namespace velto::transport;
using Side = velto::testing::LanNetns::Side;
using Bytes = std::vector<std::uint8_t>;
namespace lc = crypto::lan_crypto;

constexpr std::string_view kPassword = "Kq7vX2pL";
constexpr std::string_view kShareId = "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";

std::array<std::uint8_t, 4> ipv4(const std::string& text) {
  std::array<std::uint8_t, 4> out{};
  EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), out.data()), 1) << text;
  return out;
}

SecretBytes secret(std::string_view text) {
  return SecretBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::shared_ptr<const crypto::LanSharePassword> share(std::string_view password, std::string_view id) {
  auto record = lc::register_share_password(password, id);
  EXPECT_TRUE(record);
  return std::make_shared<const crypto::LanSharePassword>(std::move(record).value());
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Whether the peer closed without sending anything more: a read sees end of file (or a
// reset, when the peer left bytes of ours unread).
bool sees_end_of_file(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class PasswordLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = velto::testing::LanNetns::create();
    ASSERT_TRUE(ns) << ns.error();
    ns_ = std::move(*ns);
  }

  LanSocket listen_host(unsigned short port = 0) {
    port_ = port;
    LanSocket listener(velto::testing::listen_in(*ns_, Side::Host, ns_->address(Side::Host), port_));
    EXPECT_TRUE(listener.valid()) << "listen: " << errno;
    return listener;
  }

  LanConnectRequest request_to_host(std::string_view password) const {
    LanConnectRequest request;
    request.address = ipv4(ns_->address(Side::Host));
    request.port = port_;
    request.password = secret(password);
    return request;
  }

  // The controller job, run in the controller's namespace.
  LanResult<LanChannel> connect(const LanConnectRequest& request) const {
    LanResult<LanChannel> result = fail(LanTransportError::ConnectionFailed);
    ns_->run_in(Side::Controller, [&] { result = connect_lan_host(request); });
    return result;
  }

  // Both real jobs: the host's on the next accepted connection.
  std::pair<LanResult<LanChannel>, LanResult<LanChannel>> run_both(
      std::shared_ptr<const crypto::LanSharePassword> record, std::string_view password) {
    LanSocket listener = listen_host();
    LanResult<LanChannel> host = fail(LanTransportError::ConnectionFailed);
    std::thread host_side([&] {
      LanSocket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      host = authenticate_lan_peer(std::move(accepted), std::move(record));
    });
    auto controller = connect(request_to_host(password));
    host_side.join();
    return {std::move(host), std::move(controller)};
  }

  // A hand-made host on the next accepted connection: `serve` gets the socket.
  template <class Serve>
  LanResult<LanChannel> against(LanSocket& listener, const LanConnectRequest& request, Serve&& serve) {
    std::thread host_side([&] {
      LanSocket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      serve(accepted.get());
    });
    auto controller = connect(request);
    host_side.join();
    return controller;
  }

  std::unique_ptr<velto::testing::LanNetns> ns_;
  unsigned short port_ = 0;
};

TEST_F(PasswordLogin, RightPasswordLogsInAndRecordsGoOnAtCounterTwo) {
  auto [host, controller] = run_both(share(kPassword, kShareId), kPassword);
  ASSERT_TRUE(host) << host.error().code();
  ASSERT_TRUE(controller) << controller.error().code();
  EXPECT_EQ(host->id, kShareId);
  EXPECT_EQ(controller->id, kShareId);
  EXPECT_FALSE(host->verification_code);
  EXPECT_FALSE(controller->verification_code);
  EXPECT_EQ(host->peer.address_text(), ns_->address(Side::Controller));
  EXPECT_EQ(controller->peer.address_text(), ns_->address(Side::Host));
  // The confirmation took counter 1 of the host's direction on both sides.
  EXPECT_EQ(host->keys.send.next_counter, 2u);
  EXPECT_EQ(controller->keys.receive.next_counter, 2u);

  auto host_halves = std::move(*host).split();
  ASSERT_TRUE(host_halves);
  ASSERT_TRUE(lan_transport::send_record(host_halves->first, bytes("hello")));
  auto frame = lan_transport::read_frame(controller->socket.get(), kLanRecordFrameMax, kLanRecordFrameMin,
                                         lan_transport::after(5s));
  ASSERT_TRUE(frame);
  const Bytes counter_two = {0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_TRUE(std::equal(counter_two.begin(), counter_two.end(), frame->begin()));
  auto opened = lc::open_record(controller->keys.receive, *frame);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->equals(bytes("hello")));

  // And the other way, the controller's first record is counter 1.
  auto controller_halves = std::move(*controller).split();
  ASSERT_TRUE(controller_halves);
  ASSERT_TRUE(lan_transport::send_record(controller_halves->first, bytes("ready")));
  auto received = lan_transport::recv_record(host_halves->second);
  ASSERT_TRUE(received) << received.error().code();
  EXPECT_TRUE(received->equals(bytes("ready")));
}

TEST_F(PasswordLogin, WrongPasswordFailsOnBothSides) {
  auto [host, controller] = run_both(share(kPassword, kShareId), "Kq7vX2pM");
  ASSERT_FALSE(controller);
  EXPECT_EQ(controller.error().code(), "lan_authentication_failed");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().code(), "lan_connection_closed");
}

TEST_F(PasswordLogin, ControllerThatKeepsTheSocketAfterKe2TimesTheHostOut) {
  LanSocket listener = listen_host();
  LanResult<LanChannel> host = fail(LanTransportError::ConnectionFailed);
  std::thread host_side([&] {
    LanSocket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    host = authenticate_lan_peer(std::move(accepted), share(kPassword, kShareId));
  });
  LanSocket socket(velto::testing::connect_in(*ns_, Side::Controller, ns_->address(Side::Host), port_));
  ASSERT_TRUE(socket.valid());
  const auto deadline = lan_transport::after(15s);
  auto first = lan_transport::read_frame(socket.get(), 8192, 1, deadline);
  ASSERT_TRUE(first);
  auto context = lc::opaque_context(*lc::read_password_first_frame(*first));
  ASSERT_TRUE(context);
  auto started = lc::client_login_start("Kq7vX2pM", *context);
  ASSERT_TRUE(started);
  ASSERT_TRUE(lan_transport::write_frame(socket.get(), started->first, 8192, deadline));
  ASSERT_TRUE(lan_transport::read_frame(socket.get(), 8192, 1, deadline));
  host_side.join();  // no KE3 comes; the socket stays open
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().code(), "lan_connection_timeout");
}

TEST_F(PasswordLogin, RequestFirstFrameIsRefusedByAPasswordController) {
  LanSocket listener = listen_host();
  auto controller = against(listener, request_to_host(kPassword), [](int fd) {
    const Bytes frame = bytes("VLTORQ01" + std::string(kShareId));
    EXPECT_TRUE(lan_transport::write_frame(fd, frame, 44, lan_transport::after(5s)));
    sees_end_of_file(fd);
  });
  ASSERT_FALSE(controller);
  EXPECT_EQ(controller.error().code(), "lan_message_invalid");
}

TEST_F(PasswordLogin, MalformedFirstFramesAreRefused) {
  const std::string valid = "VLTOLAN1" + std::string(kShareId);
  std::string not_utf8 = valid;
  not_utf8[20] = '\xff';
  std::string not_uuid = valid;
  not_uuid[20] = 'g';
  struct Case {
    std::string frame;
    std::string_view code;
  } cases[] = {
      {valid.substr(0, 43), "lan_message_invalid"},
      {valid + "0", "lan_message_invalid"},
      {not_utf8, "lan_message_invalid"},
      {not_uuid, "lan_message_invalid"},
      {std::string(8193, 'x'), "lan_record_too_large"},
  };
  for (const auto& c : cases) {
    LanSocket listener = listen_host();
    auto controller = against(listener, request_to_host(kPassword), [&](int fd) {
      // The header alone for the oversized frame: it is refused from the length.
      const std::uint32_t n = htonl(static_cast<std::uint32_t>(c.frame.size()));
      ::send(fd, &n, 4, MSG_NOSIGNAL);
      if (c.frame.size() <= 8192) ::send(fd, c.frame.data(), c.frame.size(), MSG_NOSIGNAL);
      sees_end_of_file(fd);
    });
    ASSERT_FALSE(controller) << c.frame.size();
    EXPECT_EQ(controller.error().code(), c.code) << c.frame.size();
  }
}

TEST_F(PasswordLogin, PasswordsOutsideTheirLengthAreRefusedBeforeAnyOpaqueMessage) {
  for (const std::size_t length : {7u, 129u}) {
    LanSocket listener = listen_host();
    bool silent = false;
    auto controller = against(listener, request_to_host(std::string(length, 'a')), [&](int fd) {
      const auto frame = lc::password_first_frame(kShareId);
      EXPECT_TRUE(lan_transport::write_frame(fd, frame, 44, lan_transport::after(5s)));
      silent = sees_end_of_file(fd);
    });
    ASSERT_FALSE(controller) << length;
    EXPECT_EQ(controller.error().code(), "lan_message_invalid") << length;
    EXPECT_TRUE(silent) << length;
  }
}

TEST_F(PasswordLogin, UnusableTargetsAreRefusedWithoutAConnection) {
  // A connection attempt would end otherwise: refused (port 0 on the host) or
  // unreachable (no route out of the namespace).
  struct Case {
    std::string address;
    std::uint16_t port;
    bool request_mode;
  } cases[] = {
      {ns_->address(Side::Host), 0, false}, {"8.8.8.8", 43897, false}, {"8.8.8.8", 0, true},
      {"127.0.0.1", 43897, false},          {"172.32.0.1", 43897, false},
  };
  for (const auto& c : cases) {
    LanConnectRequest request;
    request.address = ipv4(c.address);
    request.port = c.port;
    request.request_mode = c.request_mode;
    request.password = secret(kPassword);
    auto result = connect(request);
    ASSERT_FALSE(result) << c.address << ":" << c.port;
    EXPECT_EQ(result.error().code(), "lan_address_invalid") << c.address << ":" << c.port;
  }
}

TEST_F(PasswordLogin, UpperCaseShareIdStillLogsIn) {
  std::string upper(kShareId);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto record = share(kPassword, kShareId);
  LanSocket listener = listen_host();
  auto controller = against(listener, request_to_host(kPassword), [&](int fd) {
    // The real host's steps, with the share id sent in upper case.
    const auto deadline = lan_transport::after(5s);
    ASSERT_TRUE(lan_transport::write_frame(fd, lc::password_first_frame(upper), 44, deadline));
    auto ke1 = lan_transport::read_frame(fd, 8192, 1, deadline);
    ASSERT_TRUE(ke1);
    auto started = lc::server_login_start(*record, *ke1);
    ASSERT_TRUE(started);
    ASSERT_TRUE(lan_transport::write_frame(fd, started->first, 8192, deadline));
    auto ke3 = lan_transport::read_frame(fd, 8192, 1, deadline);
    ASSERT_TRUE(ke3);
    auto material = lc::server_login_finish(started->second, *ke3);
    ASSERT_TRUE(material);
    auto keys = lc::derive_session_keys(std::move(*material), false);
    auto sealed = lc::seal_record(keys.send, std::span(reinterpret_cast<const std::uint8_t*>(
                                                           crypto::kLanKeyConfirmation.data()),
                                                       crypto::kLanKeyConfirmation.size()));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(lan_transport::write_frame(fd, *sealed, 8216, deadline));
  });
  ASSERT_TRUE(controller) << controller.error().code();
  EXPECT_EQ(controller->id, upper);  // as it went over the wire
}

TEST_F(PasswordLogin, LoginsOfAReplacedShareFail) {
  // The share restarted: a new id, a new password, a new record. The old password
  // does not open the new share.
  const auto replaced = share("Zt4wQ9nR", Uuid::random_v4().to_string());
  auto [host, controller] = run_both(replaced, kPassword);
  ASSERT_FALSE(controller);
  EXPECT_EQ(controller.error().code(), "lan_authentication_failed");
  ASSERT_FALSE(host);
}

TEST_F(PasswordLogin, MalformedOpaqueMessagesEndTheHostsJob) {
  struct Case {
    Bytes ke1;
    std::string_view code;
  } cases[] = {
      {Bytes(31, 1), "lan_message_invalid"},
      {Bytes(95, 1), "lan_message_invalid"},
      {Bytes(96, 0), "lan_message_invalid"},  // identity elements
      {Bytes(97, 1), "lan_message_invalid"},
      {Bytes(8193, 1), "lan_record_too_large"},
  };
  for (const auto& c : cases) {
    LanSocket listener = listen_host();
    LanResult<LanChannel> host = fail(LanTransportError::ConnectionFailed);
    std::thread host_side([&] {
      LanSocket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      host = authenticate_lan_peer(std::move(accepted), share(kPassword, kShareId));
    });
    LanSocket socket(velto::testing::connect_in(*ns_, Side::Controller, ns_->address(Side::Host), port_));
    ASSERT_TRUE(socket.valid());
    ASSERT_TRUE(lan_transport::read_frame(socket.get(), 8192, 1, lan_transport::after(5s)));
    (void)lan_transport::write_frame(socket.get(), c.ke1, 9000, lan_transport::after(5s));
    host_side.join();
    ASSERT_FALSE(host) << c.ke1.size();
    EXPECT_EQ(host.error().code(), c.code) << c.ke1.size();
    EXPECT_TRUE(sees_end_of_file(socket.get()));
  }
}

TEST_F(PasswordLogin, RequestModeRunsTheRequestSetUpOnItsPort) {
  LanSocket listener = listen_host(kLanRequestPort);
  ASSERT_TRUE(listener.valid());
  LanResult<LanChannel> host = fail(LanTransportError::ConnectionFailed);
  std::thread host_side([&] {
    LanSocket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    host = lan_transport::request_handshake(std::move(accepted), kShareId);
  });
  LanConnectRequest request = request_to_host("");
  request.request_mode = true;
  request.port = 1;  // ignored
  auto controller = connect(request);
  host_side.join();
  ASSERT_TRUE(host) << host.error().code();
  ASSERT_TRUE(controller) << controller.error().code();
  EXPECT_EQ(controller->id, kShareId);
  ASSERT_TRUE(controller->verification_code);
  EXPECT_EQ(controller->verification_code, host->verification_code);
}

TEST_F(PasswordLogin, TargetThatDropsSynsTimesOutWithTheSetUp) {
  // An unused address of the veth subnet whose neighbour entry points at a MAC no one
  // has: SYNs leave and nothing ever answers.
  std::string silent = ns_->address(Side::Host);
  silent = silent.substr(0, silent.rfind('.')) + ".3";
  ASSERT_EQ(ns_->run_program(Side::Controller, {"ip", "neigh", "replace", silent, "lladdr", "02:00:5e:10:00:99",
                                                 "dev", ns_->link(Side::Controller), "nud", "permanent"}),
            0);
  LanConnectRequest request;
  request.address = ipv4(silent);
  request.port = 43897;
  request.password = secret(kPassword);
  auto result = connect(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "lan_connection_timeout");
}

}  // namespace
}  // namespace velto::local_lan
