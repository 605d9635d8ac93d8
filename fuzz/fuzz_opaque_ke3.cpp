// fuzz-deps: velto_crypto
// The host's login finish on a KE3 from the input, after a real KE1 and KE2 of fixed
// inputs (identity key stretching, so runs stay fast). Fewer than 64 bytes is
// MessageInvalid; only the client's own MAC as the first 64 bytes gives the session
// key, and then the client's key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "velto/crypto/opaque.h"

namespace {

namespace op = velto::crypto::opaque;

// One registration and one login are played through once with fixed secrets and nonces, and the
// host's pending login and the client's finished one are kept. Inputs of up to 8192 bytes are then
// offered to that same const host state, and its verdict is checked against a plain byte
// comparison with the client's KE3.
struct Fixed {
  op::ServerSetup setup;
  op::RegistrationRecord record;
  op::ServerLogin server;
  op::ClientFinish client;
};

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The static's initialiser runs at the first call only, so inputs after it do not repeat the
// costly group arithmetic.
const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed f;
    const auto password = bytes("Kq7vX2pL");
    const auto credential = bytes("6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c");
    // Password, credential, seed and this config have to be the same in registration and login, or
    // client_login_finish below fails and the process aborts.
    const op::Config config{std::vector<std::uint8_t>(56, 0x33), {}};
    for (std::size_t i = 0; i < 64; ++i) f.setup.oprf_seed[i] = static_cast<std::uint8_t>(i);
    std::uint8_t sk[32] = {};
    sk[0] = 7;
    if (!op::key_pair_from_private(sk, f.setup.server)) std::abort();
    op::ClientRandom random;
    random.blind[0] = 3;
    random.nonce.fill(0x44);
    random.keyshare_seed[0] = 9;
    auto reg = op::registration_request(password, random.blind);
    auto response = op::registration_response(reg->request, f.setup, credential);
    std::array<std::uint8_t, op::kNonceLen> nonce{};
    auto done = op::finalize_registration(password, random.blind, *response, {}, config, nonce);
    if (!done) std::abort();
    f.record = done->record;
    auto client = op::client_login_start(password, random);
    op::ServerRandom server_random;
    server_random.masking_nonce.fill(1);
    server_random.nonce.fill(2);
    server_random.keyshare_seed[0] = 5;
    auto server = op::server_login_start(f.setup, &f.record, credential, client->ke1, {}, config.context, server_random);
    if (!server) std::abort();
    // Reads server->ke2, so it has to run before server is moved into f.
    auto finished = op::client_login_finish(*client, password, server->ke2, {}, config);
    if (!finished) std::abort();
    f.server = std::move(*server);
    f.client = std::move(*finished);
    return f;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const Fixed& f = fixed();
  auto key = op::server_login_finish(f.server, {data, size});
  // The length test comes first so memcmp never reads past a short input. Bytes after the KE3 do
  // not count: 65 bytes whose first 64 match are right, 63 matching ones are not.
  const bool right = size >= op::kKe3Len && std::memcmp(data, f.client.ke3.data(), op::kKe3Len) == 0;
  if (!key) {
    if (right) std::abort();
    // Length alone decides which error is due: 63 bytes must give MessageInvalid, 64 wrong ones
    // AuthenticationFailed.
    if (size < op::kKe3Len && key.error() != op::OpaqueError::MessageInvalid) std::abort();
    if (size >= op::kKe3Len && key.error() != op::OpaqueError::AuthenticationFailed) std::abort();
    return 0;
  }
  if (!right) std::abort();
  if (std::memcmp(key->data(), f.client.session_key.data(), op::kSessionKeyLen) != 0) std::abort();
  return 0;
}
