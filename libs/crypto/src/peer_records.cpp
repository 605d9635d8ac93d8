/*
 * Turns messages into sealed, numbered records and back. Sending splits a message into chunks with
 * a common id and seals each under the channel's next send counter. Opening decrypts a record
 * first, then checks its kind and replay history, and stores the chunk until its message is
 * complete. Both directions work on the channel's PeerRecordState, which holds the send counter,
 * the seen counters by type and the partial messages. Message chunks need a ready channel, while
 * confirmations pass before that.
 */
#include <sodium.h>

#include <charconv>
#include <cstring>

#include "peer_ops.h"
#include "velto/common/uuid.h"
#include "velto/crypto/peer_channel.h"

namespace velto::crypto {
namespace {

constexpr std::size_t kMinRecordCiphertext = 2 + noise::kTagLen;
constexpr std::size_t kMaxRecordCiphertext = kChunkHeader + kChunkData + noise::kTagLen;
// A chunk carries at least one byte of data.
constexpr std::size_t kMinChunkPlaintext = kChunkHeader + 1;
constexpr auto kPartialLifetime = std::chrono::seconds(5);

// Canonical decimal of 0 ..= 2^64 - 2: digits only, no leading zero but "0" itself.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
  // The largest 64-bit number has 20 digits. Longer text stops here, and a 20-digit value out of
  // range, such as 99999999999999999999, is caught by from_chars. Allowing one spelling per number
  // keeps "7" and "07" from naming the same counter.
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value == UINT64_MAX) return std::nullopt;
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void write_be16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Refuses a counter already seen or too far behind the highest of its type. With a window of 64
// and a highest of 100, 36 is refused because 36 + 64 <= 100, while 37 depends on the set alone.
// The saturating sum keeps counters near the top of the range from wrapping to a small number and
// looking old.
bool replayed(const PeerRecordState& s, std::size_t type, std::uint64_t counter) {
  if (s.seen[type].contains(counter)) return true;
  return s.highest[type] && saturating_add(counter, kReplayWindow) <= *s.highest[type];
}

void record_seen(PeerRecordState& s, std::size_t type, std::uint64_t counter) {
  auto& highest = s.highest[type];
  highest = highest ? std::max(*highest, counter) : counter;
  auto& seen = s.seen[type];
  seen.insert(counter);
  // Drops just the counters that the window test in replayed refuses anyway, so the set stays
  // small and forgets nothing that matters. The guard keeps the subtraction from going below zero.
  if (*highest >= kReplayWindow) seen.erase(seen.begin(), seen.upper_bound(*highest - kReplayWindow));
}

// Age runs from a message's first chunk and later chunks do not renew it. At 4.9 seconds the cast
// gives 4 and the entry stays; at 5 it goes. The byte total is rebuilt from the survivors.
void expire_partials(PeerRecordState& s, std::chrono::steady_clock::time_point now) {
  std::size_t buffered = 0;
  for (auto it = s.partials.begin(); it != s.partials.end();) {
    // Whole seconds, as a clock that went backwards leaves an entry in place.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.created);
    if (age >= kPartialLifetime) {
      it = s.partials.erase(it);
    } else {
      buffered += it->second.total;
      ++it;
    }
  }
  s.buffered_bytes = buffered;
}

// Seals the plaintext already laid out at the front of `buffer` (which has room for
// the tag), in place, under the next send counter.
PeerResult<WireRecord> seal_buffer(PeerChannel& channel, std::vector<std::uint8_t> buffer) {
  PeerRecordState& s = PeerChannelOps::records(channel);
  // Noise reserves the nonce 2^64 - 1, so the last one used is 2^64 - 2, which is also the highest
  // that parse_counter accepts.
  if (s.send_counter == UINT64_MAX) {
    sodium_memzero(buffer.data(), buffer.size());
    return fail(PeerError::LimitExceeded);
  }
  const std::uint64_t nonce = s.send_counter;
  auto sealed = PeerChannelOps::transport(channel).seal_in_place(nonce, {}, buffer);
  if (!sealed) {
    sodium_memzero(buffer.data(), buffer.size());
    return fail(PeerError::AuthenticationFailed);
  }
  // Advances only after a successful seal, so a failed one leaves no gap in the numbering.
  ++s.send_counter;
  return WireRecord{std::to_string(nonce), std::move(buffer)};
}

}  // namespace

