#pragma once
// What the transport tests share: a namespace pair per test, TCP connections over its
// veth pair, and channels with keys from fixed material.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "velto/crypto/lan_records.h"
#include "velto/test-support/lan_netns.h"
#include "velto/transport/lan_transport.h"

namespace velto::transport::test {

using Side = velto::testing::LanNetns::Side;

// The two ends of one TCP connection over the veth pair: `host` accepted on the host
// side (its peer is the controller's veth address), `controller` connected from the
// controller side.
struct Connection {
  LanSocket host;
  LanSocket controller;
};

class LanPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = velto::testing::LanNetns::create();
    ASSERT_TRUE(ns) << ns.error();
    ns_ = std::move(*ns);
  }

  // A listener on the host's veth address; port_ holds its port.
  LanSocket listen_host() {
    port_ = 0;
    LanSocket listener(velto::testing::listen_in(*ns_, Side::Host, ns_->address(Side::Host), port_));
    EXPECT_TRUE(listener.valid()) << "listen: " << errno;
    return listener;
  }

  LanSocket connect_controller() {
    LanSocket s(velto::testing::connect_in(*ns_, Side::Controller, ns_->address(Side::Host), port_));
    EXPECT_TRUE(s.valid()) << "connect: " << errno;
    return s;
  }

  Connection connect_pair() {
    LanSocket listener = listen_host();
    Connection c;
    c.controller = connect_controller();
    c.host = LanSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(c.host.valid());
    return c;
  }

  std::unique_ptr<velto::testing::LanNetns> ns_;
  unsigned short port_ = 0;
};

inline crypto::LanKeyMaterial fixed_material() {
  crypto::LanKeyMaterial material;
  material.secret = SecretBytes(32);
  for (std::size_t i = 0; i < 32; ++i) material.secret[i] = static_cast<std::uint8_t>(0x40 + i);
  const std::string context = "a fixed context of the transport tests";
  material.context.assign(context.begin(), context.end());
  return material;
}

inline LanChannel channel_on(LanSocket socket, bool controller) {
  LanChannel channel;
  channel.keys = crypto::lan_crypto::derive_session_keys(fixed_material(), controller);
  channel.id = "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";
  channel.socket = std::move(socket);
  return channel;
}

inline std::pair<LanSendHalf, LanReceiveHalf> halves_on(LanSocket socket, bool controller) {
  auto halves = channel_on(std::move(socket), controller).split();
  EXPECT_TRUE(halves) << (halves ? "" : halves.error().code());
  return std::move(halves).value();
}

// Whether the peer has shut the connection down: a read sees end of file at once.
inline bool sees_end_of_file(int fd) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char byte = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

inline bool nothing_waiting(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace velto::transport::test
