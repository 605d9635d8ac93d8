#pragma once
// The primitives under the Noise layer: BLAKE2s-256 (OpenSSL), HMAC and HKDF over it as
// the Noise framework defines them, X25519 and ChaCha20-Poly1305 IETF (libsodium).

#include <cstdint>
#include <initializer_list>
#include <span>

#include "velto/crypto/noise.h"

namespace velto::crypto::noise::detail {

using Bytes = std::span<const std::uint8_t>;

// HASH(parts[0] || parts[1] || ...). False only when OpenSSL cannot run the digest.
bool blake2s(std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashLen> out);
bool hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashLen> out);
// HKDF(chaining_key, input_key_material, 2).
bool hkdf2(const Key& chaining_key, Bytes input_key_material, Key& out1, Key& out2);

// False for a public key that gives the all-zero shared secret.
bool x25519(const Key& private_key, const PublicKey& public_key, Key& shared);

// The framework's ChaChaPoly nonce: 32 zero bits, then the counter little-endian.
void chachapoly_encrypt(const Key& key, std::uint64_t n, Bytes ad, std::span<std::uint8_t> buffer,
                        std::size_t plaintext_len);
bool chachapoly_decrypt(const Key& key, std::uint64_t n, Bytes ad, Bytes ciphertext,
                        std::span<std::uint8_t> plaintext);

}  // namespace velto::crypto::noise::detail
