/*
 * Implements the Noise XX handshake and the transport keys that come out of it. HandshakeState
 * walks the message tokens and feeds public keys, ciphertexts and DH results into SymmetricState,
 * which keeps the chaining key and running hash and drives a CipherState for encryption. Peers
 * call write_message and read_message in alternation, three messages in total, and then
 * into_transport. The resulting StatelessTransport holds one key for each direction and leaves the
 * choice of nonces to its caller.
 */
#include "velto/crypto/noise.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

#include "primitives.h"

namespace velto::crypto::noise {
namespace {

using detail::Bytes;

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Draws a random secret and lets keypair_from_private compute the public half. The process aborts
// if libsodium can't start, since no usable randomness could be promised.
KeyPair generate_keypair() {
  if (sodium_init() < 0) std::abort();
  Key secret;
  randombytes_buf(secret.data(), secret.size());
  return keypair_from_private(secret.span());
}

KeyPair keypair_from_private(std::span<const std::uint8_t, kKeyLen> private_key) {
  if (sodium_init() < 0) std::abort();
  KeyPair pair;
  std::memcpy(pair.private_key.data(), private_key.data(), kKeyLen);
  crypto_scalarmult_base(pair.public_key.data(), pair.private_key.data());
  return pair;
}

// ---- CipherState ----

void CipherState::initialize_key(const Key& key) noexcept {
  // A new key restarts the nonce at 0. That is sound because mix_key derives a different key each
  // time, so a key and nonce pair does not repeat.
  k_ = key;
  has_key_ = true;
  n_ = 0;
}

Result<std::vector<std::uint8_t>> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                               std::span<const std::uint8_t> plaintext) {
  // Before the first mix_key there is no key, and data passes through in the clear without a tag.
  // In this pattern that applies to the payload of message 0.
  if (!has_key_) return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
  // kMaxNonce itself is never used for encryption, so the counter stops here and can't wrap round
  // to nonces already spent.
  if (n_ == kMaxNonce) return fail("noise_nonce_exhausted");
  std::vector<std::uint8_t> out(plaintext.size() + kTagLen, 0);
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  detail::chachapoly_encrypt(k_, n_, ad, out, plaintext.size());
  ++n_;
  return out;
}

Result<SecretBytes> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext) {
  if (!has_key_) return SecretBytes(ciphertext);
  if (n_ == kMaxNonce) return fail("noise_nonce_exhausted");
  // Must precede the subtraction below: sizes are unsigned, so a 5-byte input would otherwise ask
  // for an enormous buffer.
  if (ciphertext.size() < kTagLen) return fail("noise_message_short");
  SecretBytes plaintext(ciphertext.size() - kTagLen);
  if (!detail::chachapoly_decrypt(k_, n_, ad, ciphertext, plaintext.span())) {
    return fail("noise_decrypt_failed");
  }
  // The counter moves only after the tag was accepted, so a forged or damaged ciphertext does not
  // put the two sides out of step.
  ++n_;
  return plaintext;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState() {
  // The protocol name is longer than HASHLEN, so h starts as its hash.
  constexpr std::string_view name(kProtocolName);
  static_assert(name.size() > kHashLen);
  const bool hashed = detail::blake2s(
      {Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())}, h_);
  if (!hashed) std::abort();  // no BLAKE2s in this OpenSSL: nothing here can work
  // The chaining key and the hash start out equal and diverge from here: mix_key changes ck_,
  // mix_hash changes h_.
  std::memcpy(ck_.data(), h_.data(), kHashLen);
}

Status SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  Key temp_k;
  // HKDF yields two outputs: the next chaining key, written back over ck_, and a cipher key. Each
  // DH result therefore builds on all the earlier ones.
  if (!detail::hkdf2(ck_, input_key_material, ck_, temp_k)) return fail("noise_hash_failed");
  cipher_.initialize_key(temp_k);
  return {};
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
  // h becomes the hash of the old h followed by data, so it depends on every piece mixed in so far
  // and on their order.
  if (!detail::blake2s({Bytes(h_.data(), h_.size()), data}, h_)) std::abort();
}

Result<std::vector<std::uint8_t>> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext) {
  // The current h_ is the associated data, so the ciphertext opens only for a peer with the same
  // transcript. The ciphertext is mixed in afterwards, because the reader must check its tag
  // against the earlier hash.
  auto ciphertext = cipher_.encrypt_with_ad(h_, plaintext);
  if (!ciphertext) return ciphertext;
  mix_hash(*ciphertext);
  return ciphertext;
}

Result<SecretBytes> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
  auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
  if (!plaintext) return plaintext;
  // Hashes the ciphertext and not the plaintext, matching encrypt_and_hash. On failure the
  // function has already returned and h_ is unchanged.
  mix_hash(ciphertext);
  return plaintext;
}

