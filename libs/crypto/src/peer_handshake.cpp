/*
 * Runs the Noise handshake between two devices and gates the resulting channel behind a
 * confirmation from this side. A PeerHandshake goes from start through write_handshake and
 * read_handshake calls to finish, which consumes it and returns a PeerChannel. The remote key is
 * then accepted by pin, by code, by key or on the caller's own word, and each of these paths ends
 * in confirm, which hands out the confirmation record and sets the local flag. The functions at
 * the end let a caller undo either side's confirmation.
 */
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "peer_ops.h"
#include "velto/crypto/peer_channel.h"

namespace velto::crypto {
namespace {

constexpr std::string_view kPrologueLabel = "velto-peer-noise-v1";
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// The second byte is 0 where chunk records carry their kind plus one, and no chunk is as short as
// two bytes, so opening can tell the two apart.
constexpr std::array<std::uint8_t, 2> kConfirmation{0x01, 0x00};

bool all_zero(const Uuid16& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Callers settle first whether the peer is accepted. Once this has succeeded, further calls fail
// until give_back_confirmation clears the flag.
PeerResult<WireRecord> confirm(PeerChannel& channel) {
  if (channel.local_confirmed()) return fail(PeerError::RecordInvalid);
  // A confirmation given back is handed out again as it was sealed: it stays this
  // side's first record.
  if (auto& unsent = PeerChannelOps::unsent_confirmation(channel)) {
    WireRecord again = std::move(*unsent);
    // Moving out of an optional leaves it engaged, so without the reset an emptied record could be
    // handed out later.
    unsent.reset();
    PeerChannelOps::local_confirmed(channel) = true;
    return again;
  }
  auto record = peer_channel::seal_record(channel, kConfirmation);
  if (!record) return record;
  // Set only after sealing has worked, so a failed attempt can be repeated.
  PeerChannelOps::local_confirmed(channel) = true;
  return record;
}

}  // namespace

std::string_view PeerError::code() const noexcept {
  switch (value_) {
    case AuthenticationFailed: return "peer_authentication_failed";
    case KeyChanged: return "peer_key_changed";
    case VerificationRequired: return "peer_verification_required";
    case RecordInvalid: return "peer_record_invalid";
    case RecordReplayed: return "peer_record_replayed";
    case LimitExceeded: return "peer_limit_exceeded";
  }
  return "peer_authentication_failed";
}

// Packs the first 10 hash bytes into an 80-bit number and cuts it into 16 groups of 5 bits,
// highest first, each picking one of the 32 letters. A hash starting with 0x0F has the top bits
// 00001, so its code starts with 'B'.
std::string peer_first_use_code(const noise::Hash& hash) {
  static_assert(noise::kHashLen >= 10);
  unsigned __int128 h = 0;
  for (int i = 0; i < 10; ++i) h = (h << 8) | hash[i];
  std::string code(kFirstUseCodeLen, '?');
  for (int i = 0; i < 16; ++i) code[i] = kCodeAlphabet[static_cast<unsigned>(h >> (75 - 5 * i)) & 31];
  return code;
}

// Both ends must build identical bytes, because Noise mixes the prologue into the handshake hash
// and a difference makes the handshake fail. The ids therefore go in by role, host before
// controller, and not as local and remote. The label fills bytes 0 to 18, a zero byte ends it, and
// the mode sits at 68.
std::array<std::uint8_t, kPeerPrologueLen> peer_prologue(const PeerChannelContext& context) {
  std::array<std::uint8_t, kPeerPrologueLen> p{};
  std::memcpy(p.data(), kPrologueLabel.data(), kPrologueLabel.size());
  p[19] = 0x00;
  std::memcpy(p.data() + 20, context.session_id.data(), 16);
  std::memcpy(p.data() + 36, context.host_device_id.data(), 16);
  std::memcpy(p.data() + 52, context.controller_device_id.data(), 16);
  p[68] = static_cast<std::uint8_t>(context.mode);
  return p;
}

namespace peer_channel {

PeerResult<PeerHandshake> start(const PeerChannelContext& context,
                                std::span<const std::uint8_t, noise::kKeyLen> local_private_key,
                                bool initiator, std::optional<noise::PublicKey> expected_remote_key) {
  if (all_zero(context.session_id) || all_zero(context.host_device_id) ||
      all_zero(context.controller_device_id) || context.host_device_id == context.controller_device_id) {
    return fail(PeerError::AuthenticationFailed);
  }
  // An enum can hold a value outside its named ones after a cast, and this byte becomes part of
  // the prologue.
  if (context.mode != PeerMode::Online && context.mode != PeerMode::Lan) {
    return fail(PeerError::AuthenticationFailed);
  }
  const auto prologue = peer_prologue(context);
  auto state = initiator ? noise::HandshakeState::initiator(local_private_key, prologue)
                         : noise::HandshakeState::responder(local_private_key, prologue);
  // The expected key plays no part until finish compares it with the key the peer has shown.
  return PeerChannelOps::make_handshake(std::move(state), expected_remote_key);
}

PeerResult<std::vector<std::uint8_t>> write_handshake(PeerHandshake& handshake) {
  auto& state = PeerChannelOps::noise(handshake);
  // The pointer is null once finish has taken the state, so a used handshake is refused here.
  if (!state) return fail(PeerError::AuthenticationFailed);
  auto message = state->write_message({});
  // With empty payloads XX messages are 32, 96 and 64 bytes; anything longer would be
  // a fault here, and a cut message would be useless to the peer.
  if (!message || message->size() > kPeerHandshakeMax) return fail(PeerError::AuthenticationFailed);
  return std::move(*message);
}

PeerResult<void> read_handshake(PeerHandshake& handshake, std::span<const std::uint8_t> message) {
  if (message.empty() || message.size() > kPeerHandshakeMax) return fail(PeerError::LimitExceeded);
  auto& state = PeerChannelOps::noise(handshake);
  if (!state) return fail(PeerError::AuthenticationFailed);
  // The Noise layer already refuses without a trace; a payload is refused here the same
  // way, so the copy that read it is dropped and the handshake stays where it was.
  noise::HandshakeState next = *state;
  auto payload = next.read_message(message);
  if (!payload) return fail(PeerError::AuthenticationFailed);
  if (!payload->empty()) return fail(PeerError::RecordInvalid);
  *state = next;
  return {};
}

// Takes the state out of the handshake before checking anything, so a failed finish uses it up as
// well and a new handshake must be started.
PeerResult<PeerChannel> finish(PeerHandshake&& handshake) {
  std::unique_ptr<noise::HandshakeState> state = std::move(PeerChannelOps::noise(handshake));
  const std::optional<noise::PublicKey> expected = handshake.expected_remote_key();
  if (!state || !state->is_complete()) return fail(PeerError::AuthenticationFailed);
  const auto& remote = state->remote_static();
  if (!remote || remote->size() != noise::kKeyLen) return fail(PeerError::AuthenticationFailed);
  // sodium_memcmp takes the same time wherever the keys differ and returns nonzero on a mismatch.
  if (expected && sodium_memcmp(expected->data(), remote->data(), noise::kKeyLen) != 0) {
    return fail(PeerError::KeyChanged);
  }
  // Both ends of one completed handshake hold the same hash, so people comparing the codes on the
  // two devices see the same text.
  std::string code = peer_first_use_code(state->handshake_hash());
  auto transport = state->into_transport();
  if (!transport) return fail(PeerError::AuthenticationFailed);
  // A wrong key has already returned above, so having an expected key here means that it matched
  // and the channel counts as pinned.
  return PeerChannelOps::make_channel(std::move(*transport), std::move(code), *remote, expected.has_value());
}

PeerResult<WireRecord> confirm_if_pinned(PeerChannel& channel) {
  if (!channel.pinned()) return fail(PeerError::VerificationRequired);
  return confirm(channel);
}

// Compares neither code nor key, so the caller must have accepted the peer before calling.
PeerResult<WireRecord> send_confirmation(PeerChannel& channel) { return confirm(channel); }

PeerResult<WireRecord> approve_code(PeerChannel& channel, std::string_view code) {
  const std::string& expected = channel.first_use_code();
  // The sizes are compared first, since sodium_memcmp reads the given length from both buffers.
  // The match is exact, so lower case or added spaces fail, and a failure leaves the channel as it
  // was.
  if (code.size() != expected.size() || sodium_memcmp(code.data(), expected.data(), code.size()) != 0) {
    return fail(PeerError::AuthenticationFailed);
  }
  return confirm(channel);
}

PeerResult<WireRecord> approve_key(PeerChannel& channel, std::span<const std::uint8_t, noise::kKeyLen> key) {
  if (sodium_memcmp(key.data(), channel.remote_static_key().data(), noise::kKeyLen) != 0) {
    return fail(PeerError::KeyChanged);
  }
  return confirm(channel);
}

}  // namespace peer_channel
}  // namespace velto::crypto

namespace velto::crypto::peer_channel {

// Index 0 is the replay history of confirmation records. Take the mark before opening a
// confirmation that may have to be undone.
ConfirmationMark mark_confirmations(const PeerChannel& channel) {
  const PeerRecordState& records = channel.record_state();
  return ConfirmationMark{channel.remote_confirmed(), records.highest[0], records.seen[0]};
}

// The flag and the history go back together. With the flag alone restored, opening the same
// confirmation again would be refused as a replay.
void restore_confirmations(PeerChannel& channel, const ConfirmationMark& mark) {
  PeerChannelOps::remote_confirmed(channel) = mark.remote_confirmed;
  PeerRecordState& records = PeerChannelOps::records(channel);
  records.highest[0] = mark.highest;
  records.seen[0] = mark.seen;
}

// The send counter is not wound back, so no nonce is used twice. A confirmation sealed under
// counter 0 and given back goes out again from confirm, still under 0.
void give_back_confirmation(PeerChannel& channel, WireRecord record) {
  PeerChannelOps::local_confirmed(channel) = false;
  PeerChannelOps::unsent_confirmation(channel) = std::move(record);
}

}  // namespace velto::crypto::peer_channel
