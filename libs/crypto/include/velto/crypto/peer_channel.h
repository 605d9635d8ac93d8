#pragma once
// The end-to-end channel between the host and the controller of one session: a Noise XX
// handshake bound to the session and both devices, a first-use code both users can
// compare, one confirmation record each way, then sealed and chunked records.
//
// A PeerHandshake or PeerChannel is a plain value without locks; its owner serialises
// every call. No call blocks or does I/O.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/result.h"
#include "velto/common/secret.h"
#include "velto/crypto/noise.h"
#include "velto/crypto/peer_record_state.h"

namespace velto::crypto {

class PeerError {
 public:
  enum Value : std::uint8_t {
    AuthenticationFailed = 0,
    KeyChanged = 1,
    VerificationRequired = 2,
    RecordInvalid = 3,
    RecordReplayed = 4,
    LimitExceeded = 5,
  };
  constexpr PeerError() noexcept = default;
  constexpr PeerError(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }
  // The text the front end receives, e.g. "peer_record_invalid".
  std::string_view code() const noexcept;

 private:
  Value value_ = AuthenticationFailed;
};

template <class T>
using PeerResult = Result<T, PeerError>;

enum class PeerMode : std::uint8_t { Online = 1, Lan = 2 };

using Uuid16 = std::array<std::uint8_t, 16>;  // RFC 4122 byte order

struct PeerChannelContext {
  PeerMode mode = PeerMode::Online;
  Uuid16 session_id{};
  Uuid16 host_device_id{};
  Uuid16 controller_device_id{};
};

inline constexpr std::size_t kPeerPrologueLen = 69;
inline constexpr std::size_t kPeerHandshakeMax = 256;
inline constexpr std::size_t kFirstUseCodeLen = 16;

// "velto-peer-noise-v1", NUL, session id, host id, controller id, mode byte.
std::array<std::uint8_t, kPeerPrologueLen> peer_prologue(const PeerChannelContext& context);
// Sixteen symbols of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" from the first 80 bits of the
// handshake hash, most significant bit first.
std::string peer_first_use_code(const noise::Hash& handshake_hash);

// One sealed record: the counter in canonical decimal and the ciphertext with its tag.
struct WireRecord {
  std::string counter;
  std::vector<std::uint8_t> data;
};

enum class PeerRecordKind : std::uint8_t { Relay = 0, Rtc = 1, Files = 2, DirectFile = 3 };

class PeerHandshake {
 public:
  const std::optional<noise::PublicKey>& expected_remote_key() const noexcept { return expected_; }
  // Only until `finish` has consumed the handshake.
  const noise::HandshakeState& noise() const noexcept { return *noise_; }

 private:
  friend struct PeerChannelOps;
  PeerHandshake(noise::HandshakeState state, std::optional<noise::PublicKey> expected)
      : noise_(std::make_unique<noise::HandshakeState>(std::move(state))), expected_(expected) {}
  // Held by pointer so that moving a handshake never leaves a second copy of its keys.
  std::unique_ptr<noise::HandshakeState> noise_;
  std::optional<noise::PublicKey> expected_;
};

class PeerChannel {
 public:
  const std::string& first_use_code() const noexcept { return first_use_code_; }
  const noise::PublicKey& remote_static_key() const noexcept { return remote_static_key_; }
  bool pinned() const noexcept { return pinned_; }
  bool local_confirmed() const noexcept { return local_confirmed_; }
  bool remote_confirmed() const noexcept { return remote_confirmed_; }
  bool ready() const noexcept { return local_confirmed_ && remote_confirmed_; }
  std::uint64_t send_counter() const noexcept { return records_.send_counter; }
  const PeerRecordState& record_state() const noexcept { return records_; }

 private:
  friend struct PeerChannelOps;
  PeerChannel(noise::StatelessTransport transport, std::string code, noise::PublicKey remote, bool pinned)
      : transport_(std::move(transport)), first_use_code_(std::move(code)), remote_static_key_(remote),
        pinned_(pinned) {}

  noise::StatelessTransport transport_;
  std::string first_use_code_;
  noise::PublicKey remote_static_key_;
  bool pinned_ = false;
  bool local_confirmed_ = false;
  bool remote_confirmed_ = false;
  // This side's confirmation, sealed and then given back: the next confirmation hands
  // out exactly these bytes instead of sealing a new one.
  std::optional<WireRecord> unsent_confirmation_;
  PeerRecordState records_;
};

namespace peer_channel {

// Handshake phase. The controller is the Noise initiator.
PeerResult<PeerHandshake> start(const PeerChannelContext& context,
                                std::span<const std::uint8_t, noise::kKeyLen> local_private_key,
                                bool initiator, std::optional<noise::PublicKey> expected_remote_key);
PeerResult<std::vector<std::uint8_t>> write_handshake(PeerHandshake& handshake);
// A refused message leaves the handshake as it was.
PeerResult<void> read_handshake(PeerHandshake& handshake, std::span<const std::uint8_t> message);
// Consumes the handshake whether or not it succeeds.
PeerResult<PeerChannel> finish(PeerHandshake&& handshake);

// Confirmations: each side seals exactly one, always its first record.
PeerResult<WireRecord> confirm_if_pinned(PeerChannel& channel);
PeerResult<WireRecord> send_confirmation(PeerChannel& channel);
PeerResult<WireRecord> approve_code(PeerChannel& channel, std::string_view code);
PeerResult<WireRecord> approve_key(PeerChannel& channel, std::span<const std::uint8_t, noise::kKeyLen> key);

// What opening the peer's confirmation changes in a channel. A caller whose next step
// fails after the confirmation was opened puts the channel back, so the same record is
// taken again. The send counter is not part of it: it never moves back.
struct ConfirmationMark {
  bool remote_confirmed = false;
  std::optional<std::uint64_t> highest;
  std::set<std::uint64_t> seen;
};
ConfirmationMark mark_confirmations(const PeerChannel& channel);
void restore_confirmations(PeerChannel& channel, const ConfirmationMark& mark);

// Takes back this side's confirmation that was sealed but could not be handed on: the
// channel is unconfirmed again, and its next confirmation answers exactly `record`,
// under the counter it was sealed with, instead of sealing another.
void give_back_confirmation(PeerChannel& channel, WireRecord record);

// Records.
PeerResult<WireRecord> seal_record(PeerChannel& channel, std::span<const std::uint8_t> plaintext);
PeerResult<std::vector<WireRecord>> seal_chunked(PeerChannel& channel, PeerRecordKind kind,
                                                 std::span<const std::uint8_t> message);
// Nothing for a confirmation or a chunk that leaves its message incomplete.
PeerResult<std::optional<SecretBytes>> open_record(PeerChannel& channel, PeerRecordKind kind,
                                                   const WireRecord& record);
// The same with the monotonic time the partial-message expiry measures against.
PeerResult<std::optional<SecretBytes>> open_record_at(PeerChannel& channel, PeerRecordKind kind,
                                                      const WireRecord& record,
                                                      std::chrono::steady_clock::time_point now);
// A direct file: 1 to 3 records of kind DirectFile that together hold one message.
PeerResult<SecretBytes> open_chunked(PeerChannel& channel, std::span<const WireRecord> records);

}  // namespace peer_channel
}  // namespace velto::crypto
