#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "noise_test_seam.h"
#include "support/lan_pair.h"
#include "velto/common/encoding.h"
#include "velto/crypto/lan_request.h"

namespace velto::transport {

// Fixed static and ephemeral keys and a fixed secret, so a transcript can be pinned.
struct LanRequestTestSeam {
  static LanResult<LanChannel> run(LanSocket socket, std::optional<std::string_view> id, std::uint8_t static_byte,
                                   std::uint8_t ephemeral_byte, std::uint8_t secret_byte) {
    LanRequestSetup::Sources sources;
    sources.handshake = [=](bool initiator, std::span<const std::uint8_t> prologue) {
      std::array<std::uint8_t, 32> s{};
      std::array<std::uint8_t, 32> e{};
      s.fill(static_byte);
      e.fill(ephemeral_byte);
      auto state = initiator ? crypto::noise::HandshakeState::initiator(s, prologue)
                             : crypto::noise::HandshakeState::responder(s, prologue);
      crypto::noise::NoiseTestSeam::preset_ephemeral(state, e);
      return state;
    };
    sources.secret = [=] {
      SecretBytes secret(32);
      std::fill(secret.data(), secret.data() + 32, secret_byte);
      return secret;
    };
    return LanRequestSetup::run(std::move(socket), id, sources);
  }
};

namespace {

using namespace std::chrono_literals;
using test::Side;
using Bytes = std::vector<std::uint8_t>;
namespace lc = crypto::lan_crypto;
using crypto::noise::HandshakeState;

constexpr std::string_view kId = "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string hex(std::span<const std::uint8_t> b) { return hex_encode(b); }
Bytes unhex(std::string_view text) { return hex_decode(text).value(); }

Bytes first_frame(std::string_view id) { return bytes("VLTORQ01" + std::string(id)); }

HandshakeState fixed_state(bool initiator, std::uint8_t s_byte, std::uint8_t e_byte, std::string_view id_lower) {
  std::array<std::uint8_t, 32> s{};
  std::array<std::uint8_t, 32> e{};
  s.fill(s_byte);
  e.fill(e_byte);
  const auto prologue = lc::request_prologue(id_lower);
  auto state = initiator ? HandshakeState::initiator(s, prologue) : HandshakeState::responder(s, prologue);
  crypto::noise::NoiseTestSeam::preset_ephemeral(state, e);
  return state;
}

Deadline soon() { return lan_transport::after(5s); }

class RequestHandshake : public test::LanPairTest {
 protected:
  // Runs the host on the accepted end and the controller on the connecting end.
  std::pair<LanResult<LanChannel>, LanResult<LanChannel>> run_both(std::string_view id) {
    auto c = connect_pair();
    LanResult<LanChannel> host = fail(LanTransportError::ConnectionFailed);
    std::thread host_side([&] { host = lan_transport::request_handshake(std::move(c.host), id); });
    auto controller = lan_transport::request_handshake(std::move(c.controller), std::nullopt);
    host_side.join();
    return {std::move(host), std::move(controller)};
  }
};

void expect_records_cross(LanChannel host, LanChannel controller) {
  auto h = std::move(host).split();
  auto c = std::move(controller).split();
  ASSERT_TRUE(h && c);
  ASSERT_TRUE(lan_transport::send_record(h->first, bytes("to the controller")));
  ASSERT_TRUE(lan_transport::send_record(c->first, bytes("to the host")));
  auto down = lan_transport::recv_record(c->second);
  auto up = lan_transport::recv_record(h->second);
  ASSERT_TRUE(down && up);
  EXPECT_TRUE(down->equals(bytes("to the controller")));
  EXPECT_TRUE(up->equals(bytes("to the host")));
}

TEST_F(RequestHandshake, BothSidesShowOneCode) {
  auto [host, controller] = run_both(kId);
  ASSERT_TRUE(host) << host.error().code();
  ASSERT_TRUE(controller) << controller.error().code();
  ASSERT_TRUE(host->verification_code && controller->verification_code);
  EXPECT_EQ(*host->verification_code, *controller->verification_code);
  EXPECT_EQ(host->verification_code->size(), 4u);
  EXPECT_EQ(host->id, kId);
  EXPECT_EQ(controller->id, kId);
  EXPECT_EQ(host->peer.address_text(), ns_->address(Side::Controller));
  EXPECT_EQ(controller->peer.address_text(), ns_->address(Side::Host));
  EXPECT_FALSE(host->closed || controller->closed);
  expect_records_cross(std::move(*host), std::move(*controller));
}

TEST_F(RequestHandshake, AnUpperCaseIdAgreesAndTravelsAsWritten) {
  std::string upper(kId);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  auto [host, controller] = run_both(upper);
  ASSERT_TRUE(host && controller);
  EXPECT_EQ(*host->verification_code, *controller->verification_code);
  EXPECT_EQ(controller->id, upper);
  expect_records_cross(std::move(*host), std::move(*controller));
}

TEST_F(RequestHandshake, ARelayRunningTwoHandshakesShowsTwoCodes) {
  // controller -> relay (on the controller's side) -> host, every leg a LAN address.
  LanSocket host_listener = listen_host();
  const unsigned short host_port = port_;
  unsigned short relay_port = 0;
  LanSocket relay_listener(
      velto::testing::listen_in(*ns_, Side::Controller, ns_->address(Side::Controller), relay_port));
  ASSERT_TRUE(relay_listener.valid());
  LanResult<LanChannel> host = fail(LanTransportError::ConnectionFailed);
  LanResult<LanChannel> upstream = fail(LanTransportError::ConnectionFailed);
  LanResult<LanChannel> downstream = fail(LanTransportError::ConnectionFailed);
  std::thread host_side([&] {
    host = lan_transport::request_handshake(LanSocket(::accept4(host_listener.get(), nullptr, nullptr, SOCK_CLOEXEC)),
                                            kId);
  });
  std::thread relay([&] {
    LanSocket up(velto::testing::connect_in(*ns_, Side::Controller, ns_->address(Side::Host), host_port));
    upstream = lan_transport::request_handshake(std::move(up), std::nullopt);
    if (!upstream) return;
    LanSocket down(::accept4(relay_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    downstream = lan_transport::request_handshake(std::move(down), upstream->id);
  });
  LanSocket to_relay(velto::testing::connect_in(*ns_, Side::Controller, ns_->address(Side::Controller), relay_port));
  auto controller = lan_transport::request_handshake(std::move(to_relay), std::nullopt);
  host_side.join();
  relay.join();
  ASSERT_TRUE(host && upstream && downstream && controller);
  EXPECT_EQ(*host->verification_code, *upstream->verification_code);
  EXPECT_EQ(*controller->verification_code, *downstream->verification_code);
  // Two independent 20-bit codes: equal once in a million runs.
  EXPECT_NE(*host->verification_code, *controller->verification_code);
}

TEST_F(RequestHandshake, AHostIdThatIsNot36BytesNeverLeavesTheHost) {
  const std::string ids[] = {"6f1d2c3b4a594e689d7c8b9a0f1e2d3c", "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3", ""};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto c = connect_pair();
    auto host = lan_transport::request_handshake(std::move(c.host), id);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().code(), "lan_message_invalid");
    EXPECT_TRUE(test::sees_end_of_file(c.controller.get()));  // closed with nothing sent
  }
}

TEST_F(RequestHandshake, ALoopbackPeerIsRefusedBeforeAnyByte) {
  LanSocket accepted;
  LanSocket client;
  ns_->run_in(Side::Host, [&] {
    unsigned short port = 0;
    LanSocket listener(velto::testing::listen_in(*ns_, Side::Host, "127.0.0.1", port));
    client = LanSocket(velto::testing::connect_in(*ns_, Side::Host, "127.0.0.1", port));
    accepted = LanSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });
  ASSERT_TRUE(accepted.valid() && client.valid());
  auto host = lan_transport::request_handshake(std::move(accepted), kId);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().code(), "lan_address_invalid");
  EXPECT_TRUE(test::sees_end_of_file(client.get()));
}

// A controller that follows the protocol with fixed keys but for one move.
enum class ControllerMove { PayloadInMessage1, SilenceAfterMessage2 };

TEST_F(RequestHandshake, HostSideFailuresOfTheController) {
  struct Case {
    ControllerMove move;
    const char* code;
  };
  const Case cases[] = {
      {ControllerMove::PayloadInMessage1, "lan_message_invalid"},
      {ControllerMove::SilenceAfterMessage2, "lan_connection_timeout"},  // waits out the 10 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto conn = connect_pair();
    LanResult<LanChannel> host = fail(LanTransportError::ConnectionFailed);
    std::thread host_side([&] { host = lan_transport::request_handshake(std::move(conn.host), kId); });
    const int fd = conn.controller.get();
    auto first = lan_transport::read_frame(fd, 44, 44, soon());
    ASSERT_TRUE(first);
    auto state = fixed_state(true, 3, 4, kId);
    if (c.move == ControllerMove::PayloadInMessage1) {
      const Bytes payload = bytes("hello");
      auto m1 = state.write_message(payload);
      ASSERT_TRUE(lan_transport::write_frame(fd, *m1, 256, soon()));
    } else {
      auto m1 = lc::write_request_message(state);
      ASSERT_TRUE(lan_transport::write_frame(fd, *m1, 256, soon()));
      auto m2 = lan_transport::read_frame(fd, 256, 1, soon());
      ASSERT_TRUE(m2);
    }
    host_side.join();
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().code(), c.code);
    EXPECT_TRUE(test::sees_end_of_file(fd));
  }
}

