#pragma once
// The cryptographic half of a LAN password login: OPAQUE-3DH (ristretto255, SHA-512,
// Argon2id key stretching) bound to the share by its context and credential identifier,
// the share's in-memory password record, and the protocol constants both sides know.
// The socket half lives in the desktop application's LAN module.
//
// Argon2id takes about 75 ms and 19 MiB: register_share_password and
// client_login_finish run only on blocking threads, never on a runtime worker or the
// GTK thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/result.h"
#include "velto/common/secret.h"
#include "velto/crypto/lan_records.h"
#include "velto/crypto/opaque.h"

namespace velto::crypto {

inline constexpr std::string_view kLanOpaqueLabel = "velto-lan-opaque-v1";
inline constexpr std::size_t kLanOpaqueContextLen = 56;  // label, NUL, lower-case share id
inline constexpr std::string_view kLanPasswordMagic = "VLTOLAN1";
inline constexpr std::size_t kLanPasswordFirstFrameLen = 44;  // magic and share id
// The plaintext of the host's first record (counter 1), which proves its keys.
inline constexpr std::string_view kLanKeyConfirmation = "velto-lan-opaque-confirmed";
static_assert(kLanKeyConfirmation.size() == 26);
inline constexpr std::size_t kLanKeyConfirmationRecordLen = 50;
inline constexpr std::size_t kLanPasswordMin = 8;
inline constexpr std::size_t kLanPasswordMax = 128;

// Argon2id v0x13, 19456 KiB, 2 passes, one lane, 16 zero salt bytes, 64 bytes out.
inline constexpr unsigned long long kLanArgon2Opslimit = 2;
inline constexpr std::size_t kLanArgon2Memlimit = 19456 * 1024;

struct LanOpaqueContext {
  std::string share_id;  // lower-case hyphenated
  std::vector<std::uint8_t> context;
};

// The share's password record: never written anywhere and free of the password.
struct LanSharePassword {
  std::string share_id;
  std::vector<std::uint8_t> context;
  opaque::ServerSetup server_setup;
  opaque::RegistrationRecord password_file;
};

// The host's half-way state between KE2 and KE3.
struct LanServerLogin {
  opaque::ServerLogin opaque;
  std::vector<std::uint8_t> context;
};

// The controller's state between KE1 and KE2; holds no password.
struct LanClientLogin {
  opaque::ClientLogin opaque;
  std::vector<std::uint8_t> context;
};

struct LanClientFinish {
  std::array<std::uint8_t, opaque::kKe3Len> ke3{};
  LanKeyMaterial material;
};

namespace lan_crypto {

// BindingInvalid unless the text is a UUID in one of its forms.
LanCryptoResult<LanOpaqueContext> opaque_context(std::string_view share_id);

// 8..128 ASCII letters and digits.
bool password_allowed(std::string_view password) noexcept;

// The Argon2id stretch of the login (libsodium); false when it cannot get its memory.
bool argon2id_stretch(std::span<const std::uint8_t> input, std::span<std::uint8_t, opaque::kHashLen> out);

// The whole registration, both roles locally, with fresh randomness. MessageInvalid for
// a password outside the rule or a failed step, BindingInvalid for a share id that is
// not a UUID.
LanCryptoResult<LanSharePassword> register_share_password(std::string_view password, std::string_view share_id);

// "VLTOLAN1" || share id.
std::array<std::uint8_t, kLanPasswordFirstFrameLen> password_first_frame(std::string_view share_id);
// The controller's checks of the first frame: 44 bytes, the magic, 36 bytes of UTF-8.
// The share id as it came, or MessageInvalid.
LanCryptoResult<std::string> read_password_first_frame(std::span<const std::uint8_t> frame);

// Host. MessageInvalid unless KE1 is 96 bytes of two valid elements around the nonce.
LanCryptoResult<std::pair<std::array<std::uint8_t, opaque::kKe2Len>, LanServerLogin>> server_login_start(
    const LanSharePassword& record, std::span<const std::uint8_t> ke1);
LanCryptoResult<std::pair<std::array<std::uint8_t, opaque::kKe2Len>, LanServerLogin>> server_login_start(
    const LanSharePassword& record, std::span<const std::uint8_t> ke1, const opaque::ServerRandom& random);
// MessageInvalid under 64 bytes (only the first 64 count), AuthenticationFailed when the
// client's MAC does not verify. The material is {session key, context}.
LanCryptoResult<LanKeyMaterial> server_login_finish(const LanServerLogin& state, std::span<const std::uint8_t> ke3);

// Controller, with the context of the share id it read.
LanCryptoResult<std::pair<std::array<std::uint8_t, opaque::kKe1Len>, LanClientLogin>> client_login_start(
    std::string_view password, const LanOpaqueContext& context);
// MessageInvalid unless KE2 is 320 bytes with valid elements; AuthenticationFailed for a
// wrong password, another share or a server MAC that does not verify.
LanCryptoResult<LanClientFinish> client_login_finish(const LanClientLogin& state, std::string_view password,
                                                     std::span<const std::uint8_t> ke2);

}  // namespace lan_crypto
}  // namespace velto::crypto