Status SymmetricState::split(Key& first, Key& second) const {
  // Empty key material turns the final chaining key into two independent keys. Nothing is
  // modified, so calling it again gives the same pair.
  if (!detail::hkdf2(ck_, {}, first, second)) return fail("noise_hash_failed");
  return {};
}

// ---- StatelessTransport ----

Status StatelessTransport::seal_in_place(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                         std::span<std::uint8_t> buffer) const {
  if (nonce == kMaxNonce) return fail("noise_nonce_exhausted");
  if (buffer.size() < kTagLen || buffer.size() > kMaxMessageLen) return fail("noise_message_too_long");
  detail::chachapoly_encrypt(send_, nonce, ad, buffer, buffer.size() - kTagLen);
  return {};
}

Result<std::vector<std::uint8_t>> StatelessTransport::seal(std::uint64_t nonce,
                                                           std::span<const std::uint8_t> ad,
                                                           std::span<const std::uint8_t> plaintext) const {
  // Written as a subtraction on the constant, so a huge plaintext size can't overflow an addition,
  // and checked before anything is allocated.
  if (plaintext.size() > kMaxMessageLen - kTagLen) return fail("noise_message_too_long");
  std::vector<std::uint8_t> out(plaintext.size() + kTagLen, 0);
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  auto sealed = seal_in_place(nonce, ad, out);
  if (!sealed) {
    // The buffer may still hold the copied plaintext when sealing is refused, so it is wiped
    // before release.
    sodium_memzero(out.data(), out.size());
    return sealed.failure();
  }
  return out;
}

Status StatelessTransport::open_into(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                     std::span<const std::uint8_t> ciphertext,
                                     std::span<std::uint8_t> plaintext) const {
  if (nonce == kMaxNonce) return fail("noise_nonce_exhausted");
  if (ciphertext.size() < kTagLen) return fail("noise_message_short");
  if (ciphertext.size() > kMaxMessageLen) return fail("noise_message_too_long");
  if (!detail::chachapoly_decrypt(receive_, nonce, ad, ciphertext, plaintext)) {
    // Clears the whole output span, so a caller who overlooks the error finds zeros and not
    // unauthenticated bytes.
    if (!plaintext.empty()) sodium_memzero(plaintext.data(), plaintext.size());
    return fail("noise_decrypt_failed");
  }
  return {};
}

Result<SecretBytes> StatelessTransport::open(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                             std::span<const std::uint8_t> ciphertext) const {
  // open_into makes this test too, but the buffer size is computed first and would wrap below
  // zero.
  if (ciphertext.size() < kTagLen) return fail("noise_message_short");
  SecretBytes plaintext(ciphertext.size() - kTagLen);
  auto opened = open_into(nonce, ad, ciphertext, plaintext.span());
  if (!opened) return opened.failure();
  return plaintext;
}

// ---- HandshakeState ----
//
// Pattern XX:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// Each message is processed on a copy of the whole state; the copy replaces the state
// only when every token and the payload went through, and the losing copy wipes its
// keys as it goes out of scope.

HandshakeState::HandshakeState(bool initiator, std::span<const std::uint8_t, kKeyLen> static_private,
                               std::span<const std::uint8_t> prologue)
    : s_(keypair_from_private(static_private)), initiator_(initiator) {
  // Both peers must supply identical prologues. A mismatch goes unnoticed in message 0, which has
  // no tag, and surfaces when the initiator tries to decrypt the responder's static key in message
  // 1.
  symmetric_.mix_hash(prologue);
}

HandshakeState HandshakeState::initiator(std::span<const std::uint8_t, kKeyLen> static_private,
                                         std::span<const std::uint8_t> prologue) {
  return HandshakeState(true, static_private, prologue);
}

HandshakeState HandshakeState::responder(std::span<const std::uint8_t, kKeyLen> static_private,
                                         std::span<const std::uint8_t> prologue) {
  return HandshakeState(false, static_private, prologue);
}

bool HandshakeState::is_my_turn() const noexcept {
  // A finished handshake is nobody's turn, so write_message needs no completion test of its own,
  // while read_message does.
  if (is_complete()) return false;
  // The initiator writes messages 0 and 2, the responder message 1.
  return (message_index_ % 2 == 0) == initiator_;
}

Status HandshakeState::write_e(std::vector<std::uint8_t>& out) {
  // A preset ephemeral is used once and then dropped. This runs on the copy made by write_message,
  // so if that message fails the original state still has the preset.
  if (preset_ephemeral_) {
    e_ = *preset_ephemeral_;
    preset_ephemeral_.reset();
  } else {
    e_ = generate_keypair();
  }
  append(out, e_.public_key);
  symmetric_.mix_hash(e_.public_key);
  return {};
}

