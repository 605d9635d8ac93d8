#pragma once
// The cryptographic half of a LAN request set-up: a Noise XX handshake with empty
// payloads bound to the request id, the four-symbol code both users compare, and the
// 32-byte session secret the host sends as the responder's first transport message
// (nonce 0). The socket half lives in the transport library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/result.h"
#include "velto/common/secret.h"
#include "velto/crypto/lan_records.h"
#include "velto/crypto/noise.h"

namespace velto::crypto {

inline constexpr std::string_view kLanRequestLabel = "velto-lan-request-v1";
inline constexpr std::size_t kLanIdLen = 36;
inline constexpr std::size_t kLanRequestPrologueLen = 57;  // label, NUL, lower-case id
inline constexpr std::size_t kLanRequestContextLen = 89;   // the prologue and the hash
inline constexpr std::size_t kLanRequestMessageMax = 256;
inline constexpr std::size_t kLanRequestSecretLen = 32;
inline constexpr std::size_t kLanSealedSecretLen = kLanRequestSecretLen + noise::kTagLen;

// A finished request handshake, ready for the secret message.
struct LanRequestTransport {
  std::string id;  // lower-case hyphenated
  noise::Hash handshake_hash{};
  noise::StatelessTransport transport;
  bool initiator = false;
};

// The secret message of the host and the material it stands for.
struct LanSealedSecret {
  std::vector<std::uint8_t> message;
  LanKeyMaterial material;
};

namespace lan_crypto {

// The id in its lower-case hyphenated form; MessageInvalid when it is not 36
// characters of a UUID (either case of hexadecimal digits).
LanCryptoResult<std::string> request_id_lower(std::string_view id);
// "velto-lan-request-v1" NUL lower-case id; the id must already be lower-case.
std::array<std::uint8_t, kLanRequestPrologueLen> request_prologue(std::string_view id_lower);

// The next handshake message with an empty payload; AuthenticationFailed when the
// Noise layer refuses.
LanCryptoResult<std::vector<std::uint8_t>> write_request_message(noise::HandshakeState& state);
// TooLarge over 256 bytes, AuthenticationFailed when the Noise layer refuses it,
// MessageInvalid when it carries a payload (the state then has taken it in, but the
// set-up ends anyway).
LanCryptoResult<void> read_request_message(noise::HandshakeState& state, std::span<const std::uint8_t> message);
// AuthenticationFailed for an incomplete handshake.
LanCryptoResult<LanRequestTransport> request_transport(const noise::HandshakeState& state,
                                                       std::string_view id_lower);

// Four symbols of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" from the first 20 bits of the hash.
std::string verification_code(std::span<const std::uint8_t, noise::kHashLen> handshake_hash);

// Host: a fresh secret from the operating system, sealed at nonce 0.
LanCryptoResult<LanSealedSecret> seal_request_secret(const LanRequestTransport& transport);
// The same with the secret given (the set-up's test seam and the benchmarks).
LanCryptoResult<LanSealedSecret> seal_request_secret(const LanRequestTransport& transport,
                                                     SecretBytes secret);
// Controller: MessageInvalid unless 48 bytes holding 32, AuthenticationFailed when it
// does not decrypt.
LanCryptoResult<LanKeyMaterial> open_request_secret(const LanRequestTransport& transport,
                                                    std::span<const std::uint8_t> message);

// Context = prologue || hash. BindingInvalid (secret wiped) unless the hash and the
// secret are 32 bytes each and the id is a UUID.
LanCryptoResult<LanKeyMaterial> request_key_material(std::string_view id, std::span<const std::uint8_t> handshake_hash,
                                                     SecretBytes secret);

}  // namespace lan_crypto
}  // namespace velto::crypto
