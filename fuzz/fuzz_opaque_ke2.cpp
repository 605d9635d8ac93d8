// fuzz-deps: velto_crypto
// The controller's login finish on a KE2 from the input, after a KE1 of fixed inputs
// against a fixed registration (identity key stretching, so runs stay fast). Anything
// but 320 bytes is MessageInvalid; since the server MAC covers the whole KE2, only the
// host's own KE2 finishes, and its KE3 then gives the host the same session key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "velto/crypto/opaque.h"

namespace {

namespace op = velto::crypto::opaque;

struct Fixed {
  op::ClientLogin client;
  op::ServerLogin server;
  op::Config config;
};

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
const auto kPassword = bytes("Kq7vX2pL");

const Fixed& fixed() {
  static const Fixed f = [] {
    Fixed f;
    const auto credential = bytes("6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c");
    f.config = op::Config{std::vector<std::uint8_t>(56, 0x33), {}};
    op::ServerSetup setup;
    for (std::size_t i = 0; i < 64; ++i) setup.oprf_seed[i] = static_cast<std::uint8_t>(i);
    std::uint8_t sk[32] = {};
    sk[0] = 7;
    if (!op::key_pair_from_private(sk, setup.server)) std::abort();
    op::ClientRandom random;
    random.blind[0] = 3;
    random.nonce.fill(0x44);
    random.keyshare_seed[0] = 9;
    auto reg = op::registration_request(kPassword, random.blind);
    auto response = op::registration_response(reg->request, setup, credential);
    std::array<std::uint8_t, op::kNonceLen> nonce{};
    auto done = op::finalize_registration(kPassword, random.blind, *response, {}, f.config, nonce);
    if (!done) std::abort();
    auto client = op::client_login_start(kPassword, random);
    op::ServerRandom server_random;
    server_random.masking_nonce.fill(1);
    server_random.nonce.fill(2);
    server_random.keyshare_seed[0] = 5;
    auto server = op::server_login_start(setup, &done->record, credential, client->ke1, {}, f.config.context,
                                         server_random);
    if (!server) std::abort();
    f.client = std::move(*client);
    f.server = std::move(*server);
    return f;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const Fixed& f = fixed();
  auto finished = op::client_login_finish(f.client, kPassword, {data, size}, {}, f.config);
  if (!finished) {
    if (size != op::kKe2Len && finished.error() != op::OpaqueError::MessageInvalid) std::abort();
    return 0;
  }
  if (size != op::kKe2Len) std::abort();
  // The server MAC covers the whole KE2 through the transcript: only the host's own
  // message can finish, and then with the host's keys.
  if (std::memcmp(data, f.server.ke2.data(), op::kKe2Len) != 0) std::abort();
  auto key = op::server_login_finish(f.server, finished->ke3);
  if (!key || std::memcmp(key->data(), finished->session_key.data(), op::kSessionKeyLen) != 0) std::abort();
  return 0;
}
