/*
 * Implements OPAQUE password registration and login over ristretto255 with SHA-512, so that the
 * server evaluates a blinded point and never receives the password. Registration runs
 * registration_request, registration_response and finalize_registration, which produces the record
 * the server stores. Login runs client_login_start, server_login_start, client_login_finish and
 * server_login_finish, passing ke1, ke2 and ke3 between the sides. Both sides build the same
 * preamble and three DH values, derive session keys from them and prove it with MACs. Randomness
 * comes in as arguments to the protocol steps, and an optional Trace receives copies of
 * intermediate values.
 */
#include "velto/crypto/opaque.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace velto::crypto::opaque {
namespace {

using Buffer = std::vector<std::uint8_t>;

// "OPRFV1-" || mode 0 || "-" || suite identifier (RFC 9497).
constexpr std::uint8_t kOprfContext[] = {'O', 'P', 'R', 'F', 'V', '1', '-', 0x00, '-', 'r', 'i', 's', 't', 'r', 'e',
                                         't', 't', 'o', '2', '5', '5', '-', 'S', 'H', 'A', '5', '1', '2'};

// Returns a view and not a copy, so the characters must outlive the result; the literals passed in
// this code do.
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A growing byte string that wipes what it held, for inputs that mix secrets in.
class Concat {
 public:
  Concat& add(Bytes b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Concat& add(std::string_view s) { return add(text(s)); }
  Concat& byte(std::uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  // Big-endian: 300 becomes 0x01 0x2C. Just the low 16 bits are written, so a length must stay
  // below 65536 to be encoded faithfully.
  Concat& u16(std::size_t n) { return byte(static_cast<std::uint8_t>(n >> 8)).byte(static_cast<std::uint8_t>(n)); }
  // I2OSP(len, 2) || bytes
  Concat& with_len(Bytes b) { return u16(b.size()).add(b); }
  // The view points into the vector and is no longer valid once something more is added or the
  // object is gone.
  Bytes span() const { return bytes_; }
  ~Concat() { sodium_memzero(bytes_.data(), bytes_.size()); }

 private:
  Buffer bytes_;
};

// ---- hash, HMAC, HKDF ----

void sha512(Bytes in, std::span<std::uint8_t, kHashLen> out) { crypto_hash_sha512(out.data(), in.data(), in.size()); }

struct MacFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Initialization of the static is thread-safe and runs once. A null result is kept as well, and
// hmac then reports failure on each call.
EVP_MAC* hmac_method() {
  // Fetched once; OpenSSL keeps the method for the life of the process.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_KDF* hkdf_method() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

bool hmac(Bytes key, Bytes data, std::span<std::uint8_t, kHashLen> out) {
  EVP_MAC* mac = hmac_method();
  if (mac == nullptr) return false;
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return false;
  // OpenSSL's parameter constructor wants a mutable char pointer, hence the local array; it must
  // live until EVP_MAC_init has read it.
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const std::uint8_t kEmpty = 0;
  std::size_t len = 0;
  // OpenSSL takes a null key to mean that the earlier key is kept, so an empty key is passed as a
  // valid pointer with length 0.
  return EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) == 1 &&
         EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == kHashLen;
}

// RFC 5869 Extract with an empty salt (HashLen zero bytes, which HMAC treats alike).
bool extract(Bytes ikm, std::span<std::uint8_t, kHashLen> prk) {
  const std::array<std::uint8_t, kHashLen> zero_salt{};
  return hmac(zero_salt, ikm, prk);
}

// HKDF can give at most 255 hash blocks, 16320 bytes with SHA-512; a longer request makes the
// derive call fail. On failure the output is wiped, so no partial key is left behind.
bool expand(Bytes prk, Bytes info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_method();
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return false;
  char digest[] = "SHA512";
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(prk.data()), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    sodium_memzero(out.data(), out.size());
    return false;
  }
  return true;
}

bool expand(Bytes prk, const Concat& info, std::span<std::uint8_t> out) { return expand(prk, info.span(), out); }

// Expand-Label(secret, label, context, Nx) of the 3DH key schedule.
bool derive_secret(Bytes secret, std::string_view label, Bytes context, std::span<std::uint8_t, kHashLen> out) {
  Concat info;
  // For SessionKey with a 64-byte context this gives 0x00 0x40, then 0x11 for 7 + 10 characters,
  // the text OPAQUE-SessionKey, 0x40 and the context: 85 bytes. Label and context lengths take one
  // byte each, so neither may exceed 255.
  info.u16(kHashLen).byte(static_cast<std::uint8_t>(7 + label.size())).add("OPAQUE-").add(label);
  info.byte(static_cast<std::uint8_t>(context.size())).add(context);
  return expand(secret, info, out);
}

// ---- group ----

// RFC 9380 expand_message_xmd with SHA-512, for 64 bytes (one block).
void expand_xmd_64(Bytes msg, Bytes dst, std::span<std::uint8_t, 64> out) {
  // One full SHA-512 input block of zeros goes in ahead of the message, as the expansion method
  // prescribes.
  const std::array<std::uint8_t, 128> z_pad{};
  const std::uint8_t tail[] = {0, 64, 0};  // I2OSP(64, 2) || I2OSP(0, 1)
  // The tag's length is written in one byte, so dst must be at most 255 bytes; the tags built here
  // are far shorter.
  const std::uint8_t dst_len = static_cast<std::uint8_t>(dst.size());
  std::array<std::uint8_t, kHashLen> b0{};
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, z_pad.data(), z_pad.size());
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_update(&st, tail, sizeof tail);
  crypto_hash_sha512_update(&st, dst.data(), dst.size());
  crypto_hash_sha512_update(&st, &dst_len, 1);
  crypto_hash_sha512_final(&st, b0.data());
  // 64 bytes is exactly one SHA-512 output, so block 1 is the whole result and the chaining to
  // further blocks is not needed.
  const std::uint8_t one = 1;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, b0.data(), b0.size());
  crypto_hash_sha512_update(&st, &one, 1);
  crypto_hash_sha512_update(&st, dst.data(), dst.size());
  crypto_hash_sha512_update(&st, &dst_len, 1);
  crypto_hash_sha512_final(&st, out.data());
  sodium_memzero(b0.data(), b0.size());
  sodium_memzero(&st, sizeof st);
}