// A host that follows the protocol with fixed keys but changes one thing.
enum class HostMove {
  WrongMagic,
  ShortFirstFrame,
  LongFirstFrame,
  IdNotUtf8,
  IdNotUuid,
  EmptyHandshakeFrame,
  HugeHandshakeFrame,
  SecretFrame49,
  SecretFrame47,
  SecretCorrupted,
};

void play_host(int fd, HostMove move) {
  Bytes first = first_frame(move == HostMove::LongFirstFrame ? std::string(kId) + "0" : std::string(kId));
  switch (move) {
    case HostMove::WrongMagic: first[7] = '2'; break;
    case HostMove::ShortFirstFrame: first.pop_back(); break;
    case HostMove::IdNotUtf8: first[9] = 0xff; break;
    case HostMove::IdNotUuid: first[20] = 'g'; break;
    default: break;
  }
  if (!lan_transport::write_frame(fd, first, 64, soon())) return;
  if (first.size() != 44 || move == HostMove::WrongMagic || move == HostMove::IdNotUtf8 ||
      move == HostMove::IdNotUuid) {
    return;
  }
  auto state = fixed_state(false, 1, 2, kId);
  auto m1 = lan_transport::read_frame(fd, 256, 1, soon());
  if (!m1 || !lc::read_request_message(state, *m1)) return;
  if (move == HostMove::EmptyHandshakeFrame || move == HostMove::HugeHandshakeFrame) {
    (void)lan_transport::write_frame(fd, Bytes(move == HostMove::EmptyHandshakeFrame ? 0 : 257), 512, soon());
    return;
  }
  auto m2 = lc::write_request_message(state);
  if (!m2 || !lan_transport::write_frame(fd, *m2, 256, soon())) return;
  auto m3 = lan_transport::read_frame(fd, 256, 1, soon());
  if (!m3 || !lc::read_request_message(state, *m3)) return;
  auto transport = lc::request_transport(state, kId);
  auto sealed = lc::seal_request_secret(*transport);
  Bytes message = sealed->message;
  if (move == HostMove::SecretFrame49) message.push_back(0);
  if (move == HostMove::SecretFrame47) message.pop_back();
  if (move == HostMove::SecretCorrupted) message[5] ^= 1;
  (void)lan_transport::write_frame(fd, message, 64, soon());
}

