#pragma once
// OPAQUE-3DH with ristretto255 and SHA-512: the OPRF (base mode) that turns a password
// into a key only the server's OPRF key can give, the envelope that keeps the client's
// key pair recoverable from that key alone, and the three-message 3DH exchange.
//
// Every random input (blinds, nonces, keyshare seeds, envelope nonce) is a parameter
// here; the callers above draw them from the system (`random_*` below). The key
// stretching function and the context are the caller's as well. Every intermediate
// secret lives in a wiping type; MACs are compared in constant time. Nothing here
// blocks except the key stretching the caller hands in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "velto/common/result.h"
#include "velto/common/secret.h"

namespace velto::crypto::opaque {

inline constexpr std::size_t kNonceLen = 32;     // Nn
inline constexpr std::size_t kSeedLen = 32;      // Nseed
inline constexpr std::size_t kHashLen = 64;      // Nh, Nm, Nx
inline constexpr std::size_t kElementLen = 32;   // Noe, Npk
inline constexpr std::size_t kScalarLen = 32;    // Nok, Nsk
inline constexpr std::size_t kEnvelopeLen = kNonceLen + kHashLen;
inline constexpr std::size_t kRecordLen = kElementLen + kHashLen + kEnvelopeLen;     // 192
inline constexpr std::size_t kKe1Len = kElementLen + kNonceLen + kElementLen;         // 96
inline constexpr std::size_t kMaskedLen = kElementLen + kEnvelopeLen;                 // 128
inline constexpr std::size_t kCredentialResponseLen = kElementLen + kNonceLen + kMaskedLen;
inline constexpr std::size_t kKe2Len = kCredentialResponseLen + kNonceLen + kElementLen + kHashLen;  // 320
inline constexpr std::size_t kKe3Len = kHashLen;                                      // 64
inline constexpr std::size_t kSessionKeyLen = kHashLen;

enum class OpaqueError {
  MessageInvalid,        // a message of the wrong size or with an element that does not decode
  AuthenticationFailed,  // an envelope or MAC that does not verify
  Failed,                // a step that cannot run (derivation refused, stretching failed)
};

template <class T>
using OpaqueResult = Result<T, OpaqueError>;

using Bytes = std::span<const std::uint8_t>;
using Element = std::array<std::uint8_t, kElementLen>;
using Scalar = SecretArray<kScalarLen>;
using Hash = SecretArray<kHashLen>;

// The key stretching function: input (the OPRF output) to 64 bytes. False on failure.
using KeyStretch = std::function<bool(Bytes input, std::span<std::uint8_t, kHashLen> out)>;

struct Config {
  std::vector<std::uint8_t> context;
  KeyStretch stretch;  // empty: the identity function
};

// Empty identities stand for the default: the two public keys.
struct Identities {
  Bytes client;
  Bytes server;
};

struct KeyPair {
  Scalar private_key;
  Element public_key{};
};

struct ServerSetup {
  Hash oprf_seed;
  KeyPair server;
  KeyPair fake;  // answers for credentials the server does not hold
};

struct RegistrationRecord {
  Element client_public_key{};
  Hash masking_key;
  std::array<std::uint8_t, kEnvelopeLen> envelope{};

  std::array<std::uint8_t, kRecordLen> serialize() const;
  static OpaqueResult<RegistrationRecord> parse(Bytes bytes);
};

// What the vectors check besides the messages; filled only when asked for.
struct Trace {
  SecretBytes oprf_key, randomized_password, masking_key, auth_key, envelope, client_public_key;
  SecretBytes handshake_secret, server_mac_key, client_mac_key;
};

// The random inputs of each role.
struct ClientRandom {
  Scalar blind;
  std::array<std::uint8_t, kNonceLen> nonce{};         // client nonce or envelope nonce
  SecretArray<kSeedLen> keyshare_seed;
};
struct ServerRandom {
  std::array<std::uint8_t, kNonceLen> masking_nonce{};
  std::array<std::uint8_t, kNonceLen> nonce{};
  SecretArray<kSeedLen> keyshare_seed;
};

// A scalar from 64 random bytes reduced modulo the group order, drawn again while zero.
Scalar random_scalar();
KeyPair random_key_pair();
ClientRandom random_client();
ServerRandom random_server();
// A 64-byte OPRF seed and two random key pairs.
ServerSetup random_server_setup();

// Both keys derived as the vectors give them; false when the private key is not a
// canonical non-zero scalar.
bool key_pair_from_private(Bytes private_key, KeyPair& out);

// ---- registration ----

struct ClientRegistration {
  Scalar blind;
  Element request{};
};
OpaqueResult<ClientRegistration> registration_request(Bytes password, const Scalar& blind);

// evaluated element || server public key.
OpaqueResult<std::array<std::uint8_t, 2 * kElementLen>> registration_response(
    Bytes request, const ServerSetup& setup, Bytes credential_identifier, Trace* trace = nullptr);

struct Registered {
  RegistrationRecord record;
  Hash export_key;
};
OpaqueResult<Registered> finalize_registration(Bytes password, const Scalar& blind, Bytes response,
                                               const Identities& ids, const Config& config,
                                               std::span<const std::uint8_t, kNonceLen> envelope_nonce,
                                               Trace* trace = nullptr);

// ---- login ----

struct ClientLogin {
  std::array<std::uint8_t, kKe1Len> ke1{};
  Scalar blind;
  Scalar client_secret;  // the keyshare's private key
};
OpaqueResult<ClientLogin> client_login_start(Bytes password, const ClientRandom& random);

struct ServerLogin {
  std::array<std::uint8_t, kKe2Len> ke2{};
  Hash expected_client_mac;
  Hash session_key;
};
// `record` null: the fake answer, from the set-up's fake key pair and `fake_masking_key`.
OpaqueResult<ServerLogin> server_login_start(const ServerSetup& setup, const RegistrationRecord* record,
                                             Bytes credential_identifier, Bytes ke1, const Identities& ids,
                                             Bytes context, const ServerRandom& random,
                                             const Hash* fake_masking_key = nullptr, Trace* trace = nullptr);

struct ClientFinish {
  std::array<std::uint8_t, kKe3Len> ke3{};
  Hash session_key;
  Hash export_key;
};
OpaqueResult<ClientFinish> client_login_finish(const ClientLogin& state, Bytes password, Bytes ke2,
                                               const Identities& ids, const Config& config,
                                               Trace* trace = nullptr);

// Only the first 64 bytes of `ke3` are examined; fewer is MessageInvalid.
OpaqueResult<Hash> server_login_finish(const ServerLogin& state, Bytes ke3);

}  // namespace velto::crypto::opaque
