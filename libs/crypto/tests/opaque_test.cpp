/*
 * Runs OPAQUE registration and login on inputs fixed by published vectors and compares messages,
 * keys and intermediate values as hex text. Registration goes through request, response and
 * finalize and yields a record that the server side of a login takes. Login then passes KE1, KE2
 * and KE3, and the server gets its session key only from the last step. A fixture repeats this for
 * one vector so that tests can alter a message, password or context and see the refusal. The
 * remaining tests cover the record's byte form and compare the Argon2id stretch with libargon2.
 */
#include "velto/crypto/opaque.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>

#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/crypto/lan_password.h"

namespace velto::crypto::opaque {
namespace {

using Buffer = std::vector<std::uint8_t>;

Buffer unhex(const std::string& text) { return hex_decode(text).value(); }
std::string hex(std::span<const std::uint8_t> b) { return hex_encode(b); }

// The vector file is an array at top level, so the fallback is an empty array and the callers'
// checks on the number of runs fail instead of a lookup.
nlohmann::json load_vectors() {
  std::ifstream in(std::string(VELTO_SHARED_DIR) + "/vectors/opaque-3dh-ristretto255-sha512.json");
  EXPECT_TRUE(in.good()) << "vector file missing under " << VELTO_SHARED_DIR;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse_strict(text.str());
  EXPECT_TRUE(doc) << doc.error();
  return doc ? std::move(*doc) : nlohmann::json::array();
}

// The size is checked before copying, so a vector field of the wrong length cannot write past the
// array. ASSERT returns only from this helper: the failure is recorded, but the calling code goes
// on.
template <std::size_t N>
void set(SecretArray<N>& out, const std::string& text) {
  const Buffer b = unhex(text);
  ASSERT_EQ(b.size(), N);
  std::copy(b.begin(), b.end(), out.data());
}
// The same length rule for fields held in a plain std::array.
template <std::size_t N>
void set(std::array<std::uint8_t, N>& out, const std::string& text) {
  const Buffer b = unhex(text);
  ASSERT_EQ(b.size(), N);
  std::copy(b.begin(), b.end(), out.data());
}

// One real run of a vector, every random input taken from it.
struct VectorRun {
  nlohmann::json v;
  Buffer password, credential, client_identity, server_identity;
  ServerSetup setup;
  Config config;
  Identities ids;

  explicit VectorRun(nlohmann::json vector) : v(std::move(vector)) {
    const auto& in = v["inputs"];
    // A vector without a password gives an empty buffer. The optional identities are tested with
    // contains first, because operator[] on a const json object is undefined for a missing key.
    password = unhex(in.value("password", ""));
    credential = unhex(in["credential_identifier"]);
    if (in.contains("client_identity")) client_identity = unhex(in["client_identity"]);
    if (in.contains("server_identity")) server_identity = unhex(in["server_identity"]);
    // Built after both identity buffers are filled; an identity absent from the vector stays
    // empty.
    ids = Identities{client_identity, server_identity};
    set(setup.oprf_seed, in["oprf_seed"]);
    // The public key is derived from the private one and then compared with the vector, so a wrong
    // derivation shows here and not later as a mismatch in KE2.
    EXPECT_TRUE(key_pair_from_private(unhex(in["server_private_key"]), setup.server));
    EXPECT_EQ(hex(setup.server.public_key), in["server_public_key"]);
    config.context = unhex(v["config"]["Context"]);
  }

  // Login has its own blind, separate from the one used at registration.
  ClientRandom client_random() const {
    ClientRandom r;
    const auto& in = v["inputs"];
    set(r.blind, in["blind_login"]);
    set(r.nonce, in["client_nonce"]);
    set(r.keyshare_seed, in["client_keyshare_seed"]);
    return r;
  }
  ServerRandom server_random() const {
    ServerRandom r;
    const auto& in = v["inputs"];
    set(r.masking_nonce, in["masking_nonce"]);
    set(r.nonce, in["server_nonce"]);
    set(r.keyshare_seed, in["server_keyshare_seed"]);
    return r;
  }

