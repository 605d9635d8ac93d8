#pragma once
// The two blocking jobs that set up a LAN channel: the host's password login of one
// accepted connection, and the controller's connect (password login, or the request
// set-up on port 43898). Each runs on a blocking-pool thread, owns its socket and
// either hands out a complete channel or leaves nothing behind: on failure the
// connection is shut down and closed and only the code comes back.
//
// The controller's login stretches the password with Argon2id (about 75 ms, 19 MiB).

#include <array>
#include <cstdint>
#include <memory>

#include "velto/common/secret.h"
#include "velto/crypto/lan_password.h"
#include "velto/transport/lan_transport.h"

namespace velto::local_lan {

inline constexpr std::uint16_t kLanRequestPort = 43898;

struct LanConnectRequest {
  std::array<std::uint8_t, 4> address{};  // network order
  std::uint16_t port = 0;                 // ignored in request mode
  bool request_mode = false;
  SecretBytes password;  // ASCII; unused in request mode
};

// Host: the first frame, KE1, KE2, KE3 and the key confirmation at counter 1, all under
// one 10 s deadline. The reference to the record is released when the job ends.
transport::LanResult<transport::LanChannel> authenticate_lan_peer(
    transport::LanSocket socket, std::shared_ptr<const crypto::LanSharePassword> record);

// Controller. A target outside the private IPv4 ranges, or port 0 in password mode, is
// AddressInvalid before any connection is made. The connect itself is bounded by the
// set-up's 10 s deadline (a target that drops SYNs answers ConnectionTimeout).
transport::LanResult<transport::LanChannel> connect_lan_host(const LanConnectRequest& request);

}  // namespace velto::local_lan