void hash_to_scalar(Bytes msg, Bytes dst, Scalar& out) {
  // Reducing 64 bytes modulo the group order, where 32 would fill a scalar, keeps the result very
  // close to uniform.
  SecretArray<64> wide;
  expand_xmd_64(msg, dst, wide.span());
  crypto_core_ristretto255_scalar_reduce(out.data(), wide.data());
}

bool hash_to_group(Bytes msg, Element& out) {
  Concat dst;
  dst.add("HashToGroup-").add(Bytes(kOprfContext));
  SecretArray<64> wide;
  expand_xmd_64(msg, dst.span(), wide.span());
  crypto_core_ristretto255_from_hash(out.data(), wide.data());
  // The identity is refused, because multiplying it by any key gives the identity again and the
  // evaluation would not depend on the key.
  return !sodium_is_zero(out.data(), out.size());
}

// libsodium's point check takes the all-zero encoding of the identity: refuse it here.
bool decode_element(Bytes bytes, Element& out) {
  // The length is tested first because the two checks after it read kElementLen bytes. The output
  // is written only when all three pass.
  if (bytes.size() != kElementLen) return false;
  if (sodium_is_zero(bytes.data(), bytes.size())) return false;
  if (crypto_core_ristretto255_is_valid_point(bytes.data()) != 1) return false;
  std::memcpy(out.data(), bytes.data(), kElementLen);
  return true;
}

bool multiply(const Scalar& k, const Element& p, Element& out) {
  // libsodium reports an error when the product is the identity, so a true result also means that
  // the output is a usable point.
  return crypto_scalarmult_ristretto255(out.data(), k.data(), p.data()) == 0;
}

// RFC 9497 DeriveKeyPair.
bool derive_key_pair(Bytes seed, std::string_view info, KeyPair& out) {
  Concat dst;
  dst.add("DeriveKeyPair").add(Bytes(kOprfContext));
  Concat input;
  // The input is the seed, a two-byte length, the info text and a counter byte. For oprf_key that
  // is 32 + 2 + 20 + 1 = 55 bytes.
  input.add(seed).with_len(text(info));
  for (unsigned counter = 0; counter < 256; ++counter) {
    Concat attempt;
    attempt.add(input.span()).byte(static_cast<std::uint8_t>(counter));
    hash_to_scalar(attempt.span(), dst.span(), out.private_key);
    // A zero scalar is no private key, so the next counter is tried. This is so unlikely that
    // counter 0 practically always decides, and the same seed and info always give the same pair.
    if (!sodium_is_zero(out.private_key.data(), kScalarLen)) {
      return crypto_scalarmult_ristretto255_base(out.public_key.data(), out.private_key.data()) == 0;
    }
  }
  return false;
}

