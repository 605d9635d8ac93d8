#pragma once
// The TCP layer of a LAN channel: private IPv4 peers only, length-prefixed frames
// (4-byte big-endian length, then exactly that many bytes) with a minimum and a
// maximum per use, sealed records, and monotonic deadlines turned into the socket's
// time-outs before every system call.
//
// Every failure is one LanTransportError and ends the channel or half for good: no
// retry, no resynchronisation. All calls block; none takes a lock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto/common/result.h"
#include "velto/common/secret.h"
#include "velto/crypto/lan_records.h"
#include "velto/crypto/noise.h"

namespace velto::transport {

class LanTransportError {
 public:
  enum Value : std::uint8_t {
    AddressInvalid = 0,
    ConnectionClosed = 1,
    ConnectionTimeout = 2,
    ConnectionFailed = 3,
    AuthenticationFailed = 4,
    MessageInvalid = 5,
    RecordTooLarge = 6,
    CounterExhausted = 7,
  };
  constexpr LanTransportError() noexcept = default;
  constexpr LanTransportError(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }
  std::string_view code() const noexcept;

 private:
  Value value_ = ConnectionFailed;
};

template <class T>
using LanResult = Result<T, LanTransportError>;

// A point on the monotonic clock.
using Deadline = std::chrono::steady_clock::time_point;

// Frame bounds of the set-ups and the session.
inline constexpr std::size_t kLanFirstFrameLen = 44;
inline constexpr std::size_t kLanHandshakeFrameMax = 256;
inline constexpr std::size_t kLanSealedSecretFrameLen = 48;
inline constexpr std::size_t kLanRecordFrameMin = crypto::kLanRecordOverhead;
inline constexpr std::size_t kLanRecordFrameMax = crypto::kLanMaxRecord;
inline constexpr auto kLanSetupTime = std::chrono::seconds(10);
inline constexpr auto kLanReceiveTime = std::chrono::seconds(8);
inline constexpr auto kLanSendTime = std::chrono::seconds(3);

// Owns one descriptor; closes it when dropped.
class LanSocket {
 public:
  LanSocket() noexcept = default;
  explicit LanSocket(int fd) noexcept : fd_(fd) {}
  LanSocket(LanSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LanSocket& operator=(LanSocket&& other) noexcept;
  LanSocket(const LanSocket&) = delete;
  LanSocket& operator=(const LanSocket&) = delete;
  ~LanSocket() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct LanPeer {
  std::array<std::uint8_t, 4> address{};  // network order
  std::uint16_t port = 0;
  std::string address_text() const;       // dotted quad
};

// One direction of a split channel. Dropping it closes its descriptor and wipes its key
// and its record buffer, which each record of the direction reuses.
struct LanSendHalf {
  crypto::LanDirectionKeys keys;
  LanSocket socket;
  bool closed = false;
  SecretBuffer buffer;
};

struct LanReceiveHalf {
  crypto::LanDirectionKeys keys;
  LanSocket socket;
  bool closed = false;
  SecretBuffer buffer;
};

struct LanChannel {
  crypto::LanSessionKeys keys;
  std::string id;  // as it went over the wire
  std::optional<std::string> verification_code;
  LanSocket socket;
  LanPeer peer;
  bool closed = false;

  // Consumes the channel. The send half keeps the descriptor; the receive half gets a
  // close-on-exec duplicate (lowest free number from 3), so shutting the connection
  // down through either ends both. A closed channel is refused with ConnectionClosed.
  LanResult<std::pair<LanSendHalf, LanReceiveHalf>> split() &&;
};

namespace lan_transport {

std::string_view error_code(LanTransportError error) noexcept;
// ECONNRESET, ECONNABORTED, ENOTCONN, EPIPE: closed; EAGAIN, ETIMEDOUT: time-out;
// anything else: failed.
LanTransportError from_errno(int error) noexcept;
LanTransportError from_crypto(crypto::LanCryptoError error) noexcept;

Deadline after(std::chrono::nanoseconds duration);

// 10/8, 172.16/12, 192.168/16 or 169.254/16 (network order).
bool is_private_ipv4(const std::array<std::uint8_t, 4>& address) noexcept;

// Refuses every peer but IPv4 in 10/8, 172.16/12, 192.168/16 and 169.254/16 (IPv6,
// IPv4-mapped IPv6 included, is refused); then blocking mode and TCP_NODELAY.
LanResult<LanPeer> prepare_socket(int socket);

// EINTR is retried with a fresh time-out; n = 0 or an empty buffer succeeds at once.
LanResult<void> recv_exact(int socket, std::span<std::uint8_t> buffer, Deadline deadline);
LanResult<void> write_all(int socket, std::span<const std::uint8_t> bytes, Deadline deadline);

// The length is checked against both bounds from the header alone.
LanResult<std::vector<std::uint8_t>> read_frame(int socket, std::size_t max, std::size_t min, Deadline deadline);
LanResult<void> write_frame(int socket, std::span<const std::uint8_t> bytes, std::size_t max, Deadline deadline);
// read_frame into `buffer`, which keeps its allocation from frame to frame; the payload
// is a view of it.
LanResult<std::span<std::uint8_t>> read_frame_into(int socket, SecretBuffer& buffer, std::size_t max,
                                                   std::size_t min, Deadline deadline);

// Both directions; its own failure is of no interest.
void shutdown(int socket) noexcept;

// Deadline: the earlier of the caller's and now + 3 s. Any failure closes the half and
// shuts the connection down.
LanResult<void> send_record(LanSendHalf& half, std::span<const std::uint8_t> plaintext,
                            std::optional<Deadline> deadline = std::nullopt);
// One record within 8 s. Any failure closes the half and shuts the connection down.
LanResult<SecretBytes> recv_record(LanReceiveHalf& half);
// The same, opened where it arrived: the plaintext is a view of the half's buffer,
// valid until the half's next receive (which overwrites it) or its end (which wipes it).
LanResult<std::span<const std::uint8_t>> recv_record_view(LanReceiveHalf& half);

// The request set-up on a connected socket, which it owns from now on. With a request
// id this side is the host (responder), without one the controller (initiator). One
// 10 s deadline covers it all; on failure the connection is shut down and closed.
LanResult<LanChannel> request_handshake(LanSocket socket, std::optional<std::string_view> request_id);

}  // namespace lan_transport

struct LanRequestTestSeam;  // defined only by the tests

// What a request set-up takes from the operating system, replaceable by the tests so a
// transcript can be pinned.
class LanRequestSetup {
 private:
  friend struct LanRequestTestSeam;
  friend LanResult<LanChannel> lan_transport::request_handshake(LanSocket, std::optional<std::string_view>);

  struct Sources {
    // A handshake state for the role and prologue, with its static key made.
    std::function<crypto::noise::HandshakeState(bool initiator, std::span<const std::uint8_t> prologue)> handshake;
    std::function<SecretBytes()> secret;  // 32 bytes; empty function: the system's random
  };
  static LanResult<LanChannel> run(LanSocket socket, std::optional<std::string_view> request_id,
                                   const Sources& sources);
};

}  // namespace velto::transport
