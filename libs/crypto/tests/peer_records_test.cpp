/*
 * Exercises the record layer of a paired channel: one side seals, the other opens, joins chunks
 * into messages and refuses bad input. The fixture tests let the controller seal and the host
 * open. Records come from seal_chunked, or from plaintext built byte by byte and sealed raw, which
 * puts malformed headers inside valid encryption. Each seal takes the next send counter, so the
 * order of seal calls decides which counter a record carries. Many tests then read the host's
 * record state to see what a refusal or a finished message left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "support/peer_pair.h"
#include "velto/crypto/peer_channel.h"

namespace velto::crypto {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Channels;
using testing::Devices;
using testing::ready_channels;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  // The i >> 8 term makes chunks differ. i * 31 alone repeats every 256 bytes and 49152 is a
  // multiple of 256, so chunks would be identical and a swap would go unnoticed. With seed 1, byte
  // 0 is 1 and byte 49152 is 193.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

std::vector<std::uint8_t> as_vector(const SecretBytes& s) { return {s.data(), s.data() + s.size()}; }

using MessageId = std::array<std::uint8_t, 16>;

MessageId id_of(std::uint8_t n) {
  MessageId id{};
  id.fill(n);
  // Puts version 4 in the high half of byte 6 and keeps the low half of n: id_of(3) has 0x43
  // there. The other fifteen bytes stay n, so ids differ even where byte 6 agrees, as for 0 and
  // 64.
  id[6] = 0x40 | (n & 0x0f);
  return id;
}

// A data chunk plaintext laid out by hand, so tests can send what no honest peer would.
std::vector<std::uint8_t> chunk(PeerRecordKind kind, const MessageId& id, std::size_t index, std::size_t count,
                                std::size_t data_len, std::uint8_t fill = 0xab) {
  // The header takes 22 bytes: lead byte, kind, 16-byte id, two bytes of index, two of count.
  // Nothing is checked here, so a caller can pass an index past the count or a data length no
  // sender would produce.
  std::vector<std::uint8_t> p(22 + data_len, fill);
  p[0] = 1;
  p[1] = static_cast<std::uint8_t>(static_cast<int>(kind) + 1);
  std::copy(id.begin(), id.end(), p.begin() + 2);
  // Index and count are big-endian: index 1 of 43 becomes 00 01 00 2b.
  p[18] = static_cast<std::uint8_t>(index >> 8);
  p[19] = static_cast<std::uint8_t>(index);
  p[20] = static_cast<std::uint8_t>(count >> 8);
  p[21] = static_cast<std::uint8_t>(count);
  return p;
}

// Each test gets a fresh, already confirmed pair. The controller's confirmation used counter 0, so
// the first record a test seals carries counter 1.
class PeerRecords : public ::testing::Test {
 protected:
  // Declared before ch because ch is initialised from it, and members are built in declaration
  // order.
  Devices devices;
  Channels ch = ready_channels(devices);

  WireRecord seal(std::span<const std::uint8_t> plaintext) {
    auto r = peer_channel::seal_record(ch.controller, plaintext);
    // An EXPECT, since the ASSERT macros return without a value and so only work in void
    // functions.
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  PeerResult<std::optional<SecretBytes>> open(const WireRecord& r, PeerRecordKind kind = PeerRecordKind::Relay,
                                              Clock::time_point now = Clock::now()) {
    return peer_channel::open_record_at(ch.host, kind, r, now);
  }
  // Moves the controller's counter on without delivering anything.
  void skip_to(std::uint64_t counter) {
    while (ch.controller.send_counter() < counter) seal(std::vector<std::uint8_t>{9, 9, 9});
  }
  // Opens every record of a message in the given order; returns the message if it completed.
  std::optional<std::vector<std::uint8_t>> deliver(const std::vector<WireRecord>& records, PeerRecordKind kind,
                                                   std::vector<std::size_t> order = {}) {
    // No order given means the order of sealing: 0, 1, 2 and so on.
    if (order.empty()) {
      order.resize(records.size());
      std::iota(order.begin(), order.end(), 0);
    }
    std::optional<std::vector<std::uint8_t>> out;
    for (std::size_t k = 0; k < order.size(); ++k) {
      auto r = peer_channel::open_record(ch.host, kind, records[order[k]]);
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << "record " << order[k] << ": " << r.error().code();
      if (!r) return std::nullopt;
      if (r->has_value()) {
        // A message may only appear with the last record opened; an earlier one would mean the
        // host delivered it with chunks missing.
        EXPECT_EQ(k + 1, order.size()) << "completed early";
        out = as_vector(**r);
      }
    }
    return out;
  }
};

TEST_F(PeerRecords, MessagesAreCutIntoChunksAndReassembled) {
  struct Case {
    std::size_t length;
    std::size_t chunks;
    std::size_t last_chunk_ciphertext;
  };
  // The ciphertext is the 22-byte header, the data and 16 bytes added by encryption. 49152 data
  // bytes fill a chunk, so 49153 leaves one byte for a second. 2097152 is 42 full chunks (2064384)
  // plus 32768, hence 43.
  const Case cases[] = {
      {1, 1, 22 + 1 + 16},
      {49152, 1, 22 + 49152 + 16},
      {49153, 2, 22 + 1 + 16},
      {2097152, 43, 22 + 32768 + 16},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.length);
    const auto message = pattern(tc.length);
    auto records = peer_channel::seal_chunked(ch.controller, PeerRecordKind::Files, message);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), tc.chunks);
    EXPECT_EQ(records->back().data.size(), tc.last_chunk_ciphertext);
    // Every chunk but the last is full: 22 + 49152 + 16 = 49190. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < records->size(); ++i) EXPECT_EQ((*records)[i].data.size(), 49190u);
    auto got = deliver(*records, PeerRecordKind::Files);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, message);
  }
  // Completed messages must give back both their table entry and their bytes, or the limits tested
  // further down would fill up over time.
  EXPECT_EQ(ch.host.record_state().partials.size(), 0u);
  EXPECT_EQ(ch.host.record_state().buffered_bytes, 0u);
}

TEST_F(PeerRecords, ChunkCountersFollowTheSendCounterAndIdsAreVersion4) {
  const std::uint64_t first = ch.controller.send_counter();
  // Three exact chunks, so opening only the first is sure to leave a partial message whose id can
  // be read from the table.
  auto records = peer_channel::seal_chunked(ch.controller, PeerRecordKind::Rtc, pattern(3 * 49152));
  ASSERT_TRUE(records);
  for (std::size_t i = 0; i < records->size(); ++i) EXPECT_EQ((*records)[i].counter, std::to_string(first + i));
  // The host sees the id only after opening; check it there.
  auto r = peer_channel::open_record(ch.host, PeerRecordKind::Rtc, (*records)[0]);
  ASSERT_TRUE(r && !r->has_value());
  ASSERT_EQ(ch.host.record_state().partials.size(), 1u);
  const auto& id = ch.host.record_state().partials.begin()->first;
  // In a version 4 UUID the high half of byte 6 is 4, and the top two bits of byte 8 are binary
  // 10, which is 2 after the shift.
  EXPECT_EQ(id[6] >> 4, 4);
  EXPECT_EQ(id[8] >> 6, 2);
}

TEST_F(PeerRecords, MessageSizesOutsideTheLimitsAreRefused) {
  // The accepted range is 1 to 2097152 bytes: an empty message is refused just like one that is a
  // single byte too long.
  EXPECT_EQ(peer_channel::seal_chunked(ch.controller, PeerRecordKind::Relay, {}).error(), PeerError::LimitExceeded);
  EXPECT_EQ(peer_channel::seal_chunked(ch.controller, PeerRecordKind::Relay, pattern(2097153)).error().code(),
            "peer_limit_exceeded");
}

TEST_F(PeerRecords, ChunksArriveInAnyOrder) {
  // a makes four chunks, the last holding 5 bytes, and b makes two. The different seeds make a
  // mix-up between the messages show in the content.
  const auto a = pattern(3 * 49152 + 5, 3);
  const auto b = pattern(2 * 49152, 7);
  auto ra = peer_channel::seal_chunked(ch.controller, PeerRecordKind::Relay, a);
  auto rb = peer_channel::seal_chunked(ch.controller, PeerRecordKind::Relay, b);
  ASSERT_TRUE(ra && rb);
  // Interleaved, each out of order: the call that fills the last slot returns the message.
  const std::pair<const WireRecord*, int> order[] = {
      {&(*ra)[3], 0}, {&(*rb)[1], 0}, {&(*ra)[0], 0}, {&(*ra)[2], 0}, {&(*rb)[0], 2}, {&(*ra)[1], 1}};
  // The number beside each record says which message it completes: 0 none, 1 a, 2 b. b is complete
  // at the fifth record, when its chunk 0 joins chunk 1; a follows at the sixth.
  for (const auto& [record, completes] : order) {
    auto r = peer_channel::open_record(ch.host, PeerRecordKind::Relay, *record);
    ASSERT_TRUE(r) << r.error().code();
    if (completes == 0) {
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(as_vector(**r), completes == 1 ? a : b);
    }
  }
}

TEST_F(PeerRecords, CounterTextsMustBeCanonical) {
  const auto good = seal(chunk(PeerRecordKind::Relay, id_of(1), 0, 1, 4));
  // Only plain decimal digits without sign, space or leading zero are taken. 18446744073709551615
  // still fits in 64 bits but is refused as well, and the longer numbers would overflow.
  // RecordInvalid, not AuthenticationFailed, shows that the text is judged before any decryption.
  for (std::string text : {"", "+1", "-1", "01", "00", " 1", "1 ", "1a", "18446744073709551615",
                           "18446744073709551616", "000000000000000000001", "99999999999999999999999"}) {
    WireRecord r{text, good.data};
    EXPECT_EQ(open(r).error(), PeerError::RecordInvalid) << '"' << text << '"';
  }
  // The largest usable counter parses; its ciphertext just does not match.
  EXPECT_EQ(open(WireRecord{"18446744073709551614", good.data}).error(), PeerError::AuthenticationFailed);
  // The failed attempt at the huge counter must not move the replay window. If it did, this
  // record's small counter would now count as too old.
  auto taken = open(good);
  ASSERT_TRUE(taken && taken->has_value());
}

TEST_F(PeerRecords, CiphertextLengthIsCheckedBeforeDecryption) {
  // The accepted lengths run from 18 to 49190. 17 leaves one plaintext byte after the 16 added
  // ones, and 49191 is one more than a full chunk.
  for (std::size_t n : {0ul, 17ul, 49191ul, 70000ul}) {
    EXPECT_EQ(open(WireRecord{"1", std::vector<std::uint8_t>(n, 0)}).error(), PeerError::RecordInvalid) << n;
  }
  // 18 is the size of a sealed two-byte confirmation, so this passes the length check and fails
  // only at decryption.
  EXPECT_EQ(open(WireRecord{"1", std::vector<std::uint8_t>(18, 0)}).error(), PeerError::AuthenticationFailed);
}

TEST_F(PeerRecords, ForgedRecordsAreNeverDelivered) {
  const auto message = pattern(100);
  auto records = peer_channel::seal_chunked(ch.controller, PeerRecordKind::Relay, message);
  ASSERT_TRUE(records);
  const WireRecord& genuine = records->front();
  // The record has 22 + 100 + 16 = 138 bytes. The flipped bit goes in the first byte, the 22nd and
  // the last, so changes at both ends and at the header's edge are covered.
  for (std::size_t at : {0ul, 21ul, genuine.data.size() - 1}) {
    WireRecord forged = genuine;
    forged.data[at] ^= 0x20;
    EXPECT_EQ(open(forged).error(), PeerError::AuthenticationFailed) << at;
  }
  // The ciphertext is unchanged and only the counter text differs: the counter takes part in
  // decryption, so a record can't be moved to another position.
  WireRecord moved = genuine;
  moved.counter = std::to_string(std::stoull(genuine.counter) + 1);
  EXPECT_EQ(open(moved).error(), PeerError::AuthenticationFailed);
  // A record opened by the side that sealed it: the directions' keys differ.
  EXPECT_EQ(peer_channel::open_record(ch.controller, PeerRecordKind::Relay, genuine).error(),
            PeerError::AuthenticationFailed);
  // None of the failed attempts may mark the counter as seen, or a forged copy arriving first
  // would block the real record.
  auto r = open(genuine);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(as_vector(**r), message);
}

TEST_F(PeerRecords, ReplayedAndTooOldRecordsAreRefused) {
  const auto first = seal(chunk(PeerRecordKind::Relay, id_of(1), 0, 1, 8));
  ASSERT_TRUE(open(first));
  EXPECT_EQ(open(first).error().code(), "peer_record_replayed");

  skip_to(904);
  // These two are sealed now but opened only after counter 5000 has been taken, which makes them
  // late arrivals on either side of the window's edge.
  const auto at904 = seal(chunk(PeerRecordKind::Relay, id_of(2), 0, 1, 8));
  const auto at905 = seal(chunk(PeerRecordKind::Relay, id_of(3), 0, 1, 8));
  ASSERT_EQ(at905.counter, "905");
  skip_to(5000);
  const auto at5000 = seal(chunk(PeerRecordKind::Relay, id_of(4), 0, 1, 8));
  ASSERT_TRUE(open(at5000));
  // A counter is still accepted while counter + 4096 is greater than the highest one taken. 904 +
  // 4096 = 5000 is not greater than 5000, but 905 + 4096 = 5001 is.
  EXPECT_EQ(open(at904).error(), PeerError::RecordReplayed);
  auto late = open(at905);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->has_value());
  EXPECT_EQ(open(at905).error(), PeerError::RecordReplayed);
  // The window keeps only counters that can still arrive.
  for (std::uint64_t v : ch.host.record_state().seen[1]) EXPECT_GT(v + 4096, 5000u);
}

TEST_F(PeerRecords, ReplayWindowsAreKeptPerType) {
  skip_to(10);
  // Both kinds draw from one send counter, yet the host tracks them apart. In a shared window, 10
  // + 4096 = 4106 would lie far below 9000 and this relay record would be refused.
  const auto relay10 = seal(chunk(PeerRecordKind::Relay, id_of(1), 0, 1, 8));
  skip_to(9000);
  const auto rtc9000 = seal(chunk(PeerRecordKind::Rtc, id_of(2), 0, 1, 8));
  ASSERT_TRUE(open(rtc9000, PeerRecordKind::Rtc));
  auto r = open(relay10, PeerRecordKind::Relay);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_TRUE(r->has_value());
}

TEST_F(PeerRecords, ConfirmationsRepeatWithoutEffectButNotUnderTheSameCounter) {
  // The host's channel already took the controller's confirmation at counter 0.
  auto again = peer_channel::seal_record(ch.controller, std::vector<std::uint8_t>{1, 0});
  ASSERT_TRUE(again);
  // A repeated confirmation under a new counter is accepted, and its counter is then marked as
  // seen like any other, so the second opening is a replay.
  ASSERT_TRUE(open(*again));
  EXPECT_EQ(open(*again).error(), PeerError::RecordReplayed);
  // Two bytes that are not 1, 0 are no confirmation, and they are too short for a chunk. On a
  // confirmed channel this is RecordInvalid; before confirmation the same bytes give
  // VerificationRequired.
  const auto odd = seal(std::vector<std::uint8_t>{1, 1});
  EXPECT_EQ(open(odd).error(), PeerError::RecordInvalid);
}

TEST_F(PeerRecords, KindAndLayoutMustMatch) {
  const auto rtc = seal(chunk(PeerRecordKind::Rtc, id_of(1), 0, 1, 8));
  // Decryption succeeds here. The refusal comes from the kind byte inside the plaintext, which has
  // to match the kind the caller asked for.
  EXPECT_EQ(open(rtc, PeerRecordKind::Relay).error(), PeerError::RecordInvalid);
  auto short_one = chunk(PeerRecordKind::Relay, id_of(1), 0, 1, 0);
  EXPECT_EQ(open(seal(short_one)).error(), PeerError::RecordInvalid);  // 22 bytes: no data
  auto bad_lead = chunk(PeerRecordKind::Relay, id_of(1), 0, 1, 8);
  bad_lead[0] = 2;
  EXPECT_EQ(open(seal(bad_lead)).error(), PeerError::RecordInvalid);
  // Refused records leave no trace: the same record now opened as its own kind is taken.
  auto r = open(rtc, PeerRecordKind::Rtc);
  ASSERT_TRUE(r && r->has_value());
}

TEST_F(PeerRecords, ChunkHeadersOutOfBoundsAreRefusedAndMayBeRetried) {
  struct Case {
    const char* name;
    std::size_t index, count, len;
  };
  // Each row breaks one bound. 43 chunks are enough for the largest message, so 44 is too many; an
  // index must be below its count; and a chunk that is not the last must carry exactly 49152
  // bytes.
  const Case cases[] = {
      {"count 44", 0, 44, 49152},
      {"index equals count", 2, 2, 10},
      {"count 0", 0, 0, 10},
      {"short chunk that is not the last", 0, 2, 49151},
  };
  for (const auto& tc : cases) {
    const auto r = seal(chunk(PeerRecordKind::Files, id_of(5), tc.index, tc.count, tc.len));
    EXPECT_EQ(open(r, PeerRecordKind::Files).error(), PeerError::LimitExceeded) << tc.name;
    // Not counted as seen: the same record is judged again, not called a replay.
    EXPECT_EQ(open(r, PeerRecordKind::Files).error(), PeerError::LimitExceeded) << tc.name;
  }
  EXPECT_TRUE(ch.host.record_state().partials.empty());
}

TEST_F(PeerRecords, ARepeatedChunkUnderANewCounterIsInvalid) {
  const auto first = seal(chunk(PeerRecordKind::Relay, id_of(7), 0, 2, 49152));
  const auto repeat = seal(chunk(PeerRecordKind::Relay, id_of(7), 0, 2, 49152));
  const auto other_count = seal(chunk(PeerRecordKind::Relay, id_of(7), 1, 3, 49152));
  ASSERT_TRUE(open(first));
  // The new counter gets this past the replay check, so it is the occupied slot 0 that refuses it.
  EXPECT_EQ(open(repeat).error(), PeerError::RecordInvalid);
  // Slot 1 is free, but the count of 3 contradicts the 2 fixed by the first chunk of this message.
  EXPECT_EQ(open(other_count).error(), PeerError::RecordInvalid);
  const auto& partial = ch.host.record_state().partials.at(id_of(7));
  // Neither refusal may drop the entry or add to its bytes: both totals still stand at one chunk.
  EXPECT_EQ(partial.total, 49152u);
  EXPECT_EQ(ch.host.record_state().buffered_bytes, 49152u);
}

TEST_F(PeerRecords, SixtyFifthPartialMessageIsRefused) {
  // 64 chunks hold only 3145728 bytes, well under the memory bound, so it is the number of entries
  // that stops the next message. The openings use the current time, so the entries must not reach
  // the five-second expiry during the loop.
  for (std::uint8_t i = 0; i < 64; ++i) {
    auto r = open(seal(chunk(PeerRecordKind::Relay, id_of(i), 0, 2, 49152)));
    ASSERT_TRUE(r) << int(i);
  }
  EXPECT_EQ(open(seal(chunk(PeerRecordKind::Relay, id_of(64), 0, 2, 49152))).error(), PeerError::LimitExceeded);
  // A chunk of a message already in the table still gets in and completes it.
  auto done = open(seal(chunk(PeerRecordKind::Relay, id_of(3), 1, 2, 5)));
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ((*done)->size(), 49157u);
  // Completing message 3 freed an entry, so the id refused above is accepted now.
  EXPECT_TRUE(open(seal(chunk(PeerRecordKind::Relay, id_of(64), 0, 2, 49152))));
}

TEST_F(PeerRecords, PartialMessagesExpireAfterFiveSeconds) {
  // Time is passed in as offsets from one instant, so the test needs no sleeping and the ages are
  // exact.
  const auto t0 = Clock::now();
  // Stamped a minute ahead, as if the clock had moved backwards since: kept below.
  ASSERT_TRUE(open(seal(chunk(PeerRecordKind::Relay, id_of(3), 0, 2, 49152)), PeerRecordKind::Relay,
                   t0 + std::chrono::seconds(60)));
  ASSERT_TRUE(open(seal(chunk(PeerRecordKind::Relay, id_of(1), 0, 2, 49152)), PeerRecordKind::Relay, t0));
  // 4.9 s later the entry is kept; a chunk of another message runs the expiry pass.
  ASSERT_TRUE(open(seal(chunk(PeerRecordKind::Relay, id_of(2), 0, 2, 49152)), PeerRecordKind::Relay,
                   t0 + std::chrono::milliseconds(4900)));
  EXPECT_EQ(ch.host.record_state().partials.size(), 3u);
  EXPECT_EQ(ch.host.record_state().buffered_bytes, 3u * 49152);
  // At 5 s message 1 is dropped; its last chunk then starts a new partial message.
  auto late = open(seal(chunk(PeerRecordKind::Relay, id_of(1), 1, 2, 7)), PeerRecordKind::Relay,
                   t0 + std::chrono::seconds(5));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->has_value());
  const auto& partials = ch.host.record_state().partials;
  ASSERT_EQ(partials.count(id_of(1)), 1u);
  EXPECT_EQ(partials.at(id_of(1)).total, 7u);
  EXPECT_EQ(partials.count(id_of(2)), 1u);
  EXPECT_EQ(partials.count(id_of(3)), 1u);
  EXPECT_EQ(ch.host.record_state().buffered_bytes, 2u * 49152 + 7);
}

TEST_F(PeerRecords, ReassemblyMemoryIsBounded) {
  // One message of 43 full chunks would exceed 2 MiB with its last chunk.
  for (std::size_t i = 0; i < 42; ++i) ASSERT_TRUE(open(seal(chunk(PeerRecordKind::Relay, id_of(1), i, 43, 49152))));
  EXPECT_EQ(open(seal(chunk(PeerRecordKind::Relay, id_of(1), 42, 43, 49152))).error(), PeerError::LimitExceeded);
  // Four such partials hold 8,257,536 bytes; the fifth message may add two chunks more.
  for (std::uint8_t m = 2; m <= 4; ++m) {
    for (std::size_t i = 0; i < 42; ++i) ASSERT_TRUE(open(seal(chunk(PeerRecordKind::Relay, id_of(m), i, 43, 49152))));
  }
  ASSERT_TRUE(open(seal(chunk(PeerRecordKind::Relay, id_of(5), 0, 3, 49152))));
  ASSERT_TRUE(open(seal(chunk(PeerRecordKind::Relay, id_of(5), 1, 3, 49152))));
  // This is 8355840 bytes. The refused 43rd chunk of message 1 took nothing away, as its 42 chunks
  // are still counted.
  EXPECT_EQ(ch.host.record_state().buffered_bytes, 4u * 42 * 49152 + 2 * 49152);
  // Message 5 alone would be small, so the bound shared by all partial messages refuses this: it
  // would bring the sum to 8404992. The 100-byte chunk below reaches 8355940 and fits; 8 MiB,
  // 8388608, lies between the two.
  EXPECT_EQ(open(seal(chunk(PeerRecordKind::Relay, id_of(5), 2, 3, 49152))).error(), PeerError::LimitExceeded);
  // A last chunk small enough still fits and completes its message.
  auto done = open(seal(chunk(PeerRecordKind::Relay, id_of(5), 2, 3, 100)));
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ((*done)->size(), 2u * 49152 + 100);
  EXPECT_EQ(ch.host.record_state().buffered_bytes, 4u * 42 * 49152);
}

TEST(PeerRecordsBeforeReady, DataWaitsForBothConfirmations) {
  Devices d;
  Channels ch = ready_channels(d, /*confirm=*/false);
  const std::vector<std::uint8_t> message{1, 2, 3};
  // seal_chunked refuses until the channel is confirmed, while seal_record does not check this,
  // which lets the test send data early.
  EXPECT_EQ(peer_channel::seal_chunked(ch.controller, PeerRecordKind::Relay, message).error(),
            PeerError::VerificationRequired);
  // The controller confirms; the host has not sent its own yet.
  auto confirmation = peer_channel::send_confirmation(ch.controller);
  ASSERT_TRUE(confirmation);
  auto data = peer_channel::seal_record(ch.controller, chunk(PeerRecordKind::Relay, id_of(1), 0, 1, 3));
  ASSERT_TRUE(data);
  EXPECT_EQ(peer_channel::open_record(ch.host, PeerRecordKind::Relay, *data).error().code(),
            "peer_verification_required");
  // The confirmation is accepted after a record with a higher counter was tried, since that
  // refusal left the window alone.
  ASSERT_TRUE(peer_channel::open_record(ch.host, PeerRecordKind::Relay, *confirmation));
  EXPECT_TRUE(ch.host.remote_confirmed());
  EXPECT_EQ(peer_channel::open_record(ch.host, PeerRecordKind::Relay, *data).error(),
            PeerError::VerificationRequired);
  auto own = peer_channel::send_confirmation(ch.host);
  ASSERT_TRUE(own);
  // The same record was refused twice as too early and is delivered now, so VerificationRequired
  // does not use up its counter. Data needs both steps: the peer's confirmation received and the
  // host's own sent.
  auto r = peer_channel::open_record(ch.host, PeerRecordKind::Relay, *data);
  ASSERT_TRUE(r && r->has_value());
  // Before the controller has the host's confirmation, an odd 2-byte record is "not yet".
  auto odd = peer_channel::seal_record(ch.host, std::vector<std::uint8_t>{1, 1});
  ASSERT_TRUE(odd);
  EXPECT_EQ(peer_channel::open_record(ch.controller, PeerRecordKind::Relay, *odd).error(),
            PeerError::VerificationRequired);
  EXPECT_EQ(peer_channel::open_chunked(ch.controller, std::vector<WireRecord>{*odd}).error(),
            PeerError::VerificationRequired);
}