bool derive_dh_key_pair(Bytes seed, KeyPair& out) { return derive_key_pair(seed, "OPAQUE-DeriveDiffieHellmanKeyPair", out); }

// The key is computed from the server seed and the credential identifier, so no key is stored per
// user. Registration and login must pass the same identifier, or the client arrives at a different
// password value.
bool oprf_key(const ServerSetup& setup, Bytes credential_identifier, KeyPair& out) {
  SecretArray<kScalarLen> seed;
  Concat info;
  info.add(credential_identifier).add("OprfKey");
  return expand(setup.oprf_seed.span(), info, seed.span()) && derive_key_pair(seed.span(), "OPAQUE-DeriveKeyPair", out);
}

bool blind_password(Bytes password, const Scalar& blind, Element& out) {
  // The password's point alone would let anyone try passwords offline: wiped.
  Element input{};
  const bool ok = hash_to_group(password, input) && multiply(blind, input, out);
  sodium_memzero(input.data(), input.size());
  return ok;
}

// RFC 9497 Finalize.
bool oprf_finalize(Bytes password, const Scalar& blind, const Element& evaluated, Hash& out) {
  Scalar inverse;
  // Only a zero blind has no inverse. Multiplying by the inverse turns k * blind * P back into k *
  // P, which is why the blind of the request must be passed here unchanged.
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind.data()) != 0) return false;
  SecretArray<kElementLen> unblinded;
  if (crypto_scalarmult_ristretto255(unblinded.data(), inverse.data(), evaluated.data()) != 0) return false;
  Concat input;
  // Password and point are each preceded by their length, so the border between them is
  // unambiguous. The hash takes in the password again beside the evaluated point.
  input.with_len(password).with_len(unblinded.span()).add("Finalize");
  sha512(input.span(), out.span());
  return true;
}

// Extract("", oprf_output || Stretch(oprf_output)).
bool randomized_password(const Hash& oprf_output, const Config& config, Hash& out) {
  Hash stretched;
  if (config.stretch) {
    if (!config.stretch(oprf_output.span(), stretched.span())) return false;
  } else {
    // Without a stretch function the output is used twice. Registration and login need the same
    // setting, since a different one yields another password value and the envelope tag no longer
    // matches.
    stretched = oprf_output;
  }
  Concat ikm;
  ikm.add(oprf_output.span()).add(stretched.span());
  return extract(ikm.span(), out.span());
}

void keep(SecretBytes* slot, Bytes value) {
  // Stores a copy that replaces what the slot held, so the trace outlives the caller's locals.
  if (slot != nullptr) *slot = SecretBytes(value);
}

// server_public_key || I2OSP(len, 2) || server_identity || I2OSP(len, 2) || client_identity
void cleartext_credentials(const Element& server_public_key, const Element& client_public_key, const Identities& ids,
                           Concat& out) {
  out.add(server_public_key);
  // An empty identity stands for the party's public key. Client and server must make the same
  // choice, as the result is covered by the envelope tag.
  out.with_len(ids.server.empty() ? Bytes(server_public_key) : ids.server);
  out.with_len(ids.client.empty() ? Bytes(client_public_key) : ids.client);
}

// What the randomized password and an envelope nonce give together. The client's private key is
// recomputed from them at each login, so the record need not contain it in any form.
struct EnvelopeKeys {
  Hash auth_key;
  Hash export_key;
  KeyPair client;
};

bool envelope_keys(const Hash& rwd, Bytes nonce, EnvelopeKeys& out) {
  // The three derivations differ just in the suffix after the nonce, which keeps the MAC key,
  // export key and private key seed independent of one another.
  Concat auth_info, export_info, seed_info;
  auth_info.add(nonce).add("AuthKey");
  export_info.add(nonce).add("ExportKey");
  seed_info.add(nonce).add("PrivateKey");
  SecretArray<kSeedLen> seed;
  return expand(rwd.span(), auth_info, out.auth_key.span()) && expand(rwd.span(), export_info, out.export_key.span()) &&
         expand(rwd.span(), seed_info, seed.span()) && derive_dh_key_pair(seed.span(), out.client);
}

bool envelope_tag(const Hash& auth_key, Bytes nonce, const Element& server_public_key, const Element& client_public_key,
                  const Identities& ids, std::span<std::uint8_t, kHashLen> out) {
  Concat input;
  // The tag covers the nonce, the server's public key and both identities, so a client that
  // unmasks a changed server key notices it before using the key.
  input.add(nonce);
  cleartext_credentials(server_public_key, client_public_key, ids, input);
  return hmac(auth_key.span(), input.span(), out);
}

