/*
 * Drives the peer channel from handshake to the first sealed records, with controller as initiator
 * and host as responder. Three messages are written and read in turn, finish consumes each
 * handshake and yields a channel, and each channel then sends one confirmation, either by trust,
 * pinned key, code or key approval. A channel is ready once it has confirmed and has opened the
 * peer's confirmation. Several tests feed a bad message first and then the right one, because a
 * refusal must leave the handshake where it was.
 */
#include <gtest/gtest.h>

#include "support/peer_pair.h"
#include "velto/crypto/noise.h"
#include "velto/crypto/peer_channel.h"

namespace velto::crypto {
namespace {

using testing::Devices;
using testing::Handshakes;
using testing::run_messages;
using testing::sample_context;
using testing::start_both;

// 32 symbols, one for each 5-bit value; I, O, 0 and 1 are left out. Values 0 to 23 are letters and
// 24 to 31 are the digits 2 to 9.
constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

TEST(PeerHandshake, BothSidesAgreeOnTheCodeAndEachOthersKey) {
  Devices d;
  auto hs = start_both(d);
  auto m1 = peer_channel::write_handshake(hs.controller);
  ASSERT_TRUE(m1);
  // The sizes follow from XX with empty payloads: 32 for an ephemeral key; 32 + 48 + 16 = 96 with
  // the encrypted static key and payload tag; 48 + 16 = 64 for the last.
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(peer_channel::read_handshake(hs.host, *m1));
  auto m2 = peer_channel::write_handshake(hs.host);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 96u);
  ASSERT_TRUE(peer_channel::read_handshake(hs.controller, *m2));
  auto m3 = peer_channel::write_handshake(hs.controller);
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->size(), 64u);
  ASSERT_TRUE(peer_channel::read_handshake(hs.host, *m3));

  auto c = peer_channel::finish(std::move(hs.controller));
  auto h = peer_channel::finish(std::move(hs.host));
  ASSERT_TRUE(c && h);
  EXPECT_EQ(c->first_use_code(), h->first_use_code());
  ASSERT_EQ(c->first_use_code().size(), 16u);
  for (char ch : c->first_use_code()) EXPECT_NE(kAlphabet.find(ch), std::string_view::npos) << ch;
  EXPECT_EQ(c->remote_static_key(), d.host.public_key);
  EXPECT_EQ(h->remote_static_key(), d.controller.public_key);
  // No pins were given to start_both, so finish accepts the peer's key but does not mark it
  // pinned.
  EXPECT_FALSE(c->pinned());
  EXPECT_FALSE(c->ready());

  // Trust on first use: each side confirms at once; a confirmation is the first record.
  auto cc = peer_channel::send_confirmation(*c);
  auto hc = peer_channel::send_confirmation(*h);
  ASSERT_TRUE(cc && hc);
  // Each direction counts its own records, so both confirmations carry counter 0.
  EXPECT_EQ(cc->counter, "0");
  EXPECT_EQ(hc->counter, "0");
  EXPECT_TRUE(c->local_confirmed());
  EXPECT_FALSE(c->remote_confirmed());
  auto opened = peer_channel::open_record(*c, PeerRecordKind::Rtc, *hc);
  ASSERT_TRUE(opened);
  // Success with an empty optional: the record was a confirmation, so there is no data to hand on.
  EXPECT_FALSE(opened->has_value());
  EXPECT_TRUE(c->ready());
  // Opened under another record kind than the one above, since a confirmation is accepted
  // whichever kind it arrives as.
  ASSERT_TRUE(peer_channel::open_record(*h, PeerRecordKind::Files, *cc));
  EXPECT_TRUE(h->ready());
  // A channel confirms once; a second attempt is refused even though the channel is ready.
  EXPECT_EQ(peer_channel::send_confirmation(*c).error(), PeerError::RecordInvalid);
}