TEST_F(RequestHandshake, ControllerSideFailuresOfTheHost) {
  const std::pair<HostMove, const char*> cases[] = {
      {HostMove::WrongMagic, "lan_message_invalid"},
      {HostMove::ShortFirstFrame, "lan_message_invalid"},
      {HostMove::LongFirstFrame, "lan_record_too_large"},
      {HostMove::IdNotUtf8, "lan_message_invalid"},
      {HostMove::IdNotUuid, "lan_message_invalid"},
      {HostMove::EmptyHandshakeFrame, "lan_message_invalid"},
      {HostMove::HugeHandshakeFrame, "lan_record_too_large"},
      {HostMove::SecretFrame49, "lan_record_too_large"},
      {HostMove::SecretFrame47, "lan_message_invalid"},
      {HostMove::SecretCorrupted, "lan_authentication_failed"},
  };
  for (const auto& [move, code] : cases) {
    SCOPED_TRACE(code + std::string(" for move ") + std::to_string(static_cast<int>(move)));
    auto conn = connect_pair();
    const int fd = conn.host.get();
    std::thread host_side([&] { play_host(fd, move); });
    auto controller = lan_transport::request_handshake(std::move(conn.controller), std::nullopt);
    host_side.join();
    ASSERT_FALSE(controller);
    EXPECT_EQ(controller.error().code(), code);
    EXPECT_TRUE(test::sees_end_of_file(fd));
  }
}

