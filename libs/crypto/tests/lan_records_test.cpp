/*
 * Tests key derivation, sealing and opening of LAN records. Both sides derive their keys from one
 * fixed secret and context, so what one side's send direction seals, the other's receive direction
 * opens. Each direction carries its own counter, starting at 1, and a failed flag, so the order of
 * calls within a test matters. Expected bytes are fixed vectors or come from calling libsodium
 * directly.
 */
#include "velto/crypto/lan_records.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include <functional>
#include <optional>
#include <string>

#include "support/test_bytes.h"

namespace velto::crypto {
namespace {

using testing::from_hex;
using Bytes = std::vector<std::uint8_t>;

// Fixed material: secret 00..1f and a request context with hash a0..bf.
LanKeyMaterial fixed_material() {
  LanKeyMaterial material;
  Bytes secret(32);
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i);
  material.secret = SecretBytes(secret);
  // 20 label bytes, a NUL, 36 id characters and 32 hash bytes give a context of 89 bytes, the
  // first term in the size check on the associated data below.
  const std::string prefix = std::string("velto-lan-request-v1") + '\0' + "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";
  material.context.assign(prefix.begin(), prefix.end());
  for (int i = 0xa0; i < 0xc0; ++i) material.context.push_back(static_cast<std::uint8_t>(i));
  return material;
}

// The flag is true for the controller. Each Pair derives its keys anew, so counters and failed
// flags do not carry over from one test to another.
struct Pair {
  LanSessionKeys host = lan_crypto::derive_session_keys(fixed_material(), false);
  LanSessionKeys controller = lan_crypto::derive_session_keys(fixed_material(), true);
};

Bytes bytes_of(const SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

TEST(LanRecords, HkdfSha256MatchesRfc5869CaseThreeWithEmptySalt) {
  const Bytes ikm(22, 0x0b);
  // 42 bytes are more than one 32-byte SHA-256 output, so the expand step has to run twice and its
  // chaining is tested too.
  Bytes okm(42);
  ASSERT_TRUE(lan_crypto::hkdf_sha256({}, ikm, {}, okm));
  EXPECT_EQ(okm, from_hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST(LanRecords, GoldenRecordsPinKeyNonceAndAssociatedData) {
  // Computed independently from the construction: HKDF-SHA256 with info = context ||
  // "host-to-controller", nonce = 0^4 || BE64(counter), AD = info || BE64(counter).
  Pair pair;
  // With no plaintext the record is 8 counter bytes and a 16-byte tag. The second one adds the six
  // bytes of the text, 30 in all, and carries counter 2.
  auto first = lan_crypto::seal_record(pair.host.send, {});
  const std::string text = "golden";
  auto second = lan_crypto::seal_record(pair.host.send, Bytes(text.begin(), text.end()));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, from_hex("00000000000000016a1ba7b510edcef0894dcc26a2578fe7"));
  EXPECT_EQ(*second, from_hex("0000000000000002aa0d3ec5ee4b882405faff5af65a4a0be8c7e009f90a"));
  // If the records above differ, this helps tell a wrong key from a wrong nonce or wrong
  // associated data.
  EXPECT_EQ(pair.host.send.key[0], 0x76);
  // Eight different counter bytes make the byte order visible: 01 must come first. The last 26
  // bytes compared below are the 18-byte label and this counter.
  const auto ad = lan_crypto::record_ad(pair.host.send.info, 0x0102030405060708ULL);
  ASSERT_EQ(ad.size(), 89u + 18u + 8u);
  EXPECT_EQ(Bytes(ad.end() - 26, ad.end()),
            Bytes({'h', 'o', 's', 't', '-', 't', 'o', '-', 'c', 'o', 'n', 't', 'r', 'o', 'l', 'l', 'e', 'r', 1, 2,
                   3, 4, 5, 6, 7, 8}));
}

TEST(LanRecords, MirrorKeysInteroperateBothWays) {
  Pair pair;
  EXPECT_EQ(pair.host.send.info, pair.controller.receive.info);
  EXPECT_EQ(pair.host.receive.info, pair.controller.send.info);
  // The downward lengths are 0, 100 and 200, the upward ones 1, 2 and 3. Sealing both ways in each
  // round shows that the two directions count separately.
  for (int i = 0; i < 3; ++i) {
    const Bytes down(static_cast<std::size_t>(i * 100), static_cast<std::uint8_t>(i));
    const Bytes up(static_cast<std::size_t>(i + 1), static_cast<std::uint8_t>(0x80 + i));
    auto to_controller = lan_crypto::seal_record(pair.host.send, down);
    auto to_host = lan_crypto::seal_record(pair.controller.send, up);
    ASSERT_TRUE(to_controller && to_host);
    auto opened_down = lan_crypto::open_record(pair.controller.receive, *to_controller);
    auto opened_up = lan_crypto::open_record(pair.host.receive, *to_host);
    ASSERT_TRUE(opened_down && opened_up);
    EXPECT_EQ(bytes_of(*opened_down), down);
    EXPECT_EQ(bytes_of(*opened_up), up);
  }
  // Three records starting from counter 1 leave 4 as the next; the empty one used up a counter as
  // well.
  EXPECT_EQ(pair.host.send.next_counter, 4u);
  EXPECT_EQ(pair.host.receive.next_counter, 4u);
}

// Each case returns the outcome of the call it is about; nullopt is success.
struct EdgeCase {
  const char* name;
  // The loop hands each case a Pair of its own, so a case may move counters or fail a direction
  // freely.
  std::function<std::optional<LanCryptoError>(Pair&)> run;
  std::optional<LanCryptoError> expected;
};

std::optional<LanCryptoError> outcome(const LanCryptoResult<SecretBytes>& r) {
  return r ? std::nullopt : std::optional<LanCryptoError>(r.error());
}

const EdgeCase kEdgeCases[] = {
    {"empty plaintext is a 24-byte record",
     [](Pair& p) {
       auto record = lan_crypto::seal_record(p.host.send, {});
       EXPECT_EQ(record->size(), 24u);
       auto opened = lan_crypto::open_record(p.controller.receive, *record);
       if (opened) {
         EXPECT_TRUE(opened->empty());
       }
       return outcome(opened);
     },
     std::nullopt},
    {"2 MiB plaintext is a 2,097,176-byte record",
     [](Pair& p) {
       const Bytes plain(kLanMaxPlaintext, 0x5a);
       auto record = lan_crypto::seal_record(p.host.send, plain);
       // 2,097,152 bytes of plaintext plus the 24 bytes of counter and tag.
       EXPECT_EQ(record->size(), 2'097'176u);
       auto opened = lan_crypto::open_record(p.controller.receive, *record);
       if (opened) {
         EXPECT_TRUE(opened->equals(plain));
       }
       return outcome(opened);
     },
     std::nullopt},
    {"one byte over 2 MiB keeps the counter",
     [](Pair& p) -> std::optional<LanCryptoError> {
       auto record = lan_crypto::seal_record(p.host.send, Bytes(kLanMaxPlaintext + 1));
       // An oversized plaintext must be refused before the counter is used. Otherwise the next
       // record would carry 2 and the receiver, still expecting 1, would refuse it.
       EXPECT_EQ(p.host.send.next_counter, 1u);
       EXPECT_FALSE(p.host.send.failed);
       auto next = lan_crypto::seal_record(p.host.send, Bytes(3, 1));
       // Byte 7 is the lowest byte of the big-endian counter field.
       EXPECT_TRUE(next && (*next)[7] == 1);
       if (next) {
         EXPECT_TRUE(lan_crypto::open_record(p.controller.receive, *next));
       }
       return record ? std::nullopt : std::optional<LanCryptoError>(record.error());
     },
     LanCryptoError::TooLarge},
    {"a replay is refused and fails the direction",
     [](Pair& p) {
       auto record = lan_crypto::seal_record(p.host.send, Bytes(4, 2));
       // This record is valid and carries the counter the receiver expects next, so its refusal
       // below can only come from the failed flag.
       auto later = lan_crypto::seal_record(p.host.send, Bytes(4, 3));
       EXPECT_TRUE(lan_crypto::open_record(p.controller.receive, *record));
       auto again = lan_crypto::open_record(p.controller.receive, *record);
       EXPECT_TRUE(p.controller.receive.failed);
       EXPECT_EQ(outcome(lan_crypto::open_record(p.controller.receive, *later)), LanCryptoError::MessageInvalid);
       return outcome(again);
     },
     LanCryptoError::MessageInvalid},
    {"counter 2 before counter 1",
     [](Pair& p) {
       (void)lan_crypto::seal_record(p.host.send, Bytes(4, 2));
       // The receiver still expects 1, so a gap is refused just as a repeat is.
       auto second = lan_crypto::seal_record(p.host.send, Bytes(4, 3));
       return outcome(lan_crypto::open_record(p.controller.receive, *second));
     },
     LanCryptoError::MessageInvalid},
    {"wrong-direction key",
     [](Pair& p) {
       auto record = lan_crypto::seal_record(p.host.send, Bytes(4, 2));
       // The host tries to open its own record. Counter 1 is what its receive direction expects,
       // so the check gets as far as the tag, which fails because key and info belong to the other
       // direction.
       return outcome(lan_crypto::open_record(p.host.receive, *record));
     },
     LanCryptoError::AuthenticationFailed},
    {"record shorter than 24 bytes",
     [](Pair& p) { return outcome(lan_crypto::open_record(p.controller.receive, Bytes(23))); },
     LanCryptoError::MessageInvalid},
    {"record longer than 2,097,176 bytes",
     [](Pair& p) { return outcome(lan_crypto::open_record(p.controller.receive, Bytes(kLanMaxRecord + 1))); },
     LanCryptoError::TooLarge},
    {"sealing at the last counter",
     [](Pair& p) -> std::optional<LanCryptoError> {
       // The last counter value is not used for a record. The first attempt reports exhaustion and
       // fails the direction; the second meets the failed flag and gets the general error.
       p.host.send.next_counter = UINT64_MAX;
       auto record = lan_crypto::seal_record(p.host.send, Bytes(1));
       EXPECT_TRUE(p.host.send.failed);
       EXPECT_EQ(lan_crypto::seal_record(p.host.send, Bytes(1)).error(), LanCryptoError::MessageInvalid);
       return record ? std::nullopt : std::optional<LanCryptoError>(record.error());
     },
     LanCryptoError::CounterExhausted},
    {"opening at the last counter",
     [](Pair& p) {
       p.controller.receive.next_counter = UINT64_MAX;
       // 24 bytes is the smallest valid length, and the counter field of all FF equals the
       // expected UINT64_MAX. Neither a length nor a counter mismatch can thus hide the exhaustion
       // check.
       Bytes record(24, 0xff);
       return outcome(lan_crypto::open_record(p.controller.receive, record));
     },
     LanCryptoError::CounterExhausted},
};

TEST(LanRecords, EdgeCases) {
  for (const auto& c : kEdgeCases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    EXPECT_EQ(c.run(pair), c.expected);
  }
}

TEST(LanRecords, EveryFlippedBitIsRefused) {
  const Bytes plain = {'f', 'l', 'i', 'p', '!'};
  Pair sealer;
  const Bytes record = *lan_crypto::seal_record(sealer.host.send, plain);
  // Five bytes of plaintext make a 29-byte record, so 232 bits are tried. Each needs a fresh
  // receiver, because one refusal fails the direction.
  for (std::size_t bit = 0; bit < record.size() * 8; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    Bytes changed = record;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Pair pair;
    auto opened = lan_crypto::open_record(pair.controller.receive, changed);
    ASSERT_FALSE(opened);
    // The counter field is checked before the tag; every other bit is the tag's.
    EXPECT_EQ(opened.error(), bit < 64 ? LanCryptoError::MessageInvalid : LanCryptoError::AuthenticationFailed);
    EXPECT_TRUE(pair.controller.receive.failed);
    // A refused record uses up no counter.
    EXPECT_EQ(pair.controller.receive.next_counter, 1u);
  }
}

// Long records go through the vectorised paths of the AEAD: they must be libsodium's
// construction byte for byte, both ways, and a long record with a bad tag must never
// leave plaintext behind where it was opened.
TEST(LanRecords, LongRecordsAreTheIetfConstructionAndABadTagLeavesNoPlaintext) {
  ASSERT_GE(sodium_init(), 0);
  Pair pair;
  // The 13 extra bytes leave a tail that fills neither a 64-byte ChaCha20 block nor a 16-byte
  // Poly1305 block.
  Bytes plain(1024 * 1024 + 13);
  // i * 31 alone repeats every 256 bytes; the second term shifts the pattern by one every 4,096
  // bytes.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
  std::array<std::uint8_t, 12> nonce{};
  // Four zero bytes and then counter 1 big-endian put the 1 in the last byte of the nonce.
  nonce[11] = 1;
  const auto ad = lan_crypto::record_ad(pair.host.send.info, 1);
  const Bytes key(pair.host.send.key.data(), pair.host.send.key.data() + kLanKeyLen);
  auto record = lan_crypto::seal_record(pair.host.send, plain);
  ASSERT_TRUE(record);
  Bytes bare(plain.size());
  // The record is the counter in bytes 0 to 7, then the ciphertext, then the tag.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt_detached(bare.data(), nullptr, record->data() + 8, plain.size(),
                                                               record->data() + 8 + plain.size(), ad.data(),
                                                               ad.size(), nonce.data(), key.data()),
            0);
  EXPECT_EQ(bare, plain);

  // The other way: sealed bare, opened in place by the record layer.
  Bytes other(plain.size() + kLanRecordOverhead);
  // The counter field is written by hand and must be 1, the first value the host's receive
  // direction expects.
  other[7] = 1;
  const auto back_ad = lan_crypto::record_ad(pair.controller.send.info, 1);
  const Bytes back_key(pair.controller.send.key.data(), pair.controller.send.key.data() + kLanKeyLen);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(other.data() + 8, other.data() + 8 + plain.size(), nullptr,
                                                     plain.data(), plain.size(), back_ad.data(), back_ad.size(),
                                                     nullptr, nonce.data(), back_key.data());
  // Copied now, because opening in place overwrites the ciphertext with plaintext.
  Bytes tampered = other;
  auto opened = lan_crypto::open_record_in_place(pair.host.receive, other);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));

  // The last byte belongs to the tag, so counter and ciphertext stay intact.
  tampered.back() ^= 1;
  // The first pair has already taken counter 1 and would refuse this record for its counter,
  // before reaching the tag.
  Pair fresh;
  auto refused = lan_crypto::open_record_in_place(fresh.host.receive, tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LanCryptoError::AuthenticationFailed);
  // Plaintext would appear from byte 8 on, where the ciphertext starts. The buffer must not match
  // it there after the refusal.
  EXPECT_FALSE(std::equal(plain.begin(), plain.begin() + 4096, tampered.begin() + 8));
}

TEST(LanRecords, ErrorsCarryTheTransportCodes) {
  // MessageInvalid and BindingInvalid share one code, so a code cannot be turned back into a
  // single error value.
  const std::pair<LanCryptoError, const char*> table[] = {
      {LanCryptoError::AuthenticationFailed, "lan_authentication_failed"},
      {LanCryptoError::MessageInvalid, "lan_message_invalid"},
      {LanCryptoError::BindingInvalid, "lan_message_invalid"},
      {LanCryptoError::TooLarge, "lan_record_too_large"},
      {LanCryptoError::CounterExhausted, "lan_counter_exhausted"},
  };
  for (const auto& [error, code] : table) EXPECT_EQ(error.code(), code);
}

}  // namespace
}  // namespace velto::crypto