// Preamble of the 3DH transcript.
void preamble(Bytes context, Bytes client_identity, Bytes ke1, Bytes server_identity, Bytes credential_response,
              Bytes server_nonce, Bytes server_keyshare, Concat& out) {
  // The context and identities vary in length and get a length prefix; the other parts have fixed
  // sizes and go in bare. Both sides must add them in this order, byte for byte.
  out.add("OPAQUEv1-").with_len(context).with_len(client_identity).add(ke1).with_len(server_identity);
  out.add(credential_response).add(server_nonce).add(server_keyshare);
}

struct SessionKeys {
  Hash km2, km3, session_key, handshake_secret;
};

bool derive_keys(Bytes ikm, Bytes preamble_bytes, SessionKeys& out) {
  Hash prk, transcript;
  sha512(preamble_bytes, transcript.span());
  // The order matters: the two MAC keys are expanded from handshake_secret, which the second step
  // fills. The chain stops at the first failure, leaving later fields unset.
  return extract(ikm, prk.span()) &&
         derive_secret(prk.span(), "HandshakeSecret", transcript.span(), out.handshake_secret.span()) &&
         derive_secret(prk.span(), "SessionKey", transcript.span(), out.session_key.span()) &&
         derive_secret(out.handshake_secret.span(), "ServerMAC", {}, out.km2.span()) &&
         derive_secret(out.handshake_secret.span(), "ClientMAC", {}, out.km3.span());
}

// MAC(km2, Hash(preamble)) and MAC(km3, Hash(preamble || server_mac)).
bool transcript_macs(const SessionKeys& keys, Bytes preamble_bytes, Hash& server_mac, Hash& client_mac) {
  Hash h;
  sha512(preamble_bytes, h.span());
  if (!hmac(keys.km2.span(), h.span(), server_mac.span())) return false;
  // The client's MAC also covers the server's MAC, so it confirms having seen that exact reply.
  Concat full;
  full.add(preamble_bytes).add(server_mac.span());
  sha512(full.span(), h.span());
  return hmac(keys.km3.span(), h.span(), client_mac.span());
}

void trace_keys(Trace* trace, const SessionKeys& keys) {
  // A caller without a trace passes null and nothing is copied. The session key itself is not
  // among the recorded values.
  if (trace == nullptr) return;
  keep(&trace->handshake_secret, keys.handshake_secret.span());
  keep(&trace->server_mac_key, keys.km2.span());
  keep(&trace->client_mac_key, keys.km3.span());
}

template <std::size_t N>
void random_fill(SecretArray<N>& out) {
  randombytes_buf(out.data(), N);
}

// ikm = k1*P1 || k2*P2 || k3*P3 of the 3DH exchange.
bool three_dh(const Scalar& k1, const Element& p1, const Scalar& k2, const Element& p2, const Scalar& k3,
              const Element& p3, SecretArray<3 * kElementLen>& ikm) {
  const std::pair<const Scalar*, const Element*> terms[] = {{&k1, &p1}, {&k2, &p2}, {&k3, &p3}};
  SecretArray<kElementLen> dh;
  // The products are joined in argument order, so each side must list its matching pairs in the
  // same sequence. A product equal to the identity ends the exchange with false.
  for (std::size_t i = 0; i < 3; ++i) {
    if (crypto_scalarmult_ristretto255(dh.data(), terms[i].first->data(), terms[i].second->data()) != 0) return false;
    std::memcpy(ikm.data() + i * kElementLen, dh.data(), kElementLen);
  }
  return true;
}

}  // namespace

std::array<std::uint8_t, kRecordLen> RegistrationRecord::serialize() const {
  // Laid out as the client public key in bytes 0 to 31, the masking key in 32 to 95 and the
  // envelope from 96 on. parse reads the same offsets.
  std::array<std::uint8_t, kRecordLen> out{};
  std::memcpy(out.data(), client_public_key.data(), kElementLen);
  std::memcpy(out.data() + kElementLen, masking_key.data(), kHashLen);
  std::memcpy(out.data() + kElementLen + kHashLen, envelope.data(), kEnvelopeLen);
  return out;
}

