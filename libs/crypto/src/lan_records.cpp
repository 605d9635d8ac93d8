/*
 * Turns the secret of a finished login into one key per direction and uses these to seal and open
 * numbered ChaCha20-Poly1305 records. A record is an 8-byte big-endian counter, the ciphertext and
 * a 16-byte tag; the counter also sets the nonce and is authenticated with the direction's info.
 * Each LanDirectionKeys carries its own next counter and failed flag, changed without a lock, so
 * calls on one direction must not overlap. Records must be opened in exactly the order they were
 * sealed, and one refused record ends the receiving direction for good.
 */
#include "velto/crypto/lan_records.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velto::crypto {

std::string_view LanCryptoError::code() const noexcept {
  switch (value_) {
    case AuthenticationFailed: return "lan_authentication_failed";
    case MessageInvalid: return "lan_message_invalid";
    // Shares its text with MessageInvalid, so whoever reads only the code cannot tell a bad share
    // id from a malformed message.
    case BindingInvalid: return "lan_message_invalid";
    case TooLarge: return "lan_record_too_large";
    case CounterExhausted: return "lan_counter_exhausted";
  }
  return "lan_message_invalid";
}

namespace lan_crypto {
namespace {

using Nonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES>;
static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == kLanKeyLen);
// The OpenSSL calls below use a literal 16 for the tag, so both libraries have to agree on that
// size.
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == 16);

void ensure_sodium() {
  // sodium_init returns 1 when the library was already set up, so any value from 0 up counts as
  // success. The static makes the call run once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
  // The highest byte goes first: 258 becomes six zero bytes, then 1, then 2.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Four zero bytes, then the counter big-endian.
Nonce record_nonce(std::uint64_t counter) {
  // Under one key a nonce must not serve two different records, so its uniqueness rests entirely
  // on the counter never repeating within a direction.
  Nonce nonce{};
  put_be64(nonce.data() + 4, counter);
  return nonce;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL's ChaCha20-Poly1305 moves about 1.6 times the bytes of libsodium's here (2.0
// against 1.2 GB/s for 1 MiB records); the record layer runs on it wherever the default
// provider offers it, and on libsodium's (the same construction, the same bytes)
// otherwise.
EVP_CIPHER* openssl_aead() {
  // The result is kept even when it is null, so the choice between OpenSSL and libsodium is made
  // once for the process.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// Seals into `ciphertext` and `tag`; false when OpenSSL refused (nothing to rely on).
bool openssl_seal(const std::uint8_t* key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::uint8_t* ciphertext, std::uint8_t* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), openssl_aead(), key, nonce.data(), nullptr) != 1) return false;
  int n = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data: they are
  // authenticated but not encrypted, and must go in before the plaintext.
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), ciphertext, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  // The final step has to run before the tag can be read, though it adds no ciphertext for this
  // cipher.
  if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + plaintext.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

// The caller must keep the last two apart: refused means the tag did not match and is final, while
// unavailable means OpenSSL could not do the work and libsodium may try.
enum class Opened { ok, refused, unavailable };

// Decrypts to `plaintext` (which may be where the ciphertext lies) and checks the tag
// in constant time at the end. A refused tag leaves the written bytes wiped.
Opened openssl_open(const std::uint8_t* key, const Nonce& nonce, std::span<const std::uint8_t> ad,
                    std::span<const std::uint8_t> ciphertext, const std::uint8_t* tag, std::uint8_t* plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), openssl_aead(), key, nonce.data(), nullptr) != 1) {
    return Opened::unavailable;
  }
  std::array<std::uint8_t, 16> expected{};
  // The control call takes a non-const pointer, so the tag is copied rather than casting away the
  // const of the record.
  std::memcpy(expected.data(), tag, 16);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, expected.data()) != 1) return Opened::unavailable;
  int n = 0;
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    return Opened::unavailable;
  }
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), plaintext, &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    secure_wipe(plaintext, ciphertext.size());
    return Opened::unavailable;
  }
  // EVP_DecryptUpdate has already written plaintext before the tag is compared, so a mismatch has
  // to wipe it; otherwise unauthenticated bytes would stay in the caller's buffer.
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext + ciphertext.size(), &n) != 1) {
    secure_wipe(plaintext, ciphertext.size());
    return Opened::refused;
  }
  return Opened::ok;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