  // Plays both sides of registration and checks the two messages on the way. A null trace is
  // accepted when the caller does not need the intermediate values. Failures use EXPECT because
  // the function returns a value.
  Registered register_password(Trace* trace) const {
    const auto& in = v["inputs"];
    Scalar blind;
    set(blind, in["blind_registration"]);
    std::array<std::uint8_t, kNonceLen> nonce{};
    set(nonce, in["envelope_nonce"]);
    auto request = registration_request(password, blind);
    EXPECT_TRUE(request);
    EXPECT_EQ(hex(request->request), v["outputs"]["registration_request"]);
    auto response = registration_response(request->request, setup, credential, trace);
    EXPECT_TRUE(response);
    EXPECT_EQ(hex(*response), v["outputs"]["registration_response"]);
    // Takes the same blind as the request: the client has to remove it from the server's response,
    // and another blind would give a different OPRF output.
    auto registered = finalize_registration(password, blind, *response, ids, config, nonce, trace);
    EXPECT_TRUE(registered);
    return std::move(registered).value();
  }
};

// The vectors store the flag as text, so it is compared with "True" and not read as a boolean.
std::vector<nlohmann::json> vectors(bool fake) {
  std::vector<nlohmann::json> out;
  for (const auto& v : load_vectors()) {
    if ((v["config"]["Fake"] == "True") == fake) out.push_back(v);
  }
  return out;
}

// Order matters: the record from registration is an input to the server's login, and each login
// message is an input to the other side's next step.
TEST(OpaqueVectors, RealRunsReproduceEveryByte) {
  const auto runs = vectors(false);
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& vector : runs) {
    VectorRun run(vector);
    const auto& mid = vector["intermediates"];
    const auto& outs = vector["outputs"];
    SCOPED_TRACE(run.client_identity.empty() ? "default identities" : "named identities");

    // Registration and the two sides of the login get separate traces, so a value checked below
    // comes from the step named and cannot be left over from another.
    Trace reg;
    Registered registered = run.register_password(&reg);
    EXPECT_EQ(hex(registered.record.serialize()), outs["registration_upload"]);
    EXPECT_EQ(hex(registered.export_key.span()), outs["export_key"]);
    EXPECT_EQ(hex(reg.oprf_key.span()), mid["oprf_key"]);
    EXPECT_EQ(hex(reg.randomized_password.span()), mid["randomized_password"]);
    EXPECT_EQ(hex(reg.masking_key.span()), mid["masking_key"]);
    EXPECT_EQ(hex(reg.auth_key.span()), mid["auth_key"]);
    EXPECT_EQ(hex(reg.envelope.span()), mid["envelope"]);
    EXPECT_EQ(hex(reg.client_public_key.span()), mid["client_public_key"]);

    auto client = client_login_start(run.password, run.client_random());
    ASSERT_TRUE(client);
    EXPECT_EQ(hex(client->ke1), outs["KE1"]);

    Trace server_trace;
    // The null argument is the masking key override that the fake run uses; here the record
    // supplies that key.
    auto server = server_login_start(run.setup, &registered.record, run.credential, client->ke1, run.ids,
                                     run.config.context, run.server_random(), nullptr, &server_trace);
    ASSERT_TRUE(server);
    EXPECT_EQ(hex(server->ke2), outs["KE2"]);
    EXPECT_EQ(hex(server_trace.handshake_secret.span()), mid["handshake_secret"]);
    EXPECT_EQ(hex(server_trace.server_mac_key.span()), mid["server_mac_key"]);
    EXPECT_EQ(hex(server_trace.client_mac_key.span()), mid["client_mac_key"]);

    Trace client_trace;
    auto finished = client_login_finish(*client, run.password, server->ke2, run.ids, run.config, &client_trace);
    ASSERT_TRUE(finished);
    EXPECT_EQ(hex(finished->ke3), outs["KE3"]);
    EXPECT_EQ(hex(finished->session_key.span()), outs["session_key"]);
    EXPECT_EQ(hex(finished->export_key.span()), outs["export_key"]);
    // Equal to the registration value although the login blind is a different input, because
    // unblinding removes it. The export key repeats for the same reason.
    EXPECT_EQ(hex(client_trace.randomized_password.span()), mid["randomized_password"]);
    EXPECT_EQ(hex(client_trace.handshake_secret.span()), mid["handshake_secret"]);

    // The server releases its session key only once KE3 has been checked, and it must equal the
    // client's.
    auto key = server_login_finish(*server, finished->ke3);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->span()), outs["session_key"]);
  }
}