TEST(RequestCrypto, VerificationCodeTakesTheFirstTwentyBits) {
  const std::pair<Bytes, const char*> cases[] = {
      {{0x12, 0x34, 0x56}, "CJ4F"},
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0xff, 0xff, 0xff}, "9999"},
      {{0x12, 0x34, 0x5f}, "CJ4F"},  // the low nibble of the third byte is not used
  };
  for (const auto& [start, code] : cases) {
    crypto::noise::Hash hash{};
    std::copy(start.begin(), start.end(), hash.begin());
    hash[31] = 0xaa;
    EXPECT_EQ(lc::verification_code(hash), code);
  }
}

TEST(RequestCrypto, KeyMaterialNeedsAUuidAndThirtyTwoByteHashAndSecret) {
  const Bytes hash(32, 7);
  EXPECT_TRUE(lc::request_key_material(kId, hash, SecretBytes(32)));
  auto material = lc::request_key_material("6F1D2C3B-4A59-4E68-9D7C-8B9A0F1E2D3C", hash, SecretBytes(32));
  ASSERT_TRUE(material);
  ASSERT_EQ(material->context.size(), 89u);
  EXPECT_EQ(std::string(material->context.begin() + 21, material->context.begin() + 57), kId);
  EXPECT_EQ(lc::request_key_material("not-a-uuid", hash, SecretBytes(32)).error(),
            crypto::LanCryptoError::BindingInvalid);
  EXPECT_EQ(lc::request_key_material(kId, Bytes(31), SecretBytes(32)).error(), crypto::LanCryptoError::BindingInvalid);
  EXPECT_EQ(lc::request_key_material(kId, hash, SecretBytes(33)).error(), crypto::LanCryptoError::BindingInvalid);
}

// Computed independently from the construction with fixed keys: host static 01..,
// host ephemeral 02.., controller static 03.., controller ephemeral 04.., secret 05...
constexpr const char kGoldenPrologue[] =
    "76656c746f2d6c616e2d726571756573742d76310036663164326333622d346135392d346536382d396437632d3862396130663165"
    "32643363";
constexpr const char kGoldenFirst[] =
    "564c544f5251303136663164326333622d346135392d346536382d396437632d386239613066316532643363";
constexpr const char kGoldenMessage1[] = "ac01b2209e86354fb853237b5de0f4fab13c7fcbf433a61c019369617fecf10b";
constexpr const char kGoldenMessage2[] =
    "ce8d3ad1ccb633ec7b70c17814a5c76ecd029685050d344745ba05870e587d592e8361f865ecdfc26e6ebdf65a5635a828fcd2735da1"
    "cad6b0ba9f9873e7ad9f1e9bb88e599186c0fe23140c95790a1b1c772e976b0372663b4bbd40bd7c5d92";
