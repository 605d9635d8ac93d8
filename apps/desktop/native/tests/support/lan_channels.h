#pragma once
// Secure channels for the LAN mode tests: both ends of one connection with keys from
// fixed material, over a local socket pair or over given sockets. Header only.

#include <sys/socket.h>

#include <string>
#include <utility>

#include "velto/crypto/lan_records.h"
#include "velto/transport/lan_transport.h"

namespace velto::local_lan::testing {

inline crypto::LanKeyMaterial fixed_lan_material() {
  crypto::LanKeyMaterial material;
  material.secret = SecretBytes(32);
  for (std::size_t i = 0; i < 32; ++i) material.secret[i] = static_cast<std::uint8_t>(0x21 + i);
  const std::string context = "fixed context of the LAN mode tests";
  material.context.assign(context.begin(), context.end());
  return material;
}

inline transport::LanChannel lan_channel_on(transport::LanSocket socket, bool controller) {
  transport::LanChannel channel;
  channel.keys = crypto::lan_crypto::derive_session_keys(fixed_lan_material(), controller);
  channel.id = "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";
  channel.socket = std::move(socket);
  return channel;
}

struct LanChannelPair {
  transport::LanChannel host;
  transport::LanChannel controller;
};

// Both ends over an AF_UNIX stream pair.
inline LanChannelPair local_channel_pair() {
  int fds[2] = {-1, -1};
  (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  return {lan_channel_on(transport::LanSocket(fds[0]), false), lan_channel_on(transport::LanSocket(fds[1]), true)};
}

}  // namespace velto::local_lan::testing
