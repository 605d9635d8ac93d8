#include "primitives.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace velto::crypto::noise::detail {
namespace {

constexpr std::size_t kBlockLen = 64;  // BLAKE2s block length, as HMAC needs it

const EVP_MD* blake2s_md() {
  // Fetched once; OpenSSL keeps the method for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};
void ensure_sodium() { static SodiumInit once; }

// The Noise framework's layout, which peer records rely on. LAN records put their
// counter big-endian; they have their own sealing and never come through here.
void encode_nonce(std::uint64_t n, std::uint8_t out[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12);
  for (int i = 0; i < 4; ++i) out[i] = 0;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

bool blake2s(std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashLen> out) {
  const EVP_MD* md = blake2s_md();
  if (md == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  for (Bytes part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == kHashLen;
}

bool hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t, kHashLen> out) {
  // RFC 2104 with the block length of BLAKE2s; our keys are never longer than a block.
  if (key.size() > kBlockLen) return false;
  SecretArray<kBlockLen> ipad;
  SecretArray<kBlockLen> opad;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  const EVP_MD* md = blake2s_md();
  if (md == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ipad.data(), kBlockLen) != 1) {
    return false;
  }
  for (Bytes part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  SecretArray<kHashLen> inner;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1 || len != kHashLen) return false;
  return blake2s({Bytes(opad.data(), kBlockLen), Bytes(inner.data(), kHashLen)}, out);
}

bool hkdf2(const Key& chaining_key, Bytes input_key_material, Key& out1, Key& out2) {
  Key temp_key;
  const std::uint8_t one = 0x01;
  const std::uint8_t two = 0x02;
  if (!hmac_blake2s(chaining_key.span(), {input_key_material}, temp_key.span())) return false;
  if (!hmac_blake2s(temp_key.span(), {Bytes(&one, 1)}, out1.span())) return false;
  return hmac_blake2s(temp_key.span(), {Bytes(out1.data(), kHashLen), Bytes(&two, 1)}, out2.span());
}

bool x25519(const Key& private_key, const PublicKey& public_key, Key& shared) {
  ensure_sodium();
  // libsodium refuses low-order points (an all-zero result) with -1.
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    shared.wipe();
    return false;
  }
  return true;
}

void chachapoly_encrypt(const Key& key, std::uint64_t n, Bytes ad, std::span<std::uint8_t> buffer,
                        std::size_t plaintext_len) {
  ensure_sodium();
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  encode_nonce(n, nonce);
  // libsodium encrypts in place: the ciphertext overwrites the plaintext.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer.data(), buffer.data() + plaintext_len,
                                                     nullptr, buffer.data(), plaintext_len,
                                                     ad.data(), ad.size(), nullptr, nonce, key.data());
}

bool chachapoly_decrypt(const Key& key, std::uint64_t n, Bytes ad, Bytes ciphertext,
                        std::span<std::uint8_t> plaintext) {
  ensure_sodium();
  if (ciphertext.size() < kTagLen || plaintext.size() != ciphertext.size() - kTagLen) return false;
  std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  encode_nonce(n, nonce);
  // The detached form checks the tag before it writes any plaintext.
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             plaintext.data(), nullptr, ciphertext.data(), plaintext.size(),
             ciphertext.data() + plaintext.size(), ad.data(), ad.size(), nonce, key.data()) == 0;
}

}  // namespace velto::crypto::noise::detail
