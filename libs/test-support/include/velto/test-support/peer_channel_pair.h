#pragma once
// Two peer channels of one session, both confirmed, for benchmarks and fuzz targets
// (the tests have their own steps with test failures). Header only: whoever includes
// it links velto::crypto. A failing step ends the process.

#include <cstdlib>
#include <optional>

#include "velto/crypto/noise.h"
#include "velto/crypto/peer_channel.h"

namespace velto::testing {

struct ReadyChannels {
  crypto::PeerChannel controller;
  crypto::PeerChannel host;
};

inline ReadyChannels ready_channels() {
  namespace peer_channel = crypto::peer_channel;
  crypto::PeerChannelContext context;
  context.session_id.fill(1);
  context.host_device_id.fill(2);
  context.controller_device_id.fill(3);
  const auto ck = crypto::noise::generate_keypair();
  const auto hk = crypto::noise::generate_keypair();
  auto c = peer_channel::start(context, ck.private_key.span(), true, std::nullopt);
  auto h = peer_channel::start(context, hk.private_key.span(), false, std::nullopt);
  if (!c || !h) std::abort();
  auto m1 = peer_channel::write_handshake(*c);
  if (!m1 || !peer_channel::read_handshake(*h, *m1)) std::abort();
  auto m2 = peer_channel::write_handshake(*h);
  if (!m2 || !peer_channel::read_handshake(*c, *m2)) std::abort();
  auto m3 = peer_channel::write_handshake(*c);
  if (!m3 || !peer_channel::read_handshake(*h, *m3)) std::abort();
  auto cc = peer_channel::finish(std::move(*c));
  auto hc = peer_channel::finish(std::move(*h));
  if (!cc || !hc) std::abort();
  ReadyChannels p{std::move(*cc), std::move(*hc)};
  auto a = peer_channel::send_confirmation(p.controller);
  auto b = peer_channel::send_confirmation(p.host);
  if (!a || !b || !peer_channel::open_record(p.host, crypto::PeerRecordKind::Relay, *a) ||
      !peer_channel::open_record(p.controller, crypto::PeerRecordKind::Relay, *b)) {
    std::abort();
  }
  return p;
}

}  // namespace velto::testing