TEST(PeerHandshake, CodeTakesTheFirstEightyBitsMostSignificantFirst) {
  noise::Hash h{};
  EXPECT_EQ(peer_first_use_code(h), "AAAAAAAAAAAAAAAA");
  // Ten bytes of ff are 80 one bits, sixteen groups of value 31, and 31 is the alphabet's last
  // symbol, 9.
  for (int i = 0; i < 10; ++i) h[i] = 0xff;
  EXPECT_EQ(peer_first_use_code(h), "9999999999999999");
  // Bits beyond the first 80 play no part.
  noise::Hash g{};
  for (std::size_t i = 10; i < g.size(); ++i) g[i] = 0xff;
  EXPECT_EQ(peer_first_use_code(g), "AAAAAAAAAAAAAAAA");
  // 0x08 0x86 0x42 0x00: 00001 00010 00011 00100 00100 00000 -> B C D E E A
  noise::Hash k{};
  k[0] = 0x08;
  // Groups cross byte borders: the last three bits of 0x08 (000) and the first two of 0x86 (10)
  // form 00010, value 2, which is C.
  k[1] = 0x86;
  k[2] = 0x42;
  EXPECT_EQ(peer_first_use_code(k), "BCDEEAAAAAAAAAAA");
}

TEST(PeerHandshake, ContextsThatCannotNameASessionAreRefused) {
  Devices d;
  // Each case spoils one field of an otherwise valid context, so the refusal can only come from
  // that field. Lambdas without captures convert to the plain function pointer.
  struct Case {
    const char* name;
    void (*spoil)(PeerChannelContext&);
  };
  const Case cases[] = {
      {"zero session", [](PeerChannelContext& c) { c.session_id.fill(0); }},
      {"zero host", [](PeerChannelContext& c) { c.host_device_id.fill(0); }},
      {"zero controller", [](PeerChannelContext& c) { c.controller_device_id.fill(0); }},
      {"host is controller", [](PeerChannelContext& c) { c.host_device_id = c.controller_device_id; }},
      {"unknown mode", [](PeerChannelContext& c) { c.mode = static_cast<PeerMode>(3); }},
  };
  for (const auto& tc : cases) {
    auto context = sample_context();
    tc.spoil(context);
    // The false selects the host side, and nullopt means no pinned key.
    auto started = peer_channel::start(context, d.host.private_key.span(), false, std::nullopt);
    ASSERT_FALSE(started) << tc.name;
    EXPECT_EQ(started.error().code(), "peer_authentication_failed") << tc.name;
  }
}

TEST(PeerHandshake, ModesDoNotMeet) {
  Devices d;
  auto c = peer_channel::start(sample_context(PeerMode::Online), d.controller.private_key.span(), true, {});
  auto h = peer_channel::start(sample_context(PeerMode::Lan), d.host.private_key.span(), false, {});
  ASSERT_TRUE(c && h);
  auto m1 = peer_channel::write_handshake(*c);
  // The first message is read without complaint although the modes differ, because nothing in it
  // is encrypted. The mode is part of the prologue, so the mismatch shows at the tags of message
  // 2.
  ASSERT_TRUE(m1 && peer_channel::read_handshake(*h, *m1));
  auto m2 = peer_channel::write_handshake(*h);
  ASSERT_TRUE(m2);
  EXPECT_EQ(peer_channel::read_handshake(*c, *m2).error(), PeerError::AuthenticationFailed);
  EXPECT_NE(peer_prologue(sample_context(PeerMode::Online)), peer_prologue(sample_context(PeerMode::Lan)));
}

TEST(PeerHandshake, PrologueLayout) {
  const auto p = peer_prologue(sample_context(PeerMode::Lan));
  // The label is 19 characters plus a zero byte. The explicit length is needed, as a plain C
  // string would stop before that zero.
  EXPECT_EQ(std::string(p.begin(), p.begin() + 20), std::string("velto-peer-noise-v1\0", 20));
  // Three 16-byte blocks follow the label, at 20, 36 and 52, and the mode byte sits at 68. Moving
  // a field changes the handshake hash, so the two sides would no longer agree.
  EXPECT_EQ(p[20], 0x10);
  EXPECT_EQ(p[35], 0x1f);
  EXPECT_EQ(p[36], 0x40);
  EXPECT_EQ(p[52], 0x80);
  EXPECT_EQ(p[67], 0x8f);
  EXPECT_EQ(p[68], 2);
}

