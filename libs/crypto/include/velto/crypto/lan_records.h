#pragma once
// The record layer of a LAN channel: the secret agreed by a channel set-up becomes two
// directional ChaCha20-Poly1305 keys, and every record after the set-up is sealed and
// opened here in strict order (counter 1, 2, 3, ... with no window and no gap).
//
// Record: counter (8 bytes, big-endian) || ciphertext || tag (16). The nonce is four
// zero bytes and then the counter big-endian, which is not the Noise framework's
// layout: LAN records never go through the Noise cipher functions.
//
// A direction is used by one thread; nothing here locks, blocks or logs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velto/common/result.h"
#include "velto/common/secret.h"

namespace velto::crypto {

class LanCryptoError {
 public:
  enum Value : std::uint8_t {
    AuthenticationFailed = 0,
    MessageInvalid = 1,
    BindingInvalid = 2,
    TooLarge = 3,
    CounterExhausted = 4,
  };
  constexpr LanCryptoError() noexcept = default;
  constexpr LanCryptoError(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }
  // The transport code this failure is reported as, e.g. "lan_record_too_large".
  std::string_view code() const noexcept;

 private:
  Value value_ = AuthenticationFailed;
};

template <class T>
using LanCryptoResult = Result<T, LanCryptoError>;

inline constexpr std::size_t kLanRecordOverhead = 24;  // counter and tag
inline constexpr std::size_t kLanMaxPlaintext = 2 * 1024 * 1024;
inline constexpr std::size_t kLanMaxRecord = kLanMaxPlaintext + kLanRecordOverhead;
inline constexpr std::size_t kLanKeyLen = 32;

inline constexpr std::string_view kLanHostToController = "host-to-controller";
inline constexpr std::string_view kLanControllerToHost = "controller-to-host";

// What a set-up agreed: the secret (wiped with the whole allocation when released) and
// the bytes that bind the keys to that set-up.
struct LanKeyMaterial {
  SecretBytes secret;
  std::vector<std::uint8_t> context;
};

struct LanDirectionKeys {
  std::vector<std::uint8_t> info;  // context || label; the prefix of every record's AD
  SecretArray<kLanKeyLen> key;
  std::uint64_t next_counter = 1;
  bool failed = false;  // never cleared
};

struct LanSessionKeys {
  LanDirectionKeys send;
  LanDirectionKeys receive;
};

namespace lan_crypto {

// RFC 5869 HKDF with SHA-256 (OpenSSL); an empty salt is the 32 zero bytes of the RFC.
// `out` may be up to 255 * 32 bytes. False only when OpenSSL refuses.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The host sends "host-to-controller" and receives "controller-to-host"; the
// controller (`controller` true) the other way about. The material is wiped.
LanSessionKeys derive_session_keys(LanKeyMaterial material, bool controller);

// info || counter as 8 big-endian bytes.
std::vector<std::uint8_t> record_ad(std::span<const std::uint8_t> info, std::uint64_t counter);

// A plaintext over 2 MiB is TooLarge and leaves the direction as it was.
LanCryptoResult<std::vector<std::uint8_t>> seal_record(LanDirectionKeys& direction,
                                                       std::span<const std::uint8_t> plaintext);
// The same into `out`, which must hold exactly plaintext.size() + 24 bytes.
LanCryptoResult<void> seal_record_into(LanDirectionKeys& direction, std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> out);
// Every failure marks the direction failed; a failed direction refuses every record.
LanCryptoResult<SecretBytes> open_record(LanDirectionKeys& direction, std::span<const std::uint8_t> record);
// The same checks, decrypting where the ciphertext lies: the plaintext is the part of
// `record` after its counter (record.size() - 24 bytes), and the caller's buffer holds
// it from then on. A record whose tag does not verify is left wiped, never as
// plaintext.
LanCryptoResult<std::span<std::uint8_t>> open_record_in_place(LanDirectionKeys& direction,
                                                              std::span<std::uint8_t> record);

}  // namespace lan_crypto
}  // namespace velto::crypto