OpaqueResult<RegistrationRecord> RegistrationRecord::parse(Bytes bytes) {
  RegistrationRecord record;
  // The length test must come first, since first() needs that many bytes. The public key is
  // checked as a point here, so server_login_start uses the record without decoding it again; the
  // other two fields are taken as plain bytes.
  if (bytes.size() != kRecordLen || !decode_element(bytes.first(kElementLen), record.client_public_key)) {
    return fail(OpaqueError::MessageInvalid);
  }
  std::memcpy(record.masking_key.data(), bytes.data() + kElementLen, kHashLen);
  std::memcpy(record.envelope.data(), bytes.data() + kElementLen + kHashLen, kEnvelopeLen);
  return record;
}

Scalar random_scalar() {
  Scalar out;
  SecretArray<64> wide;
  do {
    random_fill(wide);
    crypto_core_ristretto255_scalar_reduce(out.data(), wide.data());
  } while (sodium_is_zero(out.data(), kScalarLen));
  return out;
}

KeyPair random_key_pair() {
  KeyPair pair;
  pair.private_key = random_scalar();
  crypto_scalarmult_ristretto255_base(pair.public_key.data(), pair.private_key.data());
  return pair;
}

ClientRandom random_client() {
  // The nonce and key share seed belong to a single login; with the same values client_login_start
  // would repeat ke1 for the same password.
  ClientRandom r;
  r.blind = random_scalar();
  randombytes_buf(r.nonce.data(), r.nonce.size());
  random_fill(r.keyshare_seed);
  return r;
}

ServerRandom random_server() {
  ServerRandom r;
  randombytes_buf(r.masking_nonce.data(), r.masking_nonce.size());
  randombytes_buf(r.nonce.data(), r.nonce.size());
  random_fill(r.keyshare_seed);
  return r;
}

ServerSetup random_server_setup() {
  ServerSetup setup;
  // Every OPRF key depends on this seed and every envelope tag on the server key, so registered
  // clients can log in only while both are kept.
  random_fill(setup.oprf_seed);
  setup.server = random_key_pair();
  setup.fake = random_key_pair();
  return setup;
}

bool key_pair_from_private(Bytes private_key, KeyPair& out) {
  // Wrong length or zero is refused before anything is written to out.
  if (private_key.size() != kScalarLen || sodium_is_zero(private_key.data(), kScalarLen)) return false;
  std::memcpy(out.private_key.data(), private_key.data(), kScalarLen);
  return crypto_scalarmult_ristretto255_base(out.public_key.data(), out.private_key.data()) == 0;
}

OpaqueResult<ClientRegistration> registration_request(Bytes password, const Scalar& blind) {
  ClientRegistration out;
  // The blind travels with the request because finalize_registration needs the same one to undo
  // the blinding.
  out.blind = blind;
  if (!blind_password(password, blind, out.request)) return fail(OpaqueError::Failed);
  return out;
}

OpaqueResult<std::array<std::uint8_t, 2 * kElementLen>> registration_response(Bytes request, const ServerSetup& setup,
                                                                               Bytes credential_identifier,
                                                                               Trace* trace) {
  Element blinded{};
  // The request comes from the peer, so it must prove to be a valid, non-identity point before the
  // secret key is applied to it.
  if (!decode_element(request, blinded)) return fail(OpaqueError::MessageInvalid);
  KeyPair key;
  if (!oprf_key(setup, credential_identifier, key)) return fail(OpaqueError::Failed);
  if (trace != nullptr) keep(&trace->oprf_key, key.private_key.span());
  Element evaluated{};
  if (!multiply(key.private_key, blinded, evaluated)) return fail(OpaqueError::MessageInvalid);
  std::array<std::uint8_t, 2 * kElementLen> out{};
  std::memcpy(out.data(), evaluated.data(), kElementLen);
  // The reply is the evaluated point followed by the server's public key, which the client then
  // binds into its envelope tag.
  std::memcpy(out.data() + kElementLen, setup.server.public_key.data(), kElementLen);
  return out;
}