// Covers the answer for a client with no record. KE1 comes straight from the vector since no
// client runs, and the comparison ends at KE2.
TEST(OpaqueVectors, FakeRunReproducesKe2) {
  const auto runs = vectors(true);
  ASSERT_EQ(runs.size(), 1u);
  const auto& v = runs[0];
  const auto& in = v["inputs"];
  VectorRun run(v);
  // The vector's client key pair stands in the setup's fake slot, where the server finds a client
  // public key when no record is given.
  ASSERT_TRUE(key_pair_from_private(unhex(in["client_private_key"]), run.setup.fake));
  EXPECT_EQ(hex(run.setup.fake.public_key), in["client_public_key"]);
  Hash masking_key;
  set(masking_key, in["masking_key"]);
  // The null record selects the fake path; the masking key is passed in so that KE2 can be
  // reproduced.
  auto server = server_login_start(run.setup, nullptr, run.credential, unhex(in["KE1"]), run.ids,
                                   run.config.context, run.server_random(), &masking_key);
  ASSERT_TRUE(server);
  EXPECT_EQ(hex(server->ke2), v["outputs"]["KE2"]);
}

// A fresh registration and login of the first vector's password with its inputs.
class OpaqueLogin : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can rely on the record and
  // client state being filled.
  void SetUp() override {
    auto runs = vectors(false);
    ASSERT_FALSE(runs.empty());
    run_ = std::make_unique<VectorRun>(runs[0]);
    record_ = run_->register_password(nullptr).record;
    auto client = client_login_start(run_->password, run_->client_random());
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  // Gives empty identities, as the client calls in the fixture's tests do. Both ends must use the
  // same ones, since they go into the authenticated transcript.
  OpaqueResult<ServerLogin> server_start(Bytes ke1) {
    return server_login_start(run_->setup, &record_, run_->credential, ke1, {}, run_->config.context,
                              run_->server_random());
  }

  // Held by pointer because VectorRun has no default constructor and its vector is only loaded in
  // SetUp.
  std::unique_ptr<VectorRun> run_;
  RegistrationRecord record_;
  ClientLogin client_;
};

// KE2 is 320 bytes: evaluated element at 0, masking nonce at 32, masked response at 64, server
// nonce at 192, keyshare at 224, MAC from 256 to 319. Only failure is required, not a particular
// error, since a changed element may fail to decode while other fields fail authentication.
TEST_F(OpaqueLogin, TamperedKe2ByteFailsInEveryField) {
  auto server = server_start(client_.ke1);
  ASSERT_TRUE(server);
  // evaluated element, masking nonce, masked response, server nonce, keyshare, MAC
  for (const std::size_t at : {0u, 40u, 70u, 200u, 230u, 260u, 319u}) {
    auto ke2 = server->ke2;
    ke2[at] ^= 0x01;
    auto finished = client_login_finish(client_, run_->password, ke2, {}, run_->config);
    ASSERT_FALSE(finished) << "byte " << at;
  }
}

TEST_F(OpaqueLogin, TamperedKe3ByteFails) {
  auto server = server_start(client_.ke1);
  ASSERT_TRUE(server);
  auto finished = client_login_finish(client_, run_->password, server->ke2, {}, run_->config);
  ASSERT_TRUE(finished);
  // First, middle and last byte of the 64-byte MAC, so a comparison that stopped early would be
  // caught.
  for (const std::size_t at : {0u, 31u, 63u}) {
    auto ke3 = finished->ke3;
    ke3[at] ^= 0x80;
    auto key = server_login_finish(*server, ke3);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), OpaqueError::AuthenticationFailed);
  }
  // A short KE3 is a format error and is told apart from a wrong MAC.
  EXPECT_EQ(server_login_finish(*server, Bytes(finished->ke3).first(63)).error(), OpaqueError::MessageInvalid);
  // Bytes after the first 64 are not examined.
  Buffer longer(finished->ke3.begin(), finished->ke3.end());
  longer.push_back(0xff);
  // The same server state still accepts the right MAC after the refusals above, so a failed finish
  // does not use it up.
  EXPECT_TRUE(server_login_finish(*server, longer));
}

TEST_F(OpaqueLogin, WrongPasswordOrContextFails) {
  auto server = server_start(client_.ke1);
  ASSERT_TRUE(server);
  Buffer wrong = run_->password;
  // One flipped bit is enough: the client derives a different randomized password and cannot
  // authenticate the masked response. back() needs the vector's password to be non-empty.
  wrong.back() ^= 0x01;
  auto finished = client_login_finish(client_, wrong, server->ke2, {}, run_->config);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), OpaqueError::AuthenticationFailed);

  // The context is hashed into the transcript, so with the right password it is the server's MAC
  // that no longer matches.
  Config other = run_->config;
  other.context.push_back('!');
  finished = client_login_finish(client_, run_->password, server->ke2, {}, other);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), OpaqueError::AuthenticationFailed);
}

