// fuzz-deps: velto_crypto
// The host's login start on a KE1 from the input, against one fixed password record.
// Anything but 96 bytes of two valid elements around a nonce is MessageInvalid; an
// accepted KE1 always gives a 320-byte KE2 whose masking nonce and server nonce are
// the ones drawn, and a state that refuses an all-zero KE3.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velto/crypto/lan_password.h"

namespace {

using namespace velto::crypto;
namespace op = velto::crypto::opaque;

const LanSharePassword& record() {
  static const LanSharePassword r = [] {
    auto made = lan_crypto::register_share_password("Kq7vX2pL", "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c");
    if (!made) std::abort();
    return std::move(made).value();
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  op::ServerRandom random;
  random.masking_nonce.fill(0x11);
  random.nonce.fill(0x22);
  for (std::size_t i = 0; i < random.keyshare_seed.size(); ++i) random.keyshare_seed[i] = static_cast<std::uint8_t>(i);
  auto started = lan_crypto::server_login_start(record(), {data, size}, random);
  if (!started) {
    if (started.error() != LanCryptoError::MessageInvalid && started.error() != LanCryptoError::AuthenticationFailed) {
      std::abort();
    }
    return 0;
  }
  if (size != op::kKe1Len) std::abort();
  const auto& ke2 = started->first;
  if (std::memcmp(ke2.data() + op::kElementLen, random.masking_nonce.data(), op::kNonceLen) != 0) std::abort();
  if (std::memcmp(ke2.data() + op::kCredentialResponseLen, random.nonce.data(), op::kNonceLen) != 0) std::abort();
  const std::uint8_t zeros[op::kKe3Len] = {};
  if (lan_crypto::server_login_finish(started->second, zeros)) std::abort();
  return 0;
}