OpaqueResult<Registered> finalize_registration(Bytes password, const Scalar& blind, Bytes response,
                                               const Identities& ids, const Config& config,
                                               std::span<const std::uint8_t, kNonceLen> envelope_nonce,
                                               Trace* trace) {
  Element evaluated{}, server_public_key{};
  if (response.size() != 2 * kElementLen || !decode_element(response.first(kElementLen), evaluated) ||
      !decode_element(response.subspan(kElementLen), server_public_key)) {
    return fail(OpaqueError::MessageInvalid);
  }
  Hash oprf_output, rwd;
  // The && order is needed: the randomized password is made from oprf_output, which the first call
  // fills.
  if (!oprf_finalize(password, blind, evaluated, oprf_output) || !randomized_password(oprf_output, config, rwd)) {
    return fail(OpaqueError::Failed);
  }
  Registered out;
  EnvelopeKeys keys;
  Concat masking_info;
  masking_info.add("MaskingKey");
  // The masking key goes into the record in place. The server uses it to hide its login answer,
  // and a client with the right password can derive it again.
  if (!expand(rwd.span(), masking_info, out.record.masking_key.span()) || !envelope_keys(rwd, envelope_nonce, keys)) {
    return fail(OpaqueError::Failed);
  }
  out.record.client_public_key = keys.client.public_key;
  // The envelope is just the nonce followed by the tag. The nonce is stored because envelope_keys
  // needs it to rebuild the same keys at login.
  std::memcpy(out.record.envelope.data(), envelope_nonce.data(), kNonceLen);
  if (!envelope_tag(keys.auth_key, envelope_nonce, server_public_key, keys.client.public_key, ids,
                    std::span<std::uint8_t, kHashLen>(out.record.envelope.data() + kNonceLen, kHashLen))) {
    return fail(OpaqueError::Failed);
  }
  out.export_key = keys.export_key;
  if (trace != nullptr) {
    keep(&trace->randomized_password, rwd.span());
    keep(&trace->masking_key, out.record.masking_key.span());
    keep(&trace->auth_key, keys.auth_key.span());
    keep(&trace->envelope, out.record.envelope);
    keep(&trace->client_public_key, out.record.client_public_key);
  }
  return out;
}

OpaqueResult<ClientLogin> client_login_start(Bytes password, const ClientRandom& random) {
  ClientLogin out;
  out.blind = random.blind;
  Element blinded{};
  KeyPair keyshare;
  // The key share is derived from the random seed, so fixed ClientRandom values give a fixed ke1.
  if (!blind_password(password, random.blind, blinded) || !derive_dh_key_pair(random.keyshare_seed.span(), keyshare)) {
    return fail(OpaqueError::Failed);
  }
  out.client_secret = keyshare.private_key;
  // ke1 is the blinded point, the nonce and the key share. It is kept in the login state as well,
  // because client_login_finish puts these exact bytes into the preamble.
  std::memcpy(out.ke1.data(), blinded.data(), kElementLen);
  std::memcpy(out.ke1.data() + kElementLen, random.nonce.data(), kNonceLen);
  std::memcpy(out.ke1.data() + kElementLen + kNonceLen, keyshare.public_key.data(), kElementLen);
  return out;
}