// Empty and 257-byte messages are stopped by the size limit. 31 bytes passes that limit and fails
// inside Noise instead, which is why its error differs.
TEST(PeerHandshake, MessageSizeLimitsComeBeforeNoise) {
  Devices d;
  auto hs = start_both(d);
  EXPECT_EQ(peer_channel::read_handshake(hs.host, {}).error(), PeerError::LimitExceeded);
  EXPECT_EQ(peer_channel::read_handshake(hs.host, std::vector<std::uint8_t>(257, 7)).error(),
            PeerError::LimitExceeded);
  EXPECT_EQ(peer_channel::read_handshake(hs.host, std::vector<std::uint8_t>(31, 7)).error(),
            PeerError::AuthenticationFailed);
  EXPECT_EQ(peer_channel::write_handshake(hs.host).error(), PeerError::AuthenticationFailed);  // out of turn
  // None of the refusals above moved the host's state, so the normal exchange still completes.
  EXPECT_TRUE(run_messages(hs));
}

// Each message damaged in turn: the reader refuses it, then takes the real one and the
// handshake completes with agreeing codes.
TEST(PeerHandshake, ABadMessageThenTheRightOneStillCompletes) {
  for (int damaged = 0; damaged < 3; ++damaged) {
    SCOPED_TRACE(damaged);
    Devices d;
    auto hs = start_both(d);
    // Indexed by message: the controller writes 0 and 2, the host writes 1.
    PeerHandshake* writers[] = {&hs.controller, &hs.host, &hs.controller};
    PeerHandshake* readers[] = {&hs.host, &hs.controller, &hs.host};
    for (int i = 0; i < 3; ++i) {
      auto m = peer_channel::write_handshake(*writers[i]);
      ASSERT_TRUE(m);
      if (i == damaged) {
        auto bad = *m;
        // In messages 2 and 3 the last byte is part of the payload tag, so the flip fails
        // authentication.
        bad[bad.size() - 1] ^= 0x01;
        if (i == 0) bad.pop_back();  // message 1 has no tag; a short one is refused
        EXPECT_EQ(peer_channel::read_handshake(*readers[i], bad).error(), PeerError::AuthenticationFailed);
      }
      ASSERT_TRUE(peer_channel::read_handshake(*readers[i], *m));
    }
    auto c = peer_channel::finish(std::move(hs.controller));
    auto h = peer_channel::finish(std::move(hs.host));
    ASSERT_TRUE(c && h);
    EXPECT_EQ(c->first_use_code(), h->first_use_code());
  }
}

// A peer speaking raw Noise with the right prologue but a payload in its messages.
TEST(PeerHandshake, AMessageWithAPayloadIsRefusedAndChangesNothing) {
  Devices d;
  const auto prologue = peer_prologue(sample_context());
  const std::vector<std::uint8_t> payload{0x42};

  // Message 1 carrying a payload, then the real controller's message 1.
  auto hs = start_both(d);
  // Has the controller's static key but its own ephemeral key, so it is a separate handshake that
  // the host must not start to follow.
  auto rogue = noise::HandshakeState::initiator(d.controller.private_key.span(), prologue);
  auto with_payload = rogue.write_message(payload);
  ASSERT_TRUE(with_payload);
  // RecordInvalid tells a well-formed message with a payload apart from one that fails
  // authentication.
  EXPECT_EQ(peer_channel::read_handshake(hs.host, *with_payload).error(), PeerError::RecordInvalid);
  EXPECT_TRUE(run_messages(hs));

  // Message 3 carrying a payload, then the same side's message without one.
  auto host = peer_channel::start(sample_context(), d.host.private_key.span(), false, {});
  ASSERT_TRUE(host);
  auto raw = noise::HandshakeState::initiator(d.controller.private_key.span(), prologue);
  auto m1 = raw.write_message({});
  ASSERT_TRUE(m1 && peer_channel::read_handshake(*host, *m1));
  auto m2 = peer_channel::write_handshake(*host);
  ASSERT_TRUE(m2 && raw.read_message(*m2));
  auto twin = raw;
  auto bad = twin.write_message(payload);
  ASSERT_TRUE(bad);
  // 48 bytes of encrypted static key, 1 of payload and 16 of tag.
  EXPECT_EQ(bad->size(), 65u);
  EXPECT_EQ(peer_channel::read_handshake(*host, *bad).error(), PeerError::RecordInvalid);
  // The refused message does not count as the third, so the handshake is still incomplete.
  EXPECT_EQ(peer_channel::finish(std::move(*host)).error(), PeerError::AuthenticationFailed);
}