TEST_F(PeerRecords, DirectFilesComeInOneToThreeRecords) {
  // 131104 bytes make two full chunks and one of 32800. open_chunked takes the whole list at once
  // and returns the file itself, not an optional that may still be empty.
  const auto file = pattern(131104, 5);
  auto records = peer_channel::seal_chunked(ch.controller, PeerRecordKind::DirectFile, file);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  auto got = peer_channel::open_chunked(ch.host, *records);
  ASSERT_TRUE(got) << got.error().code();
  EXPECT_EQ(as_vector(*got), file);

  EXPECT_EQ(peer_channel::open_chunked(ch.host, {}).error(), PeerError::LimitExceeded);
  // Copies of a record that was already opened: LimitExceeded instead of RecordReplayed shows that
  // the list's length is checked before its records are opened.
  std::vector<WireRecord> four(4, records->front());
  EXPECT_EQ(peer_channel::open_chunked(ch.host, four).error(), PeerError::LimitExceeded);

  auto small = peer_channel::seal_chunked(ch.controller, PeerRecordKind::DirectFile, pattern(32));
  ASSERT_TRUE(small);
  // Sealing accepts 32 bytes but opening refuses them, so open_chunked applies a rule that
  // seal_chunked does not check.
  EXPECT_EQ(peer_channel::open_chunked(ch.host, *small).error(), PeerError::RecordInvalid);

  auto one = peer_channel::seal_chunked(ch.controller, PeerRecordKind::DirectFile, pattern(40));
  auto two = peer_channel::seal_chunked(ch.controller, PeerRecordKind::DirectFile, pattern(49153));
  ASSERT_TRUE(one && two);
  // The 40-byte file is complete after the first record while another still follows. A list has to
  // finish its message exactly at its last record.
  std::vector<WireRecord> early{one->front(), two->front()};
  EXPECT_EQ(peer_channel::open_chunked(ch.host, early).error(), PeerError::RecordInvalid);

  // A 2-chunk file handed over as a single record is incomplete.
  auto three = peer_channel::seal_chunked(ch.controller, PeerRecordKind::DirectFile, pattern(49153));
  ASSERT_TRUE(three);
  EXPECT_EQ(peer_channel::open_chunked(ch.host, std::vector<WireRecord>{three->front()}).error(),
            PeerError::RecordInvalid);
}

}  // namespace
}  // namespace velto::crypto