constexpr const char kGoldenMessage3[] =
    "7ec1ffe45684bb39f9bcbfc9b1734dd4934064b76539eac3721a8218231f70ac27053fc3395115134685a400320dca93d2e84abdfd6a"
    "d505449e6cb34abfbc01";
constexpr const char kGoldenSecret[] =
    "f1a06ecb12b46271d6a9109b4426cfd35fdfc3b52e11228a8c96a37613ef058db377d82e60c48a24218764c03587c4f2";
constexpr const char kGoldenCode[] = "L2YE";
constexpr const char kGoldenRecord[] = "0000000000000001c4ee5b2ba0594dc80d2ecef0901442247f5c1430e4";

TEST_F(RequestHandshake, AGoldenTranscriptFromFixedKeys) {
  EXPECT_EQ(hex(lc::request_prologue(kId)), kGoldenPrologue);
  auto conn = connect_pair();
  LanResult<LanChannel> host = fail(LanTransportError::ConnectionFailed);
  std::thread host_side([&] { host = LanRequestTestSeam::run(std::move(conn.host), kId, 1, 2, 5); });
  // The controller's part, frame by frame.
  const int fd = conn.controller.get();
  auto first = lan_transport::read_frame(fd, 44, 44, soon());
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(*first), kGoldenFirst);
  auto state = fixed_state(true, 3, 4, kId);
  auto m1 = lc::write_request_message(state);
  EXPECT_EQ(hex(*m1), kGoldenMessage1);
  ASSERT_TRUE(lan_transport::write_frame(fd, *m1, 256, soon()));
  auto m2 = lan_transport::read_frame(fd, 256, 1, soon());
  ASSERT_TRUE(m2);
  EXPECT_EQ(hex(*m2), kGoldenMessage2);
  ASSERT_TRUE(lc::read_request_message(state, *m2));
  auto m3 = lc::write_request_message(state);
  EXPECT_EQ(hex(*m3), kGoldenMessage3);
  ASSERT_TRUE(lan_transport::write_frame(fd, *m3, 256, soon()));
  auto secret = lan_transport::read_frame(fd, 48, 48, soon());
  ASSERT_TRUE(secret);
  EXPECT_EQ(hex(*secret), kGoldenSecret);
  host_side.join();
  ASSERT_TRUE(host) << host.error().code();
  EXPECT_EQ(*host->verification_code, kGoldenCode);
  auto transport = lc::request_transport(state, kId);
  ASSERT_TRUE(transport);
  EXPECT_EQ(lc::verification_code(transport->handshake_hash), kGoldenCode);
  auto halves = std::move(*host).split();
  ASSERT_TRUE(halves);
  ASSERT_TRUE(lan_transport::send_record(halves->first, bytes("hello")));
  auto record = lan_transport::read_frame(fd, kLanRecordFrameMax, kLanRecordFrameMin, soon());
  ASSERT_TRUE(record);
  EXPECT_EQ(hex(*record), kGoldenRecord);
}

TEST_F(RequestHandshake, TheControllerSideOfTheGoldenTranscript) {
  auto conn = connect_pair();
  LanResult<LanChannel> host = fail(LanTransportError::ConnectionFailed);
  std::thread host_side([&] { host = LanRequestTestSeam::run(std::move(conn.host), kId, 1, 2, 5); });
  auto controller = LanRequestTestSeam::run(std::move(conn.controller), std::nullopt, 3, 4, 0);
  host_side.join();
  ASSERT_TRUE(host && controller);
  EXPECT_EQ(*controller->verification_code, kGoldenCode);
  auto halves = std::move(*controller).split();
  ASSERT_TRUE(halves);
  const Bytes golden = unhex(kGoldenRecord);
  auto opened = lc::open_record(halves->second.keys, golden);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->equals(bytes("hello")));
}

}  // namespace
}  // namespace velto::transport