// Takes the key off the front of the input and shortens the caller's span, so the next token
// starts where this one ended.
Status HandshakeState::read_e(std::span<const std::uint8_t>& in) {
  if (in.size() < kKeyLen) return fail("noise_message_short");
  PublicKey re{};
  std::memcpy(re.data(), in.data(), kKeyLen);
  in = in.subspan(kKeyLen);
  re_ = re;
  symmetric_.mix_hash(re);
  return {};
}

Status HandshakeState::write_s(std::vector<std::uint8_t>& out) {
  auto sealed = symmetric_.encrypt_and_hash(s_.public_key);
  if (!sealed) return sealed.failure();
  append(out, *sealed);
  return {};
}

Status HandshakeState::read_s(std::span<const std::uint8_t>& in) {
  // Once a key is set the static key travels with a tag: 32 + 16 = 48 bytes. In this pattern an
  // earlier DH has set a key before either side sends its static key.
  const std::size_t len = kKeyLen + (symmetric_.has_key() ? kTagLen : 0);
  if (in.size() < len) return fail("noise_message_short");
  auto opened = symmetric_.decrypt_and_hash(in.first(len));
  if (!opened) return opened.failure();
  in = in.subspan(len);
  PublicKey rs{};
  std::memcpy(rs.data(), opened->data(), kKeyLen);
  rs_ = rs;
  return {};
}

Status HandshakeState::mix_dh(const Key& local_private, const PublicKey& remote_public) {
  // The raw DH result goes straight into the chaining key and lives no longer than this call.
  Key shared;
  if (!detail::x25519(local_private, remote_public, shared)) return fail("noise_dh_failed");
  return symmetric_.mix_key(shared.span());
}

Result<std::vector<std::uint8_t>> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
  if (!is_my_turn()) return fail("noise_out_of_turn");
  HandshakeState next = *this;
  std::vector<std::uint8_t> out;
  // Covers the longest handshake message, number 1: 32 for e, 48 for the sealed s, then the
  // payload and its 16-byte tag.
  out.reserve(96 + payload.size() + kTagLen);
  switch (message_index_) {
    case 0:
      /* e */ VELTO_TRY(next.write_e(out));
      break;
    case 1:
      /* e */ VELTO_TRY(next.write_e(out));
      /* ee */ VELTO_TRY(next.mix_dh(next.e_.private_key, *next.re_));
      /* s */ VELTO_TRY(next.write_s(out));
      /* es */ VELTO_TRY(next.mix_dh(next.s_.private_key, *next.re_));
      break;
    case 2:
      /* s */ VELTO_TRY(next.write_s(out));
      /* se */ VELTO_TRY(next.mix_dh(next.s_.private_key, *next.re_));
      break;
  }
  // The payload is handled even when empty. In messages 1 and 2 it still yields a tag, which
  // proves that the writer computed the last DH.
  auto sealed = next.symmetric_.encrypt_and_hash(payload);
  if (!sealed) return sealed.failure();
  append(out, *sealed);
  // Checked before the copy is committed, so an over-long message leaves the handshake where it
  // was.
  if (out.size() > kMaxMessageLen) return fail("noise_message_too_long");
  ++next.message_index_;
  *this = std::move(next);
  return out;
}

Result<SecretBytes> HandshakeState::read_message(std::span<const std::uint8_t> message) {
  if (is_complete() || is_my_turn()) return fail("noise_out_of_turn");
  if (message.size() > kMaxMessageLen) return fail("noise_message_too_long");
  HandshakeState next = *this;
  std::span<const std::uint8_t> in = message;
  switch (message_index_) {
    case 0:
      /* e */ VELTO_TRY(next.read_e(in));
      break;
    case 1:
      /* e */ VELTO_TRY(next.read_e(in));
      /* ee */ VELTO_TRY(next.mix_dh(next.e_.private_key, *next.re_));
      /* s */ VELTO_TRY(next.read_s(in));
      /* es */ VELTO_TRY(next.mix_dh(next.e_.private_key, *next.rs_));
      break;
    case 2:
      /* s */ VELTO_TRY(next.read_s(in));
      /* se */ VELTO_TRY(next.mix_dh(next.e_.private_key, *next.rs_));
      break;
  }
  // Whatever the tokens left over is the payload; no length is sent. A 40-byte message 0 has 32
  // bytes of key and so an 8-byte payload.
  auto payload = next.symmetric_.decrypt_and_hash(in);
  if (!payload) return payload.failure();
  // Success: every check passed, so the copy becomes the state.
  ++next.message_index_;
  *this = std::move(next);
  return payload;
}

Result<StatelessTransport> HandshakeState::into_transport() const {
  if (!is_complete()) return fail("noise_handshake_incomplete");
  Key first;
  Key second;
  VELTO_TRY(symmetric_.split(first, second));
  // The two keys go in opposite orders for the two roles, so that what one side sends with is what
  // the other receives with.
  if (initiator_) return StatelessTransport(first, second);
  return StatelessTransport(second, first);
}

}  // namespace velto::crypto::noise
