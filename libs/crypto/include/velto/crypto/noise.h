#pragma once
// Noise_XX_25519_ChaChaPoly_BLAKE2s: the handshake state for pattern XX, the symmetric
// and cipher states under it, Split, the handshake hash and a stateless transport whose
// callers give every message's 64-bit nonce explicitly.
//
// Every state is a plain copyable value that wipes its key material when destroyed.
// A failed read_message or write_message leaves the handshake exactly as it was, so a
// caller may go on with the right message after a bad one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velto/common/result.h"
#include "velto/common/secret.h"

namespace velto::crypto::noise {

inline constexpr std::size_t kKeyLen = 32;    // DHLEN and the cipher key length
inline constexpr std::size_t kHashLen = 32;   // BLAKE2s-256
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxMessageLen = 65535;
// The largest nonce is reserved by the framework and never used for a message.
inline constexpr std::uint64_t kMaxNonce = UINT64_MAX;

inline constexpr const char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_BLAKE2s";

using PublicKey = std::array<std::uint8_t, kKeyLen>;
using Hash = std::array<std::uint8_t, kHashLen>;
using Key = SecretArray<kKeyLen>;

struct KeyPair {
  Key private_key;
  PublicKey public_key{};
};

// A fresh X25519 key pair from the operating system's random source.
KeyPair generate_keypair();
KeyPair keypair_from_private(std::span<const std::uint8_t, kKeyLen> private_key);

class CipherState {
 public:
  void initialize_key(const Key& key) noexcept;
  bool has_key() const noexcept { return has_key_; }
  std::uint64_t nonce() const noexcept { return n_; }

  // Without a key both return the input unchanged. A failed decrypt keeps the nonce.
  Result<std::vector<std::uint8_t>> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                    std::span<const std::uint8_t> plaintext);
  Result<SecretBytes> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> ciphertext);

 private:
  Key k_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  SymmetricState();  // InitializeSymmetric(kProtocolName)
  Status mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  Result<std::vector<std::uint8_t>> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  Result<SecretBytes> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  // The two transport keys: the initiator sends with the first.
  Status split(Key& first, Key& second) const;
  const Hash& handshake_hash() const noexcept { return h_; }
  bool has_key() const noexcept { return cipher_.has_key(); }

 private:
  Key ck_;
  Hash h_{};
  CipherState cipher_;
};

// Both directions' keys of a finished handshake, used with explicit nonces: messages
// may be lost or reordered, and the caller decides which nonces it accepts.
class StatelessTransport {
 public:
  StatelessTransport(const Key& send_key, const Key& receive_key) noexcept
      : send_(send_key), receive_(receive_key) {}

  // Seals the plaintext at the front of `buffer` in place; the last kTagLen bytes of
  // `buffer` receive the tag. Refuses the reserved nonce and messages over 65535 bytes.
  Status seal_in_place(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                       std::span<std::uint8_t> buffer) const;
  Result<std::vector<std::uint8_t>> seal(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                         std::span<const std::uint8_t> plaintext) const;
  // `plaintext` must hold ciphertext.size() - kTagLen bytes; it is wiped on failure.
  Status open_into(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                   std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> plaintext) const;
  Result<SecretBytes> open(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                           std::span<const std::uint8_t> ciphertext) const;

 private:
  Key send_;
  Key receive_;
};

struct NoiseTestSeam;  // defined only by the tests

class HandshakeState {
 public:
  static HandshakeState initiator(std::span<const std::uint8_t, kKeyLen> static_private,
                                  std::span<const std::uint8_t> prologue);
  static HandshakeState responder(std::span<const std::uint8_t, kKeyLen> static_private,
                                  std::span<const std::uint8_t> prologue);

  bool is_initiator() const noexcept { return initiator_; }
  // Whether it is this side's turn to write (false once complete).
  bool is_my_turn() const noexcept;
  bool is_complete() const noexcept { return message_index_ == 3; }
  int messages_done() const noexcept { return message_index_; }

  Result<std::vector<std::uint8_t>> write_message(std::span<const std::uint8_t> payload);
  // Returns the decrypted payload.
  Result<SecretBytes> read_message(std::span<const std::uint8_t> message);

  const Hash& handshake_hash() const noexcept { return symmetric_.handshake_hash(); }
  const std::optional<PublicKey>& remote_static() const noexcept { return rs_; }
  const PublicKey& local_static() const noexcept { return s_.public_key; }

  // Split of a complete handshake, oriented for this side.
  Result<StatelessTransport> into_transport() const;

 private:
  friend struct NoiseTestSeam;
  HandshakeState(bool initiator, std::span<const std::uint8_t, kKeyLen> static_private,
                 std::span<const std::uint8_t> prologue);

  Status write_e(std::vector<std::uint8_t>& out);
  Status read_e(std::span<const std::uint8_t>& in);
  Status write_s(std::vector<std::uint8_t>& out);
  Status read_s(std::span<const std::uint8_t>& in);
  Status mix_dh(const Key& local_private, const PublicKey& remote_public);

  SymmetricState symmetric_;
  KeyPair s_;
  KeyPair e_;
  std::optional<PublicKey> rs_;
  std::optional<PublicKey> re_;
  bool initiator_ = false;
  int message_index_ = 0;
  // Set only by the test seam: the ephemeral key that the next `e` token uses.
  std::optional<KeyPair> preset_ephemeral_;
};

}  // namespace velto::crypto::noise