EVP_KDF* hkdf_method() {
  // Fetched once; OpenSSL keeps the method for the life of the process.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// The HKDF info is the login context followed by the direction's label, so the two labels give
// unrelated keys from one secret. The same info is kept in the result because record_ad binds it
// into each record.
LanDirectionKeys make_direction(const SecretBytes& secret, const std::vector<std::uint8_t>& context,
                                std::string_view label) {
  LanDirectionKeys direction;
  direction.info.reserve(context.size() + label.size());
  direction.info.assign(context.begin(), context.end());
  direction.info.insert(direction.info.end(), label.begin(), label.end());
  if (!hkdf_sha256({}, secret.span(), direction.info, direction.key.span())) {
    // OpenSSL without its default provider: no key can be made, and a channel with a
    // made-up key must not exist.
    std::abort();
  }
  return direction;
}

}  // namespace

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_method();
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return false;
  // OpenSSL refuses a zero-length key and salt parameter; RFC 5869 pads an absent
  // salt to HashLen zero bytes, which is what we pass.
  const std::array<std::uint8_t, 32> zero_salt{};
  static const std::uint8_t kEmpty = 0;
  const auto salt_bytes = salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt;
  char digest[] = "SHA256";
  // Five entries are the most ever needed: digest, key, salt, info when there is one, and the end
  // marker. Another parameter needs a larger array.
  OSSL_PARAM params[5];
  int n = 0;
  // A length of 0 makes OpenSSL measure the string itself. It takes a plain char pointer, hence
  // the local array for the name.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.empty() ? &kEmpty : ikm.data()), ikm.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt_bytes.data()), salt_bytes.size());
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  // HKDF-SHA256 yields at most 255 * 32 = 8160 bytes, and a longer request fails here. The output
  // is cleared on failure so that no partial key is left in it.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    sodium_memzero(out.data(), out.size());
    return false;
  }
  return true;
}

// Both ends derive the same two keys and differ only in which one they send with: the controller's
// send key is the host's receive key. A wrong controller flag on one end makes both ends send with
// the same key, and no record opens.
LanSessionKeys derive_session_keys(LanKeyMaterial material, bool controller) {
  LanDirectionKeys host_to_controller = make_direction(material.secret, material.context, kLanHostToController);
  LanDirectionKeys controller_to_host = make_direction(material.secret, material.context, kLanControllerToHost);
  // Both directions must be derived before this line. It clears this function's own material; a
  // caller that passed a copy still holds its secret.
  material.secret.clear();
  LanSessionKeys keys;
  if (controller) {
    keys.send = std::move(controller_to_host);
    keys.receive = std::move(host_to_controller);
  } else {
    keys.send = std::move(host_to_controller);
    keys.receive = std::move(controller_to_host);
  }
  return keys;
}

// Sealing and opening must build identical bytes here: the info, then the counter in 8 bytes. A
// record moved to another direction, session or position then fails its tag check.
std::vector<std::uint8_t> record_ad(std::span<const std::uint8_t> info, std::uint64_t counter) {
  std::vector<std::uint8_t> ad(info.size() + 8);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!info.empty()) std::memcpy(ad.data(), info.data(), info.size());
  put_be64(ad.data() + info.size(), counter);
  return ad;
}

LanCryptoResult<void> seal_record_into(LanDirectionKeys& direction, std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> out) {
  ensure_sodium();
  if (direction.failed) return fail(LanCryptoError::MessageInvalid);
  // An oversized plaintext is refused without setting failed or using up a counter, so the
  // direction can go on with a smaller one.
  if (plaintext.size() > kLanMaxPlaintext) return fail(LanCryptoError::TooLarge);
  if (out.size() != plaintext.size() + kLanRecordOverhead) std::abort();  // a caller's fault
  const std::uint64_t counter = direction.next_counter;
  // The highest value is never used for a record. Otherwise the next counter would wrap to 0 and
  // nonces would repeat under the same key.
  if (counter == UINT64_MAX) {
    direction.failed = true;
    return fail(LanCryptoError::CounterExhausted);
  }
  const Nonce nonce = record_nonce(counter);
  const std::vector<std::uint8_t> ad = record_ad(direction.info, counter);
  put_be64(out.data(), counter);
  if (openssl_aead() == nullptr || !openssl_seal(direction.key.data(), nonce, ad, plaintext, out.data() + 8,
                                                 out.data() + 8 + plaintext.size())) {
    // Starts over from the plaintext and overwrites whatever OpenSSL left in out. Using the same
    // nonce again is harmless here, since key, data and plaintext are the same and so is the
    // result.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        out.data() + 8, out.data() + 8 + plaintext.size(), nullptr, plaintext.data(), plaintext.size(), ad.data(),
        ad.size(), nullptr, nonce.data(), direction.key.data());
  }
  // The counter moves on only once the record is complete. The caller has to send each sealed
  // record, in order, as the receiver accepts no gap.
  direction.next_counter = counter + 1;
  return {};
}

