/*
 * Runs one LAN request over a Noise handshake. The request id is bound in through the prologue,
 * the handshake messages carry no payload, and a short code for comparison is cut from the
 * handshake hash. Once the handshake is complete, request_transport captures keys, hash, id and
 * role together. The responder then seals a random secret as transport message 0 and the initiator
 * opens it; both pass the same id, hash and secret to request_key_material, so they end with equal
 * material.
 */
#include "velto/crypto/lan_request.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "velto/common/uuid.h"

namespace velto::crypto::lan_crypto {
namespace {

// Exactly 32 symbols, so a 5-bit index always lands inside; I, O, 0 and 1 are absent.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

LanCryptoResult<std::string> request_id_lower(std::string_view id) {
  // The size test comes before the parser, so text of another length is refused whatever the
  // parser would accept. Parsing and printing again gives both peers one spelling to build the
  // prologue from.
  if (id.size() != kLanIdLen) return fail(LanCryptoError::MessageInvalid);
  auto parsed = Uuid::parse(id);
  if (!parsed) return fail(LanCryptoError::MessageInvalid);
  return parsed->to_string();
}

std::array<std::uint8_t, kLanRequestPrologueLen> request_prologue(std::string_view id_lower) {
  std::array<std::uint8_t, kLanRequestPrologueLen> prologue{};
  std::memcpy(prologue.data(), kLanRequestLabel.data(), kLanRequestLabel.size());
  // A zero byte separates label and id. The array starts zeroed, so an id shorter than kLanIdLen
  // leaves zeros at the end, and a longer one is cut.
  prologue[kLanRequestLabel.size()] = 0;
  std::memcpy(prologue.data() + kLanRequestLabel.size() + 1, id_lower.data(),
              std::min(id_lower.size(), kLanIdLen));
  return prologue;
}

LanCryptoResult<std::vector<std::uint8_t>> write_request_message(noise::HandshakeState& state) {
  auto written = state.write_message({});
  // The size is checked after write_message has advanced the state, so a refused message cannot be
  // produced again from the same state.
  if (!written || written->size() > kLanRequestMessageMax) return fail(LanCryptoError::AuthenticationFailed);
  return std::move(written).value();
}

LanCryptoResult<void> read_request_message(noise::HandshakeState& state, std::span<const std::uint8_t> message) {
  if (message.size() > kLanRequestMessageMax) return fail(LanCryptoError::TooLarge);
  auto payload = state.read_message(message);
  if (!payload) return fail(LanCryptoError::AuthenticationFailed);
  if (!payload->empty()) return fail(LanCryptoError::MessageInvalid);
  return {};
}

LanCryptoResult<LanRequestTransport> request_transport(const noise::HandshakeState& state,
                                                       std::string_view id_lower) {
  if (!state.is_complete()) return fail(LanCryptoError::AuthenticationFailed);
  auto transport = state.into_transport();
  if (!transport) return fail(LanCryptoError::AuthenticationFailed);
  return LanRequestTransport{std::string(id_lower), state.handshake_hash(), std::move(transport).value(),
                             state.is_initiator()};
}

std::string verification_code(std::span<const std::uint8_t, noise::kHashLen> h) {
  // Takes the first 20 bits of the hash as four 5-bit indexes. For h starting 0x12 0x34 0x56, v is
  // 0x12345, the indexes are 2, 8, 26 and 5, and the code is CJ4F.
  const std::uint32_t v = std::uint32_t{h[0]} << 12 | std::uint32_t{h[1]} << 4 | std::uint32_t{h[2]} >> 4;
  std::string code(4, ' ');
  code[0] = kAlphabet[(v >> 15) & 31];
  code[1] = kAlphabet[(v >> 10) & 31];
  code[2] = kAlphabet[(v >> 5) & 31];
  code[3] = kAlphabet[v & 31];
  return code;
}

LanCryptoResult<LanSealedSecret> seal_request_secret(const LanRequestTransport& transport) {
  if (sodium_init() < 0) std::abort();
  SecretBytes secret(kLanRequestSecretLen);
  randombytes_buf(secret.data(), secret.size());
  return seal_request_secret(transport, std::move(secret));
}

LanCryptoResult<LanSealedSecret> seal_request_secret(const LanRequestTransport& transport, SecretBytes secret) {
  // Only the responder sends the secret, as its first transport message.
  if (transport.initiator || secret.size() != kLanRequestSecretLen) return fail(LanCryptoError::BindingInvalid);
  // Nonce 0 is fixed here and in open_request_secret, so a transport must seal just one secret:
  // the cipher needs a new nonce for each message under one key.
  auto sealed = transport.transport.seal(0, {}, secret.span());
  if (!sealed || sealed->size() != kLanSealedSecretLen) return fail(LanCryptoError::AuthenticationFailed);
  VELTO_TRY_ASSIGN(auto material, request_key_material(transport.id, transport.handshake_hash, std::move(secret)));
  return LanSealedSecret{std::move(sealed).value(), std::move(material)};
}

LanCryptoResult<LanKeyMaterial> open_request_secret(const LanRequestTransport& transport,
                                                    std::span<const std::uint8_t> message) {
  if (message.size() != kLanSealedSecretLen) return fail(LanCryptoError::MessageInvalid);
  auto opened = transport.transport.open(0, {}, message);
  if (!opened) return fail(LanCryptoError::AuthenticationFailed);
  if (opened->size() != kLanRequestSecretLen) return fail(LanCryptoError::MessageInvalid);
  return request_key_material(transport.id, transport.handshake_hash, std::move(opened).value());
}

LanCryptoResult<LanKeyMaterial> request_key_material(std::string_view id, std::span<const std::uint8_t> handshake_hash,
                                                     SecretBytes secret) {
  auto lower = request_id_lower(id);
  if (!lower || handshake_hash.size() != noise::kHashLen || secret.size() != kLanRequestSecretLen) {
    // The secret was handed over by value, so a refused call clears it here instead of leaving
    // that to the caller.
    secret.clear();
    return fail(LanCryptoError::BindingInvalid);
  }
  const auto prologue = request_prologue(*lower);
  LanKeyMaterial material;
  material.context.reserve(kLanRequestContextLen);
  material.context.assign(prologue.begin(), prologue.end());
  // The context is the prologue followed by the handshake hash, so it differs for another request
  // id or another handshake.
  material.context.insert(material.context.end(), handshake_hash.begin(), handshake_hash.end());
  material.secret = std::move(secret);
  return material;
}

}  // namespace velto::crypto::lan_crypto
