#pragma once
// Two peer channels of one session, driven through the whole handshake.

#include <gtest/gtest.h>

#include "velto/crypto/noise.h"
#include "velto/crypto/peer_channel.h"

namespace velto::crypto::testing {

inline PeerChannelContext sample_context(PeerMode mode = PeerMode::Online) {
  PeerChannelContext c;
  c.mode = mode;
  for (int i = 0; i < 16; ++i) {
    c.session_id[i] = static_cast<std::uint8_t>(0x10 + i);
    c.host_device_id[i] = static_cast<std::uint8_t>(0x40 + i);
    c.controller_device_id[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return c;
}

struct Devices {
  noise::KeyPair controller = noise::generate_keypair();
  noise::KeyPair host = noise::generate_keypair();
};

struct Handshakes {
  PeerHandshake controller;
  PeerHandshake host;
};

inline Handshakes start_both(const Devices& d, std::optional<noise::PublicKey> controller_expects = std::nullopt,
                             std::optional<noise::PublicKey> host_expects = std::nullopt,
                             PeerChannelContext context = sample_context()) {
  auto c = peer_channel::start(context, d.controller.private_key.span(), true, controller_expects);
  auto h = peer_channel::start(context, d.host.private_key.span(), false, host_expects);
  EXPECT_TRUE(c && h);
  return Handshakes{std::move(*c), std::move(*h)};
}

// Runs the three messages; returns false (with a test failure) if any step fails.
inline bool run_messages(Handshakes& hs) {
  auto m1 = peer_channel::write_handshake(hs.controller);
  if (!m1 || !peer_channel::read_handshake(hs.host, *m1)) {
    ADD_FAILURE() << "message 1";
    return false;
  }
  auto m2 = peer_channel::write_handshake(hs.host);
  if (!m2 || !peer_channel::read_handshake(hs.controller, *m2)) {
    ADD_FAILURE() << "message 2";
    return false;
  }
  auto m3 = peer_channel::write_handshake(hs.controller);
  if (!m3 || !peer_channel::read_handshake(hs.host, *m3)) {
    ADD_FAILURE() << "message 3";
    return false;
  }
  return true;
}

struct Channels {
  PeerChannel controller;
  PeerChannel host;
};

// Finished, and with both confirmations exchanged unless `confirm` is false.
inline Channels ready_channels(const Devices& d, bool confirm = true) {
  auto hs = start_both(d);
  EXPECT_TRUE(run_messages(hs));
  auto c = peer_channel::finish(std::move(hs.controller));
  auto h = peer_channel::finish(std::move(hs.host));
  EXPECT_TRUE(c && h);
  Channels ch{std::move(*c), std::move(*h)};
  if (confirm) {
    auto cc = peer_channel::send_confirmation(ch.controller);
    auto hc = peer_channel::send_confirmation(ch.host);
    EXPECT_TRUE(cc && hc);
    EXPECT_TRUE(peer_channel::open_record(ch.host, PeerRecordKind::Relay, *cc));
    EXPECT_TRUE(peer_channel::open_record(ch.controller, PeerRecordKind::Relay, *hc));
    EXPECT_TRUE(ch.controller.ready() && ch.host.ready());
  }
  return ch;
}

}  // namespace velto::crypto::testing