TEST_F(OpaqueLogin, IdentityAndNonCanonicalElementsAreRefused) {
  // The all-zero encoding, and p + 1 (the field's first non-canonical encoding of 1).
  std::array<std::uint8_t, 32> identity{};
  // Bytes run least significant first. p = 2^255 - 19 is ed, then thirty ff, then 7f; adding 1
  // turns only the first byte into ee.
  std::array<std::uint8_t, 32> non_canonical{};
  non_canonical.fill(0xff);
  non_canonical[0] = 0xee;
  non_canonical[31] = 0x7f;
  for (const auto& bad : {identity, non_canonical}) {
    // KE1 is blinded element, client nonce and keyshare of 32 bytes each, so the second element
    // starts at 64.
    for (const std::size_t at : {0u, 64u}) {  // blinded element, client keyshare
      auto ke1 = client_.ke1;
      std::copy(bad.begin(), bad.end(), ke1.begin() + at);
      auto server = server_start(ke1);
      ASSERT_FALSE(server) << "KE1 at " << at;
      EXPECT_EQ(server.error(), OpaqueError::MessageInvalid);
    }
  }
  auto server = server_start(client_.ke1);
  ASSERT_TRUE(server);
  // Zeroing a group element gives MessageInvalid, not AuthenticationFailed: it is refused as an
  // encoding, whatever the MAC would say.
  for (const std::size_t at : {0u, 224u}) {  // evaluated element, server keyshare
    auto ke2 = server->ke2;
    std::fill(ke2.begin() + at, ke2.begin() + at + 32, 0);
    auto finished = client_login_finish(client_, run_->password, ke2, {}, run_->config);
    ASSERT_FALSE(finished) << "KE2 at " << at;
    EXPECT_EQ(finished.error(), OpaqueError::MessageInvalid);
  }
}

// KE1 one byte short and KE2 one byte long are both refused. This is stricter than KE3, where
// extra bytes at the end are ignored.
TEST_F(OpaqueLogin, WrongSizesAreMessageInvalid) {
  const Buffer ke1(client_.ke1.begin(), client_.ke1.end() - 1);
  EXPECT_EQ(server_start(ke1).error(), OpaqueError::MessageInvalid);
  auto server = server_start(client_.ke1);
  ASSERT_TRUE(server);
  Buffer ke2(server->ke2.begin(), server->ke2.end());
  ke2.push_back(0);
  EXPECT_EQ(client_login_finish(client_, run_->password, ke2, {}, run_->config).error(), OpaqueError::MessageInvalid);
}

TEST(OpaqueRecord, SerializesTo192BytesAndBack) {
  RegistrationRecord record;
  // The public key has to be a real group element because parse checks it; the masking key may be
  // any bytes. The 192 bytes are 32 of public key, 64 of masking key and 96 of envelope.
  record.client_public_key = random_key_pair().public_key;
  randombytes_buf(record.masking_key.data(), kHashLen);
  const auto bytes = record.serialize();
  auto parsed = RegistrationRecord::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->serialize(), bytes);
  auto bad = bytes;
  // The first 32 bytes hold the client public key, and the all-zero encoding is the identity,
  // which parse refuses.
  std::fill(bad.begin(), bad.begin() + 32, 0);
  EXPECT_FALSE(RegistrationRecord::parse(bad));
}

TEST(LanArgon2id, MatchesLibargon2OnAFixedValue) {
  // A fixed 64-byte input (what the stretch sees: an OPRF output).
  const Buffer input = unhex(
      "d1d6f4a3b2c1e0f9a8b7c6d5e4f30211ffeeddccbbaa99887766554433221100"
      "0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0");
  std::array<std::uint8_t, 64> ours{};
  ASSERT_TRUE(lan_crypto::argon2id_stretch(input, ours));
  std::array<std::uint8_t, 64> reference{};
  const std::array<std::uint8_t, 16> salt{};
  // The leading arguments are passes, memory in KiB and lanes: 2, 19456 (19 MiB) and 1. Changing
  // one of them inside the stretch changes the randomized password, so existing registrations
  // would stop working; this comparison catches that.
  ASSERT_EQ(argon2id_hash_raw(2, 19456, 1, input.data(), input.size(), salt.data(), salt.size(), reference.data(),
                              reference.size()),
            ARGON2_OK);
  EXPECT_EQ(hex(ours), hex(reference));
}

}  // namespace
}  // namespace velto::crypto::opaque
