/*
 * Turns a connected socket into an encrypted channel, in a role decided by the request id: the
 * side given one is the host, the other the controller. The host announces the id, three handshake
 * messages tied to it follow in turn, and the host then sends a sealed secret from which both
 * sides derive their session keys. The handshake hash yields the verification code that users
 * compare. One deadline covers every exchange, and a failure at any step shuts the connection
 * down.
 */
#include <cstring>

#include "velto/common/encoding.h"
#include "velto/crypto/lan_request.h"
#include "velto/transport/lan_transport.h"

namespace velto::transport {
namespace {

namespace lc = crypto::lan_crypto;
using crypto::noise::HandshakeState;

constexpr std::string_view kRequestMagic = "VLTORQ01";

LanTransportError mapped(crypto::LanCryptoError error) { return lan_transport::from_crypto(error); }

HandshakeState fresh_handshake(bool initiator, std::span<const std::uint8_t> prologue) {
  // Static keys live for this one connection; the users' code comparison is what
  // authenticates the peer.
  const auto statics = crypto::noise::generate_keypair();
  return initiator ? HandshakeState::initiator(statics.private_key.span(), prologue)
                   : HandshakeState::responder(statics.private_key.span(), prologue);
}

LanResult<void> send_message(int socket, HandshakeState& state, Deadline deadline) {
  auto message = lc::write_request_message(state);
  if (!message) return fail(mapped(message.error()));
  return lan_transport::write_frame(socket, *message, kLanHandshakeFrameMax, deadline);
}

// The minimum of 1 refuses an empty frame before it reaches the handshake state.
LanResult<void> take_message(int socket, HandshakeState& state, Deadline deadline) {
  VELTO_TRY_ASSIGN(auto message, lan_transport::read_frame(socket, kLanHandshakeFrameMax, 1, deadline));
  auto read = lc::read_request_message(state, message);
  if (!read) return fail(mapped(read.error()));
  return {};
}

// The request id this connection carries: given to the host, announced to the controller.
LanResult<std::string> exchange_id(int socket, std::optional<std::string_view> request_id, Deadline deadline) {
  if (request_id) {
    // size() counts bytes, not characters, so an id with multi-byte characters has fewer than
    // kLanIdLen of them.
    if (request_id->size() != crypto::kLanIdLen) return fail(LanTransportError::MessageInvalid);
    std::vector<std::uint8_t> frame(kRequestMagic.begin(), kRequestMagic.end());
    frame.insert(frame.end(), request_id->begin(), request_id->end());
    VELTO_TRY(lan_transport::write_frame(socket, frame, kLanFirstFrameLen, deadline));
    return std::string(*request_id);
  }
  // Minimum and maximum are equal, so a frame of any other length is refused from its header and
  // the fixed offsets below can be relied on.
  VELTO_TRY_ASSIGN(auto frame, lan_transport::read_frame(socket, kLanFirstFrameLen, kLanFirstFrameLen, deadline));
  if (std::memcmp(frame.data(), kRequestMagic.data(), kRequestMagic.size()) != 0) {
    return fail(LanTransportError::MessageInvalid);
  }
  std::string id(frame.begin() + kRequestMagic.size(), frame.end());
  if (!is_valid_utf8(id)) return fail(LanTransportError::MessageInvalid);
  return id;
}

// Only borrows the socket: the returned channel has none until run() moves it in.
LanResult<LanChannel> set_up(int socket, std::optional<std::string_view> request_id,
                             const std::function<HandshakeState(bool, std::span<const std::uint8_t>)>& handshake,
                             const std::function<SecretBytes()>& secret_source) {
  VELTO_TRY_ASSIGN(auto peer, lan_transport::prepare_socket(socket));
  // Set once and passed to every step, so a slow step leaves less time for the later ones.
  const Deadline deadline = lan_transport::after(kLanSetupTime);
  const bool host = request_id.has_value();

  VELTO_TRY_ASSIGN(std::string id, exchange_id(socket, request_id, deadline));
  // The lowered form feeds the prologue and the transport, while the channel keeps the id as it
  // was exchanged.
  auto lower = lc::request_id_lower(id);
  if (!lower) return fail(LanTransportError::MessageInvalid);
  const auto prologue = lc::request_prologue(*lower);

  // The controller is the initiator, although the host sent the first frame. Both sides mix in the
  // prologue, so a differing id makes the handshake fail.
  HandshakeState state = handshake(!host, prologue);
  // The two branches mirror each other. If both sides read first, each would wait until the
  // deadline.
  if (host) {
    VELTO_TRY(take_message(socket, state, deadline));
    VELTO_TRY(send_message(socket, state, deadline));
    VELTO_TRY(take_message(socket, state, deadline));
  } else {
    VELTO_TRY(send_message(socket, state, deadline));
    VELTO_TRY(take_message(socket, state, deadline));
    VELTO_TRY(send_message(socket, state, deadline));
  }
  auto transport = lc::request_transport(state, *lower);
  if (!transport) return fail(mapped(transport.error()));
  std::string code = lc::verification_code(transport->handshake_hash);

  crypto::LanKeyMaterial material;
  // Only the host supplies the secret, from secret_source when one is set. The controller accepts
  // a frame of exactly the sealed length.
  if (host) {
    auto sealed = secret_source ? lc::seal_request_secret(*transport, secret_source())
                                : lc::seal_request_secret(*transport);
    if (!sealed) return fail(mapped(sealed.error()));
    VELTO_TRY(lan_transport::write_frame(socket, sealed->message, kLanSealedSecretFrameLen, deadline));
    material = std::move(sealed->material);
  } else {
    VELTO_TRY_ASSIGN(auto message, lan_transport::read_frame(socket, kLanSealedSecretFrameLen,
                                                             kLanSealedSecretFrameLen, deadline));
    auto opened = lc::open_request_secret(*transport, message);
    if (!opened) return fail(mapped(opened.error()));
    material = std::move(opened).value();
  }

  LanChannel channel;
  // The flag is true for the controller, as in the handshake. The two sides must pass opposite
  // values so that one side's sending keys are the other's receiving keys.
  channel.keys = lc::derive_session_keys(std::move(material), !host);
  channel.id = std::move(id);
  channel.verification_code = std::move(code);
  channel.peer = peer;
  return channel;
}

}  // namespace

LanResult<LanChannel> LanRequestSetup::run(LanSocket socket, std::optional<std::string_view> request_id,
                                           const Sources& sources) {
  // An empty handshake source is replaced here, whereas an empty secret source is passed on and
  // handled in set_up.
  auto channel = set_up(socket.get(), request_id, sources.handshake ? sources.handshake : fresh_handshake,
                        sources.secret);
  if (!channel) {
    // Closing alone would leave the connection up if another descriptor still referred to it.
    lan_transport::shutdown(socket.get());
    return channel;  // `socket` closes here
  }
  channel->socket = std::move(socket);
  return channel;
}

namespace lan_transport {

// The empty Sources selects the fresh key pair and the default secret.
LanResult<LanChannel> request_handshake(LanSocket socket, std::optional<std::string_view> request_id) {
  return LanRequestSetup::run(std::move(socket), request_id, {});
}

}  // namespace lan_transport
}  // namespace velto::transport