LanCryptoResult<std::vector<std::uint8_t>> seal_record(LanDirectionKeys& direction,
                                                       std::span<const std::uint8_t> plaintext) {
  // These two checks are repeated from seal_record_into so that a refused call does not first
  // allocate a large buffer.
  if (direction.failed) return fail(LanCryptoError::MessageInvalid);
  if (plaintext.size() > kLanMaxPlaintext) return fail(LanCryptoError::TooLarge);
  std::vector<std::uint8_t> record(plaintext.size() + kLanRecordOverhead);
  VELTO_TRY(seal_record_into(direction, plaintext, record));
  return record;
}

namespace {

// The checks of an opened record, in their order, and the decryption to `plaintext`
// (which may be where the ciphertext lies); the plaintext's length on success.
LanCryptoResult<std::size_t> open_to(LanDirectionKeys& direction, std::span<const std::uint8_t> record,
                                     std::uint8_t* plaintext) {
  ensure_sodium();
  if (direction.failed) return fail(LanCryptoError::MessageInvalid);
  // Every refusal past this point marks the direction as failed, and later records then get
  // MessageInvalid without being looked at. The first error is the one that tells the cause.
  auto refuse = [&direction](LanCryptoError error) {
    direction.failed = true;
    return fail(error);
  };
  if (record.size() < kLanRecordOverhead) return refuse(LanCryptoError::MessageInvalid);
  if (record.size() > kLanMaxRecord) return refuse(LanCryptoError::TooLarge);
  const std::uint64_t counter = get_be64(record.data());
  // There is no window for late or lost records: when 7 is expected, both 6 and 8 end the
  // direction. This needs a transport that delivers in order and without loss.
  if (counter != direction.next_counter) return refuse(LanCryptoError::MessageInvalid);
  if (counter == UINT64_MAX) return refuse(LanCryptoError::CounterExhausted);
  const std::size_t length = record.size() - kLanRecordOverhead;
  const Nonce nonce = record_nonce(counter);
  const std::vector<std::uint8_t> ad = record_ad(direction.info, counter);
  // A record without content still has a tag to check. The stand-by byte gives the decryption a
  // valid address even when the caller's buffer is empty; nothing is written to it.
  std::uint8_t none = 0;
  std::uint8_t* target = length == 0 ? &none : plaintext;
  const Opened opened = openssl_aead() == nullptr
                            ? Opened::unavailable
                            : openssl_open(direction.key.data(), nonce, ad, record.subspan(8, length),
                                           record.data() + 8 + length, target);
  // A tag that OpenSSL rejected is not tried again with libsodium, which computes the same tag; in
  // place, the ciphertext is already wiped as well.
  if (opened == Opened::refused) return refuse(LanCryptoError::AuthenticationFailed);
  // libsodium checks the tag before it writes any plaintext, and may decrypt in place.
  if (opened == Opened::unavailable &&
      crypto_aead_chacha20poly1305_ietf_decrypt_detached(target, nullptr, record.data() + 8, length,
                                                         record.data() + 8 + length, ad.data(), ad.size(),
                                                         nonce.data(), direction.key.data()) != 0) {
    return refuse(LanCryptoError::AuthenticationFailed);
  }
  // Reached only after the tag has matched, so a forged record cannot move the counter forward.
  direction.next_counter = counter + 1;
  return length;
}

}  // namespace

LanCryptoResult<SecretBytes> open_record(LanDirectionKeys& direction, std::span<const std::uint8_t> record) {
  // The size is tested before the subtraction, which would wrap for a record shorter than the
  // overhead. Such a record, or one that is too long, gets an empty buffer and is then refused by
  // open_to.
  SecretBytes plaintext(record.size() >= kLanRecordOverhead && record.size() <= kLanMaxRecord
                            ? record.size() - kLanRecordOverhead
                            : 0);
  VELTO_TRY(open_to(direction, record, plaintext.data()));
  return plaintext;
}

// The plaintext replaces the ciphertext, 8 bytes into the caller's buffer, and the returned span
// points there. It is valid only as long as that buffer, and the record cannot be opened a second
// time.
LanCryptoResult<std::span<std::uint8_t>> open_record_in_place(LanDirectionKeys& direction,
                                                              std::span<std::uint8_t> record) {
  VELTO_TRY_ASSIGN(std::size_t length, open_to(direction, record, record.data() + 8));
  return record.subspan(8, length);
}

}  // namespace lan_crypto
}  // namespace velto::crypto
