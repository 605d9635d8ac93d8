/*
 * Moves length-prefixed frames and encrypted records over a connected TCP socket under deadlines.
 * A frame is a four-byte big-endian length and then the payload, and the length is checked against
 * its limits before any payload moves. A record is one frame holding sealed data: sending seals
 * and writes it, receiving reads it and opens it in the same buffer. A failed record closes its
 * half and shuts down the connection, which ends the other half too because split() gives both
 * halves descriptors of one connection. prepare_socket has to run first, since the time-outs work
 * only on a blocking socket.
 */
#include "velto/transport/lan_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace velto::transport {

std::string_view LanTransportError::code() const noexcept { return lan_transport::error_code(*this); }

// The old descriptor is closed before the new one is taken, and the source is left at -1 so that
// one object alone closes it. Without the self-check, reset() would close the descriptor being
// kept.
LanSocket& LanSocket::operator=(LanSocket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The field becomes -1 before close() runs, so a second call does nothing.
void LanSocket::reset() noexcept {
  // close() releases the descriptor even when it reports EINTR; never retry it.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string LanPeer::address_text() const {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]);
}

// Uses up the channel. It is moved into a local first, so a refusal destroys that local and closes
// the socket with it.
LanResult<std::pair<LanSendHalf, LanReceiveHalf>> LanChannel::split() && {
  LanChannel channel = std::move(*this);
  if (channel.closed || !channel.socket.valid()) return fail(LanTransportError::ConnectionClosed);
  // Each half needs a descriptor of its own to close. The 3 keeps the copy clear of standard
  // input, output and error, and the flag is needed because a plain duplicate does not inherit
  // close-on-exec.
  const int duplicate = ::fcntl(channel.socket.get(), F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return fail(lan_transport::from_errno(errno));
  std::pair<LanSendHalf, LanReceiveHalf> halves;
  halves.first.keys = std::move(channel.keys.send);
  halves.first.socket = std::move(channel.socket);
  halves.second.keys = std::move(channel.keys.receive);
  halves.second.socket = LanSocket(duplicate);
  return halves;
}

namespace lan_transport {
namespace {

// Whether no time is left, else the socket time-out for what is left (at least 1 µs).
std::optional<timeval> time_left(Deadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::nullopt;
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  timeval tv{};
  // With 1.5 s left, 1,500,000,000 ns becomes 1 s and 500,000 µs.
  const long long seconds = remaining / 1'000'000'000;
  tv.tv_sec = static_cast<time_t>(seconds > LLONG_MAX ? LLONG_MAX : seconds);
  tv.tv_usec = static_cast<suseconds_t>((remaining % 1'000'000'000) / 1000);
  // A zero timeval means no time-out at all, so 400 ns left is rounded up to 1 µs instead of
  // becoming an endless wait.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

// Runs before every recv and send so that the wait shrinks with the deadline. A time-out set only
// once would start afresh with each byte a slow peer delivers.
LanResult<void> set_timeout(int socket, int option, Deadline deadline) {
  const auto tv = time_left(deadline);
  if (!tv) return fail(LanTransportError::ConnectionTimeout);
  if (::setsockopt(socket, SOL_SOCKET, option, &*tv, sizeof(*tv)) != 0) return fail(from_errno(errno));
  return {};
}

// Most significant byte first: 300 is 0x0000012c and is stored as 00 00 01 2c.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::string_view error_code(LanTransportError error) noexcept {
  switch (error) {
    case LanTransportError::AddressInvalid: return "lan_address_invalid";
    case LanTransportError::ConnectionClosed: return "lan_connection_closed";
    case LanTransportError::ConnectionTimeout: return "lan_connection_timeout";
    case LanTransportError::ConnectionFailed: return "lan_connection_failed";
    case LanTransportError::AuthenticationFailed: return "lan_authentication_failed";
    case LanTransportError::MessageInvalid: return "lan_message_invalid";
    case LanTransportError::RecordTooLarge: return "lan_record_too_large";
    case LanTransportError::CounterExhausted: return "lan_counter_exhausted";
  }
  // Reached only by a value outside the enumerators above.
  return "lan_connection_failed";
}

LanTransportError from_errno(int error) noexcept {
  switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE: return LanTransportError::ConnectionClosed;
    // A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out reports EAGAIN, so here it means
    // a time-out.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both constants are equal, a second label would be a duplicate case and would not
    // compile.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: return LanTransportError::ConnectionTimeout;
    default: return LanTransportError::ConnectionFailed;
  }
}

// BindingInvalid and MessageInvalid become one error, so callers cannot tell them apart.
LanTransportError from_crypto(crypto::LanCryptoError error) noexcept {
  switch (error) {
    case crypto::LanCryptoError::AuthenticationFailed: return LanTransportError::AuthenticationFailed;
    case crypto::LanCryptoError::MessageInvalid:
    case crypto::LanCryptoError::BindingInvalid: return LanTransportError::MessageInvalid;
    case crypto::LanCryptoError::TooLarge: return LanTransportError::RecordTooLarge;
    case crypto::LanCryptoError::CounterExhausted: return LanTransportError::CounterExhausted;
  }
  return LanTransportError::MessageInvalid;
}

// Takes the bytes in network order. The mask covers 172.16 to 172.31: 31 & 0xf0 is 16 and passes,
// 32 & 0xf0 is 32 and fails. Loopback is in none of the ranges and is refused.
bool is_private_ipv4(const std::array<std::uint8_t, 4>& a) noexcept {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

// The steady clock keeps a deadline in place when the wall clock is changed.
Deadline after(std::chrono::nanoseconds duration) { return std::chrono::steady_clock::now() + duration; }

// The address is checked before any option is changed, so a refused socket keeps its flags. A
// socket without a peer fails in getpeername with ENOTCONN, reported as ConnectionClosed.
LanResult<LanPeer> prepare_socket(int socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return fail(from_errno(errno));
  // IPv6 peers are refused whole, IPv4-mapped ones too: a LAN peer is plain IPv4.
  if (storage.ss_family != AF_INET || length < sizeof(sockaddr_in)) return fail(LanTransportError::AddressInvalid);
  sockaddr_in in{};
  std::memcpy(&in, &storage, sizeof(in));
  LanPeer peer;
  // s_addr is already in network order, so a plain copy puts the first octet at index 0 on any
  // host. The port is a number and needs ntohs.
  std::memcpy(peer.address.data(), &in.sin_addr.s_addr, 4);
  peer.port = ntohs(in.sin_port);
  if (!is_private_ipv4(peer.address)) return fail(LanTransportError::AddressInvalid);
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return fail(from_errno(errno));
  // On a non-blocking socket, recv and send would fail with EAGAIN at once and look like
  // time-outs.
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(from_errno(errno));
  }
  const int one = 1;
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) return fail(from_errno(errno));
  return peer;
}

// One deadline covers the whole buffer, across short reads and signals. An empty buffer succeeds
// without touching the socket. Bytes read before a failure are gone from the stream, so the caller
// cannot start the frame again.
LanResult<void> recv_exact(int socket, std::span<std::uint8_t> buffer, Deadline deadline) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto timeout = set_timeout(socket, SO_RCVTIMEO, deadline);
    if (!timeout) return timeout;
    const ssize_t n = ::recv(socket, buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(from_errno(errno));
    }
    // The size asked for is never zero here, so 0 can only mean that the peer ended the stream.
    if (n == 0) return fail(LanTransportError::ConnectionClosed);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

LanResult<void> write_all(int socket, std::span<const std::uint8_t> bytes, Deadline deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto timeout = set_timeout(socket, SO_SNDTIMEO, deadline);
    if (!timeout) return timeout;
    // Without MSG_NOSIGNAL, writing to a closed connection raises SIGPIPE, which ends the process
    // by default. With it the call fails with EPIPE.
    const ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(from_errno(errno));
    }
    if (n == 0) return fail(LanTransportError::ConnectionClosed);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

LanResult<std::vector<std::uint8_t>> read_frame(int socket, std::size_t max, std::size_t min, Deadline deadline) {
  std::array<std::uint8_t, 4> header{};
  VELTO_TRY(recv_exact(socket, header, deadline));
  const std::size_t length = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                             std::size_t{header[2]} << 8 | std::size_t{header[3]};
  // Checked before the vector is allocated, so a huge length costs no memory and no wait for the
  // payload.
  if (length > max) return fail(LanTransportError::RecordTooLarge);
  if (length < min) return fail(LanTransportError::MessageInvalid);
  std::vector<std::uint8_t> payload(length, 0);
  VELTO_TRY(recv_exact(socket, payload, deadline));
  return payload;
}

// Does the same as read_frame, but the returned span points into the caller's buffer and must be
// used before that buffer is resized again.
LanResult<std::span<std::uint8_t>> read_frame_into(int socket, SecretBuffer& buffer, std::size_t max,
                                                   std::size_t min, Deadline deadline) {
  std::array<std::uint8_t, 4> header{};
  VELTO_TRY(recv_exact(socket, header, deadline));
  const std::size_t length = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                             std::size_t{header[2]} << 8 | std::size_t{header[3]};
  if (length > max) return fail(LanTransportError::RecordTooLarge);
  if (length < min) return fail(LanTransportError::MessageInvalid);
  const std::span<std::uint8_t> payload = buffer.resize(length);
  VELTO_TRY(recv_exact(socket, payload, deadline));
  return payload;
}

LanResult<void> write_frame(int socket, std::span<const std::uint8_t> bytes, std::size_t max, Deadline deadline) {
  // The second test protects the cast to 32 bits when max itself is larger than that.
  if (bytes.size() > max || bytes.size() > UINT32_MAX) return fail(LanTransportError::RecordTooLarge);
  std::array<std::uint8_t, 4> header{};
  put_be32(header.data(), static_cast<std::uint32_t>(bytes.size()));
  // Header and payload go out separately. If the second write fails, the peer holds a length
  // without its payload and the stream is of no further use.
  VELTO_TRY(write_all(socket, header, deadline));
  return write_all(socket, bytes, deadline);
}

// Ends the connection for every descriptor that refers to it, but leaves the descriptor open for
// its owner to close. The leading :: reaches the system call instead of this function.
void shutdown(int socket) noexcept { (void)::shutdown(socket, SHUT_RDWR); }

LanResult<void> send_record(LanSendHalf& half, std::span<const std::uint8_t> plaintext,
                            std::optional<Deadline> deadline) {
  if (half.closed) return fail(LanTransportError::ConnectionClosed);
  const Deadline latest = after(kLanSendTime);
  // A caller can shorten kLanSendTime but not extend it.
  const Deadline effective = deadline && *deadline < latest ? *deadline : latest;
  auto sent = [&]() -> LanResult<void> {
    // Comes before sealing, so a deadline that has passed uses up no record counter.
    if (effective <= std::chrono::steady_clock::now()) return fail(LanTransportError::ConnectionTimeout);
    if (plaintext.size() > crypto::kLanMaxPlaintext) {
      // Refused by the record layer in its own order of checks, without a buffer.
      auto refused = crypto::lan_crypto::seal_record(half.keys, plaintext);
      return fail(from_crypto(refused ? crypto::LanCryptoError(crypto::LanCryptoError::TooLarge) : refused.error()));
    }
    // The record is sealed into the half's buffer, which the next record reuses, behind
    // room for its length: frame and record leave in one send, never as a lone
    // four-byte segment ahead of the record.
    const std::size_t length = plaintext.size() + crypto::kLanRecordOverhead;
    if (length > kLanRecordFrameMax) return fail(LanTransportError::RecordTooLarge);
    const std::span<std::uint8_t> frame = half.buffer.resize(4 + length);
    auto sealed = crypto::lan_crypto::seal_record_into(half.keys, plaintext, frame.subspan(4));
    if (!sealed) return fail(from_crypto(sealed.error()));
    put_be32(frame.data(), static_cast<std::uint32_t>(length));
    return write_all(half.socket.get(), frame, effective);
  }();
  if (!sent) {
    // Any failure ends the half for good: after a partial write the peer could no longer find
    // where the next frame starts.
    half.closed = true;
    shutdown(half.socket.get());
  }
  return sent;
}

// The view lies in the half's buffer and is overwritten by the next receive. The time limit starts
// with the call and includes the wait for the first byte, so an idle connection also times out and
// is closed.
LanResult<std::span<const std::uint8_t>> recv_record_view(LanReceiveHalf& half) {
  if (half.closed) return fail(LanTransportError::ConnectionClosed);
  auto opened = [&]() -> LanResult<std::span<const std::uint8_t>> {
    VELTO_TRY_ASSIGN(auto frame, read_frame_into(half.socket.get(), half.buffer, kLanRecordFrameMax,
                                                 kLanRecordFrameMin, after(kLanReceiveTime)));
    auto plaintext = crypto::lan_crypto::open_record_in_place(half.keys, frame);
    if (!plaintext) return fail(from_crypto(plaintext.error()));
    return std::span<const std::uint8_t>(*plaintext);
  }();
  if (!opened) {
    half.closed = true;
    shutdown(half.socket.get());
  }
  return opened;
}

LanResult<SecretBytes> recv_record(LanReceiveHalf& half) {
  VELTO_TRY_ASSIGN(auto plaintext, recv_record_view(half));
  SecretBytes out(plaintext);
  // The copy now belongs to the caller, so the plaintext is erased from the shared buffer. The
  // const_cast is allowed because those bytes belong to the half's own writable buffer.
  secure_wipe(const_cast<std::uint8_t*>(plaintext.data()), plaintext.size());
  return out;
}

}  // namespace lan_transport
}  // namespace velto::transport