namespace peer_channel {

// Does not ask whether the channel is ready, because confirm must seal its record before that
// point.
PeerResult<WireRecord> seal_record(PeerChannel& channel, std::span<const std::uint8_t> plaintext) {
  if (PeerChannelOps::records(channel).send_counter == UINT64_MAX) return fail(PeerError::LimitExceeded);
  if (plaintext.size() > noise::kMaxMessageLen - noise::kTagLen) return fail(PeerError::AuthenticationFailed);
  std::vector<std::uint8_t> buffer(plaintext.size() + noise::kTagLen, 0);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!plaintext.empty()) std::memcpy(buffer.data(), plaintext.data(), plaintext.size());
  return seal_buffer(channel, std::move(buffer));
}

PeerResult<std::vector<WireRecord>> seal_chunked(PeerChannel& channel, PeerRecordKind kind,
                                                 std::span<const std::uint8_t> message) {
  if (!channel.ready()) return fail(PeerError::VerificationRequired);
  if (static_cast<std::uint8_t>(kind) > static_cast<std::uint8_t>(PeerRecordKind::DirectFile)) {
    return fail(PeerError::RecordInvalid);
  }
  if (message.empty() || message.size() > kMaxPeerMessage) return fail(PeerError::LimitExceeded);
  const Uuid::Bytes id = Uuid::random_v4().bytes();
  // Rounds up: a message one byte longer than kChunkData gives two chunks, the second holding a
  // single byte.
  const std::size_t count = (message.size() + kChunkData - 1) / kChunkData;
  std::vector<WireRecord> records;
  records.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t offset = index * kChunkData;
    const std::size_t len = std::min(kChunkData, message.size() - offset);
    // The chunk is laid out straight into the record's buffer and sealed in place, so
    // no second copy of the message's plaintext is left behind.
    std::array<std::uint8_t, kChunkHeader> header{};
    // Header layout: format byte, kind plus one, 16 bytes of message id, then index and count as
    // big-endian 16-bit numbers. open_record_at reads the same offsets, so the two must change
    // together.
    header[0] = 1;
    header[1] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
    std::memcpy(header.data() + 2, id.data(), id.size());
    write_be16(header.data() + 18, index);
    write_be16(header.data() + 20, count);
    // Filled by appending rather than zeroed first: every byte is written before use,
    // and the tag's room is zeroed by the final resize.
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kChunkHeader + len + noise::kTagLen);
    buffer.insert(buffer.end(), header.begin(), header.end());
    buffer.insert(buffer.end(), message.begin() + offset, message.begin() + offset + len);
    buffer.resize(kChunkHeader + len + noise::kTagLen, 0);
    auto record = seal_buffer(channel, std::move(buffer));
    // Records sealed so far are dropped, but their counters stay spent. The receiver copes with
    // such gaps, since it looks only for repeated or old counters.
    if (!record) return record.failure();
    records.push_back(std::move(*record));
  }
  return records;
}

PeerResult<std::optional<SecretBytes>> open_record(PeerChannel& channel, PeerRecordKind kind,
                                                   const WireRecord& record) {
  return open_record_at(channel, kind, record, std::chrono::steady_clock::now());
}