OpaqueResult<ServerLogin> server_login_start(const ServerSetup& setup, const RegistrationRecord* record,
                                             Bytes credential_identifier, Bytes ke1, const Identities& ids,
                                             Bytes context, const ServerRandom& random,
                                             const Hash* fake_masking_key, Trace* trace) {
  Element blinded{}, client_keyshare{};
  // Both points are checked before use. The nonce between them can be any bytes and is skipped.
  if (ke1.size() != kKe1Len || !decode_element(ke1.first(kElementLen), blinded) ||
      !decode_element(ke1.subspan(kElementLen + kNonceLen, kElementLen), client_keyshare)) {
    return fail(OpaqueError::MessageInvalid);
  }
  // A credential the server does not hold gets an answer of the same shape from the
  // fake key pair, with an envelope of zeros.
  RegistrationRecord fake;
  if (record == nullptr) {
    fake.client_public_key = setup.fake.public_key;
    if (fake_masking_key != nullptr) {
      fake.masking_key = *fake_masking_key;
    } else {
      // With no masking key given, each call draws a new one; a caller that passes one controls
      // whether it stays the same between calls.
      random_fill(fake.masking_key);
    }
    record = &fake;
  }

  KeyPair key;
  Element evaluated{};
  // Runs for known and unknown credentials alike. The key depends on the identifier alone, so the
  // same ke1 gets the same evaluated point either way.
  if (!oprf_key(setup, credential_identifier, key)) return fail(OpaqueError::Failed);
  if (!multiply(key.private_key, blinded, evaluated)) return fail(OpaqueError::MessageInvalid);

  std::array<std::uint8_t, kCredentialResponseLen> credential_response{};
  std::uint8_t* cr = credential_response.data();
  std::memcpy(cr, evaluated.data(), kElementLen);
  std::memcpy(cr + kElementLen, random.masking_nonce.data(), kNonceLen);
  SecretArray<kMaskedLen> pad;
  Concat pad_info;
  // The masking nonce goes into the pad derivation, so the stored masking key gives a different
  // pad at each login.
  pad_info.add(random.masking_nonce).add("CredentialResponsePad");
  if (!expand(record->masking_key.span(), pad_info, pad.span())) return fail(OpaqueError::Failed);
  std::uint8_t* masked = cr + kElementLen + kNonceLen;
  // The pad is split without overlap: its first kElementLen bytes cover the server's public key
  // and the rest covers the envelope.
  for (std::size_t i = 0; i < kElementLen; ++i) masked[i] = pad[i] ^ setup.server.public_key[i];
  for (std::size_t i = 0; i < kEnvelopeLen; ++i) masked[kElementLen + i] = pad[kElementLen + i] ^ record->envelope[i];

  KeyPair keyshare;
  if (!derive_dh_key_pair(random.keyshare_seed.span(), keyshare)) return fail(OpaqueError::Failed);

  const Bytes server_identity = ids.server.empty() ? Bytes(setup.server.public_key) : ids.server;
  const Bytes client_identity = ids.client.empty() ? Bytes(record->client_public_key) : ids.client;
  Concat pre;
  // The server's nonce and key share are part of the preamble, so the ke2 written below must carry
  // these same values or the client's MAC check fails.
  preamble(context, client_identity, ke1, server_identity, credential_response, random.nonce, keyshare.public_key, pre);

  SecretArray<3 * kElementLen> ikm;
  // The pairs are share with share, static server key with client share, and server share with
  // static client key. client_login_finish lists the same three from its side, so both get equal
  // bytes.
  if (!three_dh(keyshare.private_key, client_keyshare, setup.server.private_key, client_keyshare,
                keyshare.private_key, record->client_public_key, ikm)) {
    return fail(OpaqueError::MessageInvalid);
  }

  SessionKeys keys;
  ServerLogin out;
  Hash server_mac;
  // The client's MAC is computed ahead of time, so the state kept between the two server steps
  // needs just that value and the session key.
  if (!derive_keys(ikm.span(), pre.span(), keys) || !transcript_macs(keys, pre.span(), server_mac, out.expected_client_mac)) {
    return fail(OpaqueError::Failed);
  }
  trace_keys(trace, keys);
  // The client has proved nothing at this point. The key is meant to be taken from
  // server_login_finish, after the client's MAC has been checked.
  out.session_key = keys.session_key;
  std::uint8_t* o = out.ke2.data();
  std::memcpy(o, credential_response.data(), kCredentialResponseLen);
  std::memcpy(o + kCredentialResponseLen, random.nonce.data(), kNonceLen);
  std::memcpy(o + kCredentialResponseLen + kNonceLen, keyshare.public_key.data(), kElementLen);
  std::memcpy(o + kCredentialResponseLen + kNonceLen + kElementLen, server_mac.data(), kHashLen);
  return out;
}

