/*
 * Checks the Noise XX handshake and its stateless transport against published vectors, against
 * refused or damaged input, and against a direct libsodium call. A handshake takes three messages,
 * written by initiator, responder and initiator, and the other side must read one before the next
 * can be written. After the third, both states turn into transports whose seal and open take the
 * nonce from the caller, so the tests keep their own counters. The vector test also presets the
 * ephemeral keys through the test seam, because fresh random ones could not reproduce published
 * bytes.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "velto/common/encoding.h"
#include "velto/common/json.h"

#include "support/noise_test_seam.h"
#include "support/test_bytes.h"
#include "velto/crypto/noise.h"

namespace velto::crypto::noise {
namespace {

using testing::fixed;
using testing::from_hex;

std::string to_hex(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

// Uses EXPECT because ASSERT can only return from a void function. On a parse failure the fallback
// still has an empty "vectors" array, so the caller stops at its count check instead of throwing
// on a missing key.
nlohmann::json load_vectors() {
  std::ifstream in(std::string(VELTO_SHARED_DIR) + "/vectors/noise-xx-25519-chachapoly-blake2s.json");
  EXPECT_TRUE(in.good()) << "vector file missing under " << VELTO_SHARED_DIR;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse_strict(text.str());
  EXPECT_TRUE(doc) << doc.error();
  return doc ? std::move(*doc) : nlohmann::json::object({{"vectors", nlohmann::json::array()}});
}

std::string bytes_text(const SecretBytes& bytes) { return to_hex(bytes.span()); }

// Runs both sides through every message of a published vector: handshake messages
// alternate initiator/responder, then transport messages keep alternating with nonces
// counted per direction.
TEST(NoiseVectors, ReproducesEveryCiphertextAndTheHandshakeHash) {
  const auto doc = load_vectors();
  ASSERT_EQ(doc.at("vectors").size(), 2u);
  for (const auto& v : doc.at("vectors")) {
    SCOPED_TRACE(v.at("source").get<std::string>());
    ASSERT_EQ(v.at("name"), kProtocolName);
    const auto init_static = from_hex(v.at("init_static").get<std::string>());
    const auto resp_static = from_hex(v.at("resp_static").get<std::string>());
    const auto init_eph = from_hex(v.at("init_ephemeral").get<std::string>());
    const auto resp_eph = from_hex(v.at("resp_ephemeral").get<std::string>());
    auto init = HandshakeState::initiator(fixed<32>(init_static), from_hex(v.at("init_prologue").get<std::string>()));
    auto resp = HandshakeState::responder(fixed<32>(resp_static), from_hex(v.at("resp_prologue").get<std::string>()));
    // Must come before the first write: the ephemeral public key opens messages 1 and 2 and feeds
    // the later keys.
    NoiseTestSeam::preset_ephemeral(init, fixed<32>(init_eph));
    NoiseTestSeam::preset_ephemeral(resp, fixed<32>(resp_eph));

    // Empty until the third message completes both handshakes.
    std::optional<StatelessTransport> init_transport;
    std::optional<StatelessTransport> resp_transport;
    // One counter per direction. Message 3 is odd, so the responder sends it with nonce 0; message
    // 4 is the initiator's nonce 0, and message 5 the responder's nonce 1.
    std::uint64_t nonce_init_to_resp = 0;
    std::uint64_t nonce_resp_to_init = 0;
    const auto& messages = v.at("messages");
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const auto payload = from_hex(messages[i].at("payload").get<std::string>());
      const std::string expected = messages[i].at("ciphertext").get<std::string>();
      const bool from_initiator = i % 2 == 0;
      if (i < 3) {
        auto& writer = from_initiator ? init : resp;
        auto& reader = from_initiator ? resp : init;
        auto message = writer.write_message(payload);
        ASSERT_TRUE(message) << message.error();
        EXPECT_EQ(to_hex(*message), expected);
        auto read = reader.read_message(*message);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(bytes_text(*read), to_hex(payload));
        if (i == 2) {
          ASSERT_TRUE(init.is_complete());
          ASSERT_TRUE(resp.is_complete());
          EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
          // Not each vector has to carry the hash; without it, the equality of the two sides is
          // the check.
          if (v.contains("handshake_hash")) {
            EXPECT_EQ(to_hex(init.handshake_hash()), v.at("handshake_hash").get<std::string>());
          }
          // Each side learned the other's static key from the handshake alone: the initiator from
          // message 2, the responder from message 3.
          ASSERT_EQ(init.remote_static(), resp.local_static());
          ASSERT_EQ(resp.remote_static(), init.local_static());
          auto ti = init.into_transport();
          auto tr = resp.into_transport();
          ASSERT_TRUE(ti && tr);
          init_transport.emplace(*ti);
          resp_transport.emplace(*tr);
        }
        continue;
      }
      // Dereferencing is valid here because reaching index 3 means the step at index 2 has filled
      // both transports.
      auto& sender = from_initiator ? *init_transport : *resp_transport;
      auto& receiver = from_initiator ? *resp_transport : *init_transport;
      // A reference, so the increment at the end of the pass moves only the counter of this
      // direction.
      std::uint64_t& nonce = from_initiator ? nonce_init_to_resp : nonce_resp_to_init;
      auto sealed = sender.seal(nonce, {}, payload);
      ASSERT_TRUE(sealed) << sealed.error();
      EXPECT_EQ(to_hex(*sealed), expected);
      auto opened = receiver.open(nonce, {}, *sealed);
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(bytes_text(*opened), to_hex(payload));
      ++nonce;
    }
  }
}

// Members initialize in declaration order, so the prologue and key pairs must stay above the two
// states built from them.
struct Pair {
  std::vector<std::uint8_t> prologue{'p', 'r', 'o'};
  KeyPair init_static = generate_keypair();
  KeyPair resp_static = generate_keypair();
  HandshakeState init = HandshakeState::initiator(init_static.private_key.span(), prologue);
  HandshakeState resp = HandshakeState::responder(resp_static.private_key.span(), prologue);
};

TEST(NoiseHandshake, MessagesOutOfTurnAreRefused) {
  Pair p;
  EXPECT_FALSE(p.resp.write_message({}));
  // The junk has the length of a bare first message. The initiator refuses it because its own turn
  // is to write.
  std::vector<std::uint8_t> junk(32, 9);
  EXPECT_FALSE(p.init.read_message(junk));
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1);
  EXPECT_FALSE(p.init.write_message({}));
  ASSERT_TRUE(p.resp.read_message(*m1));
  // A second copy of message 1 is refused because the responder now has to write.
  EXPECT_FALSE(p.resp.read_message(*m1));
  EXPECT_FALSE(p.init.into_transport());
}

// A damaged or truncated message must leave the reader able to take the real one.
TEST(NoiseHandshake, FailedReadLeavesTheStateUntouched) {
  Pair p;
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1);
  // One byte short of the 32-byte ephemeral key that makes up an empty first message.
  EXPECT_FALSE(p.resp.read_message(std::vector<std::uint8_t>(m1->begin(), m1->begin() + 31)));
  ASSERT_TRUE(p.resp.read_message(*m1));
  auto m2 = p.resp.write_message({});
  ASSERT_TRUE(m2);
  const Hash before = p.init.handshake_hash();
  // Message 2 is 96 bytes: ephemeral key 0 to 31, encrypted static key with its tag 32 to 79, tag
  // of the empty payload 80 to 95. Damage at 95 shows up only after the static key has decrypted,
  // so the reader must drop that key again as well as restore the hash.
  for (std::size_t at : {0ul, 40ul, 95ul}) {
    auto bad = *m2;
    bad[at] ^= 0x01;
    EXPECT_FALSE(p.init.read_message(bad)) << at;
    EXPECT_EQ(p.init.handshake_hash(), before);
    EXPECT_FALSE(p.init.remote_static().has_value());
    EXPECT_EQ(p.init.messages_done(), 1);
  }
  ASSERT_TRUE(p.init.read_message(*m2));
  auto m3 = p.init.write_message({});
  ASSERT_TRUE(m3);
  auto bad = *m3;
  // The last byte belongs to the payload tag, so this failure also comes after the static key was
  // decrypted.
  bad.back() ^= 0x80;
  EXPECT_FALSE(p.resp.read_message(bad));
  EXPECT_FALSE(p.resp.is_complete());
  ASSERT_TRUE(p.resp.read_message(*m3));
  EXPECT_EQ(p.init.handshake_hash(), p.resp.handshake_hash());
}

TEST(NoiseHandshake, DifferentProloguesDoNotAgree) {
  Pair p;
  auto other = HandshakeState::responder(p.resp_static.private_key.span(), std::vector<std::uint8_t>{'x'});
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1);
  // Message 1 has no encrypted part, so a prologue mismatch cannot show yet. It surfaces in
  // message 2, whose tags cover the handshake hash that the prologue went into.
  ASSERT_TRUE(other.read_message(*m1));
  auto m2 = other.write_message({});
  ASSERT_TRUE(m2);
  EXPECT_FALSE(p.init.read_message(*m2));
}

TEST(NoiseHandshake, LowOrderEphemeralIsRefused) {
  Pair p;
  ASSERT_TRUE(p.resp.read_message(std::vector<std::uint8_t>(32, 0)));  // an e token needs no DH
  EXPECT_FALSE(p.resp.write_message({}));                            // ee gives the all-zero secret
  // A failed write does not count as a message: only the read of message 1 is done.
  EXPECT_EQ(p.resp.messages_done(), 1);
}

TEST(NoiseTransport, ExplicitNoncesInAnyOrderAndTheReservedNonce) {
  Pair p;
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1 && p.resp.read_message(*m1));
  auto m2 = p.resp.write_message({});
  ASSERT_TRUE(m2 && p.init.read_message(*m2));
  auto m3 = p.init.write_message({});
  ASSERT_TRUE(m3 && p.resp.read_message(*m3));
  auto a = p.init.into_transport();
  auto b = p.resp.into_transport();
  ASSERT_TRUE(a && b);
  const std::vector<std::uint8_t> text{1, 2, 3};
  // Nonce 7 is sealed before 2 and opened after it, so neither side may demand rising nonces.
  // Tracking replays is left to the caller.
  auto at7 = a->seal(7, {}, text);
  auto at2 = a->seal(2, {}, text);
  ASSERT_TRUE(at7 && at2);
  EXPECT_NE(*at7, *at2);
  EXPECT_TRUE(b->open(2, {}, *at2));
  EXPECT_TRUE(b->open(7, {}, *at7));
  EXPECT_FALSE(b->open(8, {}, *at7));
  EXPECT_FALSE(a->open(7, {}, *at7));  // a direction's key opens only the other side's
  EXPECT_FALSE(a->seal(kMaxNonce, {}, text));
  // The limit applies to the sealed size, text plus tag: one byte over is refused, and the exact
  // fit on the next call passes.
  EXPECT_FALSE(a->seal(0, {}, std::vector<std::uint8_t>(kMaxMessageLen - kTagLen + 1)));
  EXPECT_TRUE(a->seal(0, {}, std::vector<std::uint8_t>(kMaxMessageLen - kTagLen)));
}

// The explicit nonce goes in as 32 zero bits and then the counter little-endian.
TEST(NoiseTransport, NonceLayout) {
  // sodium_init gives 1 when the library was already initialized, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  Key send;
  Key receive;
  for (std::size_t i = 0; i < kKeyLen; ++i) send[i] = static_cast<std::uint8_t>(i + 1);
  const StatelessTransport transport(send, receive);
  const std::vector<std::uint8_t> text{'r', 'e', 'c', 'o', 'r', 'd'};
  // The eight counter bytes all differ, so a wrong byte order cannot pass: 0x01..08 must appear in
  // the nonce as 8, 7, down to 1 after four zero bytes.
  auto sealed = transport.seal(0x0102030405060708ull, {}, text);
  ASSERT_TRUE(sealed);
  const std::uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<std::uint8_t> expected(text.size() + kTagLen);
  unsigned long long len = 0;
  // The null pointer with length 0 is the empty associated data, matching the {} given to seal.
  crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &len, text.data(), text.size(), nullptr, 0, nullptr,
                                            nonce, send.data());
  EXPECT_EQ(*sealed, expected);
}

}  // namespace
}  // namespace velto::crypto::noise