// An empty optional means success with nothing to deliver yet, either for a confirmation or for a
// chunk whose message still has gaps.
PeerResult<std::optional<SecretBytes>> open_record_at(PeerChannel& channel, PeerRecordKind kind,
                                                      const WireRecord& record,
                                                      std::chrono::steady_clock::time_point now) {
  const auto counter = parse_counter(record.counter);
  if (!counter) return fail(PeerError::RecordInvalid);
  if (record.data.size() < kMinRecordCiphertext || record.data.size() > kMaxRecordCiphertext) {
    return fail(PeerError::RecordInvalid);
  }
  SecretBytes plain(record.data.size() - noise::kTagLen);
  // Decryption comes before any change of state. The counter is the nonce, so an altered one fails
  // here, and a damaged record cannot use up a counter.
  if (!PeerChannelOps::transport(channel).open_into(*counter, {}, record.data, plain.span())) {
    return fail(PeerError::AuthenticationFailed);
  }
  PeerRecordState& s = PeerChannelOps::records(channel);

  // Handled ahead of the ready check, because the peer's confirmation has to get through before
  // the channel is ready.
  if (plain.size() == 2) {
    if (plain[0] != 0x01 || plain[1] != 0x00) {
      return fail(channel.ready() ? PeerError::RecordInvalid : PeerError::VerificationRequired);
    }
    if (replayed(s, 0, *counter)) return fail(PeerError::RecordReplayed);
    PeerChannelOps::remote_confirmed(channel) = true;
    record_seen(s, 0, *counter);
    return std::optional<SecretBytes>();
  }
  // The counter is not recorded on this path, so a chunk that came too early can be opened again
  // later.
  if (!channel.ready()) return fail(PeerError::VerificationRequired);
  // Type 0 belongs to confirmations, so kinds start at 1. The bound keeps the type inside the
  // per-type arrays, and the sender's kind must be the one the caller asked for.
  const std::size_t type = static_cast<std::size_t>(kind) + 1;
  if (type >= kPeerRecordTypes || plain.size() < kMinChunkPlaintext || plain[0] != 1 || plain[1] != type) {
    return fail(PeerError::RecordInvalid);
  }
  if (replayed(s, type, *counter)) return fail(PeerError::RecordReplayed);

  std::array<std::uint8_t, 16> id;
  std::memcpy(id.data(), plain.data() + 2, id.size());
  const std::size_t index = read_be16(plain.data() + 18);
  const std::size_t count = read_be16(plain.data() + 20);
  const std::size_t len = plain.size() - kChunkHeader;
  if (index >= count || count > kMaxChunks) return fail(PeerError::LimitExceeded);
  // Only the last chunk may be short. With a count of 3, indexes 0 and 1 must carry exactly
  // kChunkData bytes.
  if (len != kChunkData && index + 1 < count) return fail(PeerError::LimitExceeded);

  // Runs before the lookup and the limits, so stale messages do not take up room and a chunk
  // arriving after expiry begins a new entry.
  expire_partials(s, now);
  auto it = s.partials.find(id);
  if (it == s.partials.end()) {
    if (s.partials.size() >= kMaxPartials) return fail(PeerError::LimitExceeded);
    PartialMessage fresh;
    fresh.record_type = static_cast<std::uint8_t>(type);
    fresh.slots.resize(count);
    fresh.created = now;
    it = s.partials.emplace(id, std::move(fresh)).first;
  }
  PartialMessage& entry = it->second;
  // The first chunk fixes kind and count for its id. A filled slot catches a chunk repeated under
  // a fresh counter, which the replay check lets through.
  if (entry.record_type != type || entry.slots.size() != count || !entry.slots[index].empty()) {
    return fail(PeerError::RecordInvalid);
  }
  if (entry.total + len > kMaxPeerMessage || s.buffered_bytes + len > kMaxBuffered) {
    return fail(PeerError::LimitExceeded);
  }
  // The slot keeps the header too, so a filled slot is never empty and emptiness can stand for a
  // chunk not yet here.
  entry.slots[index] = std::move(plain);
  entry.total += len;
  s.buffered_bytes += len;
  // Recorded only once the chunk is stored, so a chunk refused by the checks above does not spend
  // its counter.
  record_seen(s, type, *counter);

  for (const SecretBytes& slot : entry.slots) {
    if (slot.empty()) return std::optional<SecretBytes>();
  }
  // The total counts data without headers, so the parts fill this buffer exactly. Slots are joined
  // by index, whatever order they came in.
  SecretBytes message(entry.total);
  std::size_t at = 0;
  for (const SecretBytes& slot : entry.slots) {
    std::memcpy(message.data() + at, slot.data() + kChunkHeader, slot.size() - kChunkHeader);
    at += slot.size() - kChunkHeader;
  }
  // The entry lives inside the map, so its total must be read before the erase.
  s.buffered_bytes -= entry.total;
  s.partials.erase(it);
  return std::optional<SecretBytes>(std::move(message));
}

// Expects the records of one whole message in a single call. Those opened before a failure stay
// marked as seen, so passing them again gives a replay error.
PeerResult<SecretBytes> open_chunked(PeerChannel& channel, std::span<const WireRecord> records) {
  constexpr std::size_t kMinDirectFile = 33;
  constexpr std::size_t kMaxDirectFile = 131104;
  if (!channel.ready()) return fail(PeerError::VerificationRequired);
  if (records.empty() || records.size() > 3) return fail(PeerError::LimitExceeded);
  std::optional<SecretBytes> message;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto opened = open_record(channel, PeerRecordKind::DirectFile, records[i]);
    if (!opened) return opened.failure();
    if (!opened->has_value()) continue;
    // The message was complete before the last record, so the rest do not belong to it.
    if (i + 1 < records.size()) return fail(PeerError::RecordInvalid);
    message = std::move(**opened);
  }
  if (!message || message->size() < kMinDirectFile || message->size() > kMaxDirectFile ||
      (message->size() + kChunkData - 1) / kChunkData != records.size()) {
    return fail(PeerError::RecordInvalid);
  }
  return std::move(*message);
}

}  // namespace peer_channel
}  // namespace velto::crypto