TEST(PeerHandshake, PayloadRefusalKeepsTheHandshakeGoing) {
  Devices d;
  const auto prologue = peer_prologue(sample_context());
  auto host = peer_channel::start(sample_context(), d.host.private_key.span(), false, {});
  ASSERT_TRUE(host);
  auto raw = noise::HandshakeState::initiator(d.controller.private_key.span(), prologue);
  auto m1 = raw.write_message({});
  ASSERT_TRUE(m1 && peer_channel::read_handshake(*host, *m1));
  auto m2 = peer_channel::write_handshake(*host);
  ASSERT_TRUE(m2 && raw.read_message(*m2));
  // A copy takes over the keys and the turn, so writing the bad message leaves raw still able to
  // write its own message 3 in answer to the same message 2.
  auto twin = raw;
  auto bad = twin.write_message(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(bad);
  EXPECT_EQ(peer_channel::read_handshake(*host, *bad).error(), PeerError::RecordInvalid);
  auto good = raw.write_message({});
  ASSERT_TRUE(good && peer_channel::read_handshake(*host, *good));
  auto channel = peer_channel::finish(std::move(*host));
  ASSERT_TRUE(channel);
  // The code depends on the handshake hash alone, so a plain Noise peer can compute it too.
  // Equality also shows that the refused payload was not mixed into the host's hash.
  EXPECT_EQ(channel->first_use_code(), peer_first_use_code(raw.handshake_hash()));
}

TEST(PeerHandshake, FinishNeedsAllThreeMessages) {
  Devices d;
  auto hs = start_both(d);
  auto m1 = peer_channel::write_handshake(hs.controller);
  ASSERT_TRUE(m1 && peer_channel::read_handshake(hs.host, *m1));
  auto m2 = peer_channel::write_handshake(hs.host);
  ASSERT_TRUE(m2 && peer_channel::read_handshake(hs.controller, *m2));
  // After two messages the controller has read the host's key but has not sent its own, so neither
  // side may finish.
  EXPECT_EQ(peer_channel::finish(std::move(hs.controller)).error(), PeerError::AuthenticationFailed);
  EXPECT_EQ(peer_channel::finish(std::move(hs.host)).error(), PeerError::AuthenticationFailed);
}

TEST(PeerHandshake, PinnedKeysConfirmAtOnceAndAChangedKeyIsRefused) {
  Devices d;
  const auto stranger = noise::generate_keypair();
  // The first key is what the controller expects of the host, the second what the host expects of
  // the controller. Only the controller's pin is wrong.
  auto hs = start_both(d, stranger.public_key, d.controller.public_key);
  // A wrong pin does not stop the messages; it is compared in finish.
  ASSERT_TRUE(run_messages(hs));
  auto c = peer_channel::finish(std::move(hs.controller));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), "peer_key_changed");
  auto h = peer_channel::finish(std::move(hs.host));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->pinned());
  auto confirmation = peer_channel::confirm_if_pinned(*h);
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirmation->counter, "0");
  // Being pinned does not lift the rule of one confirmation per channel.
  EXPECT_EQ(peer_channel::confirm_if_pinned(*h).error(), PeerError::RecordInvalid);
}

