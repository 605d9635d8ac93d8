/*
 * Sets a password on a share and runs the OPAQUE login between the holder of its record and a
 * client that knows the password. register_share_password makes the record once; each login then
 * goes client_login_start, server_login_start, client_login_finish, server_login_finish, passing
 * KE1, KE2 and KE3 between the two ends. Both ends must use the same context, built from the share
 * id, and it is returned beside the session secret for the record keys. No state is kept here
 * between calls: each start returns what its finish needs.
 */
#include "velto/crypto/lan_password.h"

#include <sodium.h>

#include <cstring>

#include "velto/common/encoding.h"
#include "velto/common/uuid.h"

namespace velto::crypto::lan_crypto {
namespace {

namespace op = opaque;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Registration and client login both take their configuration from here, so the password is
// stretched the same way each time. If they differed, a record made by one could not be opened by
// the other.
op::Config login_config(const std::vector<std::uint8_t>& context) {
  return op::Config{context, argon2id_stretch};
}

// Keeps AuthenticationFailed apart and folds every other error into MessageInvalid.
// server_login_start folds the other way: there only MessageInvalid keeps its meaning.
LanCryptoError mapped(op::OpaqueError error) {
  return error == op::OpaqueError::AuthenticationFailed ? LanCryptoError::AuthenticationFailed
                                                        : LanCryptoError::MessageInvalid;
}

}  // namespace

LanCryptoResult<LanOpaqueContext> opaque_context(std::string_view share_id) {
  auto parsed = Uuid::parse(share_id);
  if (!parsed) return fail(LanCryptoError::BindingInvalid);
  LanOpaqueContext out;
  // The id is written back from the parsed value, so two spellings that parse to the same UUID
  // give the same context and the same credential id.
  out.share_id = parsed->to_string();
  out.context.reserve(kLanOpaqueContextLen);
  out.context.assign(kLanOpaqueLabel.begin(), kLanOpaqueLabel.end());
  out.context.push_back(0);
  out.context.insert(out.context.end(), out.share_id.begin(), out.share_id.end());
  if (out.context.size() != kLanOpaqueContextLen) return fail(LanCryptoError::BindingInvalid);
  return out;
}

// The size is counted in bytes. Bytes outside ASCII match none of the three ranges, whether char
// is signed or not, so an accented letter is refused.
bool password_allowed(std::string_view password) noexcept {
  if (password.size() < kLanPasswordMin || password.size() > kLanPasswordMax) return false;
  for (const char c : password) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

bool argon2id_stretch(std::span<const std::uint8_t> input, std::span<std::uint8_t, op::kHashLen> out) {
  static_assert(crypto_pwhash_SALTBYTES == 16);
  // The salt is a constant because registration and login have to stretch the same input to the
  // same output, and neither passes a salt along.
  const std::array<std::uint8_t, crypto_pwhash_SALTBYTES> salt{};
  // crypto_pwhash returns nonzero when it cannot finish, for example when the memory for Argon2id
  // is not available; the caller then gets false and must not use the output.
  return crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(input.data()), input.size(), salt.data(),
                       kLanArgon2Opslimit, kLanArgon2Memlimit, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// Plays both the client and the server part of OPAQUE registration in one call, so nothing crosses
// the network. The server setup, blind and envelope nonce are drawn anew each time, so registering
// the same password again gives a different record.
LanCryptoResult<LanSharePassword> register_share_password(std::string_view password, std::string_view share_id) {
  if (!password_allowed(password)) return fail(LanCryptoError::MessageInvalid);
  VELTO_TRY_ASSIGN(LanOpaqueContext context, opaque_context(share_id));

  LanSharePassword out;
  out.server_setup = op::random_server_setup();
  const auto credential = bytes_of(context.share_id);
  const auto pw = bytes_of(password);
  // The same blind has to go into the request and into finalize_registration, which needs it to
  // undo the blinding of the response.
  const op::Scalar blind = op::random_scalar();
  std::array<std::uint8_t, op::kNonceLen> envelope_nonce{};
  randombytes_buf(envelope_nonce.data(), envelope_nonce.size());

  auto request = op::registration_request(pw, blind);
  if (!request) return fail(LanCryptoError::MessageInvalid);
  auto response = op::registration_response(request->request, out.server_setup, credential);
  if (!response) return fail(LanCryptoError::MessageInvalid);
  auto registered = op::finalize_registration(pw, blind, *response, {}, login_config(context.context), envelope_nonce);
  if (!registered) return fail(LanCryptoError::MessageInvalid);
  // The export key has no use here; it goes with `registered`, wiped.
  out.password_file = registered->record;
  // These moves come last because credential is only a view into context.share_id, and the
  // configuration is built from context.context.
  out.share_id = std::move(context.share_id);
  out.context = std::move(context.context);
  return out;
}

std::array<std::uint8_t, kLanPasswordFirstFrameLen> password_first_frame(std::string_view share_id) {
  std::array<std::uint8_t, kLanPasswordFirstFrameLen> frame{};
  std::memcpy(frame.data(), kLanPasswordMagic.data(), kLanPasswordMagic.size());
  // The copy is cut to the room left after the magic, so a long id cannot run past the frame; a
  // shorter one leaves zero bytes at the end.
  std::memcpy(frame.data() + kLanPasswordMagic.size(), share_id.data(),
              std::min(share_id.size(), frame.size() - kLanPasswordMagic.size()));
  return frame;
}

LanCryptoResult<std::string> read_password_first_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() != kLanPasswordFirstFrameLen ||
      std::memcmp(frame.data(), kLanPasswordMagic.data(), kLanPasswordMagic.size()) != 0) {
    return fail(LanCryptoError::MessageInvalid);
  }
  std::string id(frame.begin() + kLanPasswordMagic.size(), frame.end());
  // This proves only that the bytes are text. Whether they form a UUID is decided by
  // opaque_context.
  if (!is_valid_utf8(id)) return fail(LanCryptoError::MessageInvalid);
  return id;
}

LanCryptoResult<std::pair<std::array<std::uint8_t, op::kKe2Len>, LanServerLogin>> server_login_start(
    const LanSharePassword& record, std::span<const std::uint8_t> ke1) {
  return server_login_start(record, ke1, op::random_server());
}

// Takes the random values from the caller, so equal inputs can be made to give equal output; the
// shorter overload draws fresh ones for each login.
LanCryptoResult<std::pair<std::array<std::uint8_t, op::kKe2Len>, LanServerLogin>> server_login_start(
    const LanSharePassword& record, std::span<const std::uint8_t> ke1, const op::ServerRandom& random) {
  if (ke1.size() != op::kKe1Len) return fail(LanCryptoError::MessageInvalid);
  auto started = op::server_login_start(record.server_setup, &record.password_file, bytes_of(record.share_id), ke1, {},
                                        record.context, random);
  if (!started) {
    return fail(started.error() == op::OpaqueError::MessageInvalid ? LanCryptoError::MessageInvalid
                                                                   : LanCryptoError::AuthenticationFailed);
  }
  std::pair<std::array<std::uint8_t, op::kKe2Len>, LanServerLogin> out;
  // KE2 is copied out before the whole result is moved into the login state, as a moved-from
  // result should not be read.
  out.first = started->ke2;
  out.second.opaque = std::move(started).value();
  out.second.context = record.context;
  return out;
}

LanCryptoResult<LanKeyMaterial> server_login_finish(const LanServerLogin& state, std::span<const std::uint8_t> ke3) {
  auto key = op::server_login_finish(state.opaque, ke3);
  if (!key) return fail(mapped(key.error()));
  LanKeyMaterial material;
  material.secret = SecretBytes(key->span());
  material.context = state.context;
  return material;
}

LanCryptoResult<std::pair<std::array<std::uint8_t, op::kKe1Len>, LanClientLogin>> client_login_start(
    std::string_view password, const LanOpaqueContext& context) {
  // Only the length is checked. A password with other characters matches no record from
  // register_share_password, so its login cannot succeed.
  if (password.size() < kLanPasswordMin || password.size() > kLanPasswordMax) {
    return fail(LanCryptoError::MessageInvalid);
  }
  auto started = op::client_login_start(bytes_of(password), op::random_client());
  if (!started) return fail(LanCryptoError::MessageInvalid);
  std::pair<std::array<std::uint8_t, op::kKe1Len>, LanClientLogin> out;
  out.first = started->ke1;
  out.second.opaque = std::move(started).value();
  out.second.context = context.context;
  return out;
}

// The password is passed in again and must be the one given to client_login_start. On success the
// caller sends ke3 to the server and keeps the material for derive_session_keys.
LanCryptoResult<LanClientFinish> client_login_finish(const LanClientLogin& state, std::string_view password,
                                                     std::span<const std::uint8_t> ke2) {
  if (ke2.size() != op::kKe2Len) return fail(LanCryptoError::MessageInvalid);
  auto finished = op::client_login_finish(state.opaque, bytes_of(password), ke2, {}, login_config(state.context));
  if (!finished) return fail(mapped(finished.error()));
  LanClientFinish out;
  out.ke3 = finished->ke3;
  out.material.secret = SecretBytes(finished->session_key.span());
  out.material.context = state.context;
  return out;
}

}  // namespace velto::crypto::lan_crypto