OpaqueResult<ClientFinish> client_login_finish(const ClientLogin& state, Bytes password, Bytes ke2,
                                               const Identities& ids, const Config& config, Trace* trace) {
  // The exact length is settled first, so each slice below lies inside ke2. The slices are views,
  // and ke2 must stay alive throughout the call.
  if (ke2.size() != kKe2Len) return fail(OpaqueError::MessageInvalid);
  const Bytes credential_response = ke2.first(kCredentialResponseLen);
  const Bytes masking_nonce = ke2.subspan(kElementLen, kNonceLen);
  const Bytes masked = ke2.subspan(kElementLen + kNonceLen, kMaskedLen);
  const Bytes server_nonce = ke2.subspan(kCredentialResponseLen, kNonceLen);
  const Bytes server_mac = ke2.subspan(kCredentialResponseLen + kNonceLen + kElementLen, kHashLen);
  Element evaluated{}, server_keyshare{};
  if (!decode_element(ke2.first(kElementLen), evaluated) ||
      !decode_element(ke2.subspan(kCredentialResponseLen + kNonceLen, kElementLen), server_keyshare)) {
    return fail(OpaqueError::MessageInvalid);
  }

  Hash oprf_output, rwd, masking_key;
  // Any password gets through this step; a wrong one merely gives a different rwd, which shows up
  // at the tag comparison.
  if (!oprf_finalize(password, state.blind, evaluated, oprf_output) || !randomized_password(oprf_output, config, rwd)) {
    return fail(OpaqueError::Failed);
  }
  Concat masking_info;
  masking_info.add("MaskingKey");
  SecretArray<kMaskedLen> pad;
  Concat pad_info;
  pad_info.add(masking_nonce).add("CredentialResponsePad");
  if (!expand(rwd.span(), masking_info, masking_key.span()) || !expand(masking_key.span(), pad_info, pad.span())) {
    return fail(OpaqueError::Failed);
  }
  SecretArray<kMaskedLen> unmasked;
  // XOR with the same pad undoes the server's masking of its public key and the envelope.
  for (std::size_t i = 0; i < kMaskedLen; ++i) unmasked[i] = pad[i] ^ masked[i];
  Element server_public_key{};
  std::memcpy(server_public_key.data(), unmasked.data(), kElementLen);
  // Both are views into unmasked, which therefore has to outlive their last use.
  const Bytes envelope_nonce(unmasked.data() + kElementLen, kNonceLen);
  const Bytes auth_tag(unmasked.data() + kElementLen + kNonceLen, kHashLen);

  EnvelopeKeys keys;
  Hash expected_tag;
  // The client's key pair is rebuilt from the password value and the nonce, since the tag covers
  // the client's public key when no client identity is given.
  if (!envelope_keys(rwd, envelope_nonce, keys) ||
      !envelope_tag(keys.auth_key, envelope_nonce, server_public_key, keys.client.public_key, ids, expected_tag.span())) {
    return fail(OpaqueError::Failed);
  }
  // A wrong password unmasks noise: the tag decides before the key is used.
  if (sodium_memcmp(expected_tag.data(), auth_tag.data(), kHashLen) != 0) return fail(OpaqueError::AuthenticationFailed);
  // The key is decoded as a point only after the tag matched. Doing it earlier would reject most
  // wrong passwords here and not at the tag.
  Element server_key_checked{};
  if (!decode_element(server_public_key, server_key_checked)) return fail(OpaqueError::AuthenticationFailed);

  const Bytes server_identity = ids.server.empty() ? Bytes(server_public_key) : ids.server;
  const Bytes client_identity = ids.client.empty() ? Bytes(keys.client.public_key) : ids.client;
  Concat pre;
  preamble(config.context, client_identity, state.ke1, server_identity, credential_response, server_nonce,
           server_keyshare, pre);

  SecretArray<3 * kElementLen> ikm;
  // Same three products as on the server, with the client's secrets: the share secret serves for
  // the first two and the recovered static key for the third.
  if (!three_dh(state.client_secret, server_keyshare, state.client_secret, server_key_checked,
                keys.client.private_key, server_keyshare, ikm)) {
    return fail(OpaqueError::MessageInvalid);
  }

  SessionKeys session;
  Hash expected_server_mac, client_mac;
  if (!derive_keys(ikm.span(), pre.span(), session) ||
      !transcript_macs(session, pre.span(), expected_server_mac, client_mac)) {
    return fail(OpaqueError::Failed);
  }
  // Only the holder of the server's private key can arrive at this MAC. It is compared in constant
  // time, and nothing is returned to the caller before it matches.
  if (sodium_memcmp(expected_server_mac.data(), server_mac.data(), kHashLen) != 0) {
    return fail(OpaqueError::AuthenticationFailed);
  }
  if (trace != nullptr) {
    keep(&trace->randomized_password, rwd.span());
    keep(&trace->masking_key, masking_key.span());
    keep(&trace->auth_key, keys.auth_key.span());
    keep(&trace->client_public_key, keys.client.public_key);
    trace_keys(trace, session);
  }
  ClientFinish out;
  std::memcpy(out.ke3.data(), client_mac.data(), kKe3Len);
  out.session_key = session.session_key;
  // The export key depends on the password value and the envelope nonce alone, so each login
  // returns the one that registration gave, while the session key changes.
  out.export_key = keys.export_key;
  return out;
}

OpaqueResult<Hash> server_login_finish(const ServerLogin& state, Bytes ke3) {
  if (ke3.size() < kKe3Len) return fail(OpaqueError::MessageInvalid);
  // The comparison takes the same time wherever the bytes differ. The session key is released only
  // after it succeeds, which is the server's proof that the client derived the same keys.
  if (sodium_memcmp(state.expected_client_mac.data(), ke3.data(), kKe3Len) != 0) {
    return fail(OpaqueError::AuthenticationFailed);
  }
  return state.session_key;
}

}  // namespace velto::crypto::opaque