TEST(PeerHandshake, ExplicitApprovalByCodeOrKey) {
  Devices d;
  auto hs = start_both(d);
  ASSERT_TRUE(run_messages(hs));
  auto c = peer_channel::finish(std::move(hs.controller));
  auto h = peer_channel::finish(std::move(hs.host));
  ASSERT_TRUE(c && h);

  // Without a pin this call asks for verification and leaves the channel unconfirmed, so approval
  // is still possible afterwards.
  EXPECT_EQ(peer_channel::confirm_if_pinned(*c).error().code(), "peer_verification_required");
  EXPECT_FALSE(c->local_confirmed());
  std::string lower = c->first_use_code();
  // The cast is needed because tolower is undefined for negative values other than EOF.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_NE(lower, c->first_use_code());  // the alphabet has letters enough for this
  // The code must match exactly: case counts, and one symbol too few or too many is refused, as is
  // an empty string. Wrong tries do not block the correct code later.
  for (const std::string& wrong : {lower, c->first_use_code().substr(0, 15), c->first_use_code() + "A",
                                   std::string()}) {
    EXPECT_EQ(peer_channel::approve_code(*c, wrong).error(), PeerError::AuthenticationFailed) << wrong;
  }
  EXPECT_FALSE(c->local_confirmed());
  auto by_code = peer_channel::approve_code(*c, c->first_use_code());
  ASSERT_TRUE(by_code);
  EXPECT_EQ(by_code->counter, "0");
  EXPECT_EQ(peer_channel::approve_code(*c, c->first_use_code()).error(), PeerError::RecordInvalid);

  // The key must be the peer's. The host offering its own key gets KeyChanged, and the channel
  // stays open for approval.
  EXPECT_EQ(peer_channel::approve_key(*h, d.host.public_key).error(), PeerError::KeyChanged);
  EXPECT_FALSE(h->local_confirmed());
  ASSERT_TRUE(peer_channel::approve_key(*h, d.controller.public_key));
  EXPECT_TRUE(h->local_confirmed());
  EXPECT_EQ(peer_channel::approve_key(*h, d.controller.public_key).error(), PeerError::RecordInvalid);
}

// A confirmation given back is handed out again byte for byte under its counter; no
// counter moves back, and the next record takes the next counter.
TEST(PeerHandshake, AGivenBackConfirmationIsHandedOutAgainAsSealed) {
  Devices d;
  auto hs = start_both(d);
  ASSERT_TRUE(run_messages(hs));
  auto c = peer_channel::finish(std::move(hs.controller));
  auto h = peer_channel::finish(std::move(hs.host));
  ASSERT_TRUE(c && h);
  auto sealed = peer_channel::approve_code(*c, c->first_use_code());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(c->send_counter(), 1u);
  // Undoes the confirmed flag but not the counter. Sealing something else under counter 0 would
  // repeat a nonce with the same key, so the channel has to return the bytes it already sealed.
  peer_channel::give_back_confirmation(*c, *sealed);
  EXPECT_FALSE(c->local_confirmed());
  EXPECT_EQ(c->send_counter(), 1u);

  auto again = peer_channel::approve_code(*c, c->first_use_code());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->counter, "0");
  EXPECT_EQ(again->data, sealed->data);
  EXPECT_TRUE(c->local_confirmed());
  EXPECT_EQ(c->send_counter(), 1u);
  // Once handed out again, the confirmation counts as sent and the usual refusal of a second one
  // is back.
  EXPECT_EQ(peer_channel::approve_code(*c, c->first_use_code()).error(), PeerError::RecordInvalid);

  // The peer takes it as the confirmation, and the next record as record 1.
  ASSERT_TRUE(peer_channel::send_confirmation(*h));
  ASSERT_TRUE(peer_channel::open_record(*h, PeerRecordKind::Relay, *again));
  EXPECT_TRUE(h->remote_confirmed());
  const std::vector<std::uint8_t> text = {1, 2, 3};
  // The controller can seal although it has not opened the host's confirmation, since sealing does
  // not wait for the remote side. Counter 0 was spent once, so this record is 1.
  auto next = peer_channel::seal_record(*c, text);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->counter, "1");
}

// The table is written by hand, so a new PeerError needs its own row here to have its text
// checked.
TEST(PeerHandshake, ErrorCodes) {
  const std::pair<PeerError, std::string_view> table[] = {
      {PeerError::AuthenticationFailed, "peer_authentication_failed"},
      {PeerError::KeyChanged, "peer_key_changed"},
      {PeerError::VerificationRequired, "peer_verification_required"},
      {PeerError::RecordInvalid, "peer_record_invalid"},
      {PeerError::RecordReplayed, "peer_record_replayed"},
      {PeerError::LimitExceeded, "peer_limit_exceeded"},
  };
  for (const auto& [error, code] : table) EXPECT_EQ(error.code(), code);
}

}  // namespace
}  // namespace velto::crypto
