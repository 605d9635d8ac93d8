/*
 * Gives the library's source files one place to construct channels and handshakes and to change
 * their state, through references to the live members and not copies.
 */
#pragma once
// The library's own access to the private parts of the peer channel types.

#include "velto/crypto/peer_channel.h"

namespace velto::crypto {

struct PeerChannelOps {
  static PeerHandshake make_handshake(noise::HandshakeState state, std::optional<noise::PublicKey> expected) {
    return PeerHandshake(std::move(state), expected);
  }
  // Returns the owning pointer itself, so finish can move the state out and leave null behind,
  // which the read and write steps check for.
  static std::unique_ptr<noise::HandshakeState>& noise(PeerHandshake& h) { return h.noise_; }
  static PeerChannel make_channel(noise::StatelessTransport transport, std::string code,
                                  noise::PublicKey remote, bool pinned) {
    return PeerChannel(std::move(transport), std::move(code), remote, pinned);
  }
  static const noise::StatelessTransport& transport(const PeerChannel& c) { return c.transport_; }
  static bool& local_confirmed(PeerChannel& c) { return c.local_confirmed_; }
  static bool& remote_confirmed(PeerChannel& c) { return c.remote_confirmed_; }
  static PeerRecordState& records(PeerChannel& c) { return c.records_; }
  // Filled by give_back_confirmation and emptied by the next confirm.
  static std::optional<WireRecord>& unsent_confirmation(PeerChannel& c) { return c.unsent_confirmation_; }
};

}  // namespace velto::crypto
