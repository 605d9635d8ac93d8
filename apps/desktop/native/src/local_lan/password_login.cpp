/*
 * Turns one connected socket into a keyed LAN channel by running an OPAQUE password exchange over
 * length-bounded frames. The host side writes first and the controller side reads first; from
 * there each read on one side matches a write on the other, so the two sequences have to change
 * together. Both derive their session keys from the exchange, and the host then proves its keys
 * with one sealed record that the controller opens and compares. The login steps only borrow the
 * descriptor, while a wrapper around them owns the socket and puts it in the channel on success.
 */
#include "local_lan/password_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace velto::local_lan {
namespace {

using namespace velto::transport;
namespace lc = crypto::lan_crypto;
using crypto::LanCryptoError;

// OPAQUE messages in either direction, and the host's key confirmation.
constexpr std::size_t kOpaqueFrameMax = 8192;
// An upper bound for the read and write calls, looser than the real record, whose exact content
// controller_login compares after opening it.
constexpr std::size_t kConfirmationFrameMax = kOpaqueFrameMax + crypto::kLanRecordOverhead;
static_assert(crypto::kLanKeyConfirmationRecordLen == crypto::kLanKeyConfirmation.size() + crypto::kLanRecordOverhead);

LanTransportError mapped(LanCryptoError error) { return lan_transport::from_crypto(error); }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs a set-up on the socket it owns: a channel with the socket in it, or the code with
// the connection shut down and closed.
template <class SetUp>
LanResult<LanChannel> owning(LanSocket socket, SetUp&& set_up) {
  // The set-up gets a borrowed descriptor that stays open because `socket` outlives the call; it
  // must not close it.
  auto channel = set_up(socket.get());
  if (!channel) {
    // Shutting down has to come before the return, since the descriptor is valid only while
    // `socket` is alive.
    lan_transport::shutdown(socket.get());
    return channel;  // `socket` closes here
  }
  channel->socket = std::move(socket);
  return channel;
}

LanResult<LanChannel> host_login(int fd, const crypto::LanSharePassword& record) {
  VELTO_TRY_ASSIGN(auto peer, lan_transport::prepare_socket(fd));
  const Deadline deadline = lan_transport::after(kLanSetupTime);

  const auto first = lc::password_first_frame(record.share_id);
  VELTO_TRY(lan_transport::write_frame(fd, first, kLanFirstFrameLen, deadline));

  // The 1 is the smallest frame accepted, in the place where controller_login passes
  // kLanRecordFrameMin, so an empty frame never reaches the OPAQUE code.
  VELTO_TRY_ASSIGN(auto ke1, lan_transport::read_frame(fd, kOpaqueFrameMax, 1, deadline));
  auto started = lc::server_login_start(record, ke1);
  if (!started) return fail(mapped(started.error()));
  VELTO_TRY(lan_transport::write_frame(fd, started->first, kOpaqueFrameMax, deadline));

  VELTO_TRY_ASSIGN(auto ke3, lan_transport::read_frame(fd, kOpaqueFrameMax, 1, deadline));
  auto material = lc::server_login_finish(started->second, ke3);
  // A failed login sends the controller no error frame; it only sees the connection go down,
  // through owning().
  if (!material) return fail(mapped(material.error()));

  LanChannel channel;
  // The two sides pass opposite flags, so the host's sending keys are the controller's receiving
  // keys. The material is moved from and must not be used again.
  channel.keys = lc::derive_session_keys(std::move(material).value(), /*controller=*/false);
  // Sealed with the channel's own send half rather than a copy, so later records follow on from
  // this one.
  auto confirmation = lc::seal_record(channel.keys.send, bytes_of(crypto::kLanKeyConfirmation));
  if (!confirmation) return fail(mapped(confirmation.error()));
  VELTO_TRY(lan_transport::write_frame(fd, *confirmation, kConfirmationFrameMax, deadline));

  channel.id = record.share_id;
  channel.peer = peer;
  return channel;
}

// A non-blocking connect polled until the deadline, so a target that never answers
// holds the job no longer than the set-up may take.
LanResult<LanSocket> connect_until(const std::array<std::uint8_t, 4>& address, std::uint16_t port, Deadline deadline) {
  LanSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(lan_transport::from_errno(errno));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // The address bytes are already in network order and are copied as they stand; only the port is
  // converted. Port 43898 is 0xAB7A and goes out as the bytes AB 7A.
  std::memcpy(&target.sin_addr.s_addr, address.data(), 4);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) return socket;
  // A connect interrupted by a signal goes on in the background, so EINTR is waited for like
  // EINPROGRESS instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return fail(lan_transport::from_errno(errno));
  for (;;) {
    // Worked out afresh on each pass, so interrupted or shortened waits cannot push the deadline
    // back.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return fail(LanTransportError::ConnectionTimeout);
    // Rounded up, so the last wait does not spin on a zero time-out.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{socket.get(), POLLOUT, 0};
    // The cap keeps the cast to int in range. A wait cut short by it returns 0 and goes round
    // again, and the check at the top decides whether time is up.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(lan_transport::from_errno(errno));
    }
    if (ready == 0) continue;
    int error = 0;
    socklen_t length = sizeof(error);
    // poll only tells that the attempt has ended, not how. SO_ERROR holds the outcome, such as
    // ECONNREFUSED, and it arrives in `error`, not in errno.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return fail(lan_transport::from_errno(errno));
    }
    if (error != 0) return fail(lan_transport::from_errno(error));
    return socket;
  }
}

LanResult<LanChannel> controller_login(int fd, std::string_view password, Deadline deadline) {
  VELTO_TRY_ASSIGN(auto peer, lan_transport::prepare_socket(fd));

  VELTO_TRY_ASSIGN(auto first, lan_transport::read_frame(fd, kOpaqueFrameMax, 1, deadline));
  auto id = lc::read_password_first_frame(first);
  if (!id) return fail(LanTransportError::MessageInvalid);
  // Both limits are inclusive and count bytes. The check stands before the first write, so a
  // password outside them sends the host nothing.
  if (password.size() < crypto::kLanPasswordMin || password.size() > crypto::kLanPasswordMax) {
    return fail(LanTransportError::MessageInvalid);
  }
  // The context is built from the id the host has just sent, which is why the login cannot start
  // before the first frame is read.
  auto context = lc::opaque_context(*id);
  if (!context) return fail(LanTransportError::MessageInvalid);

  auto started = lc::client_login_start(password, *context);
  if (!started) return fail(LanTransportError::MessageInvalid);
  VELTO_TRY(lan_transport::write_frame(fd, started->first, kOpaqueFrameMax, deadline));

  VELTO_TRY_ASSIGN(auto ke2, lan_transport::read_frame(fd, kOpaqueFrameMax, 1, deadline));
  auto finished = lc::client_login_finish(started->second, password, ke2);
  // With OPAQUE a wrong password shows here, when the client cannot recover its credentials from
  // KE2, so KE3 is never sent.
  if (!finished) return fail(mapped(finished.error()));
  VELTO_TRY(lan_transport::write_frame(fd, finished->ke3, kOpaqueFrameMax, deadline));

  LanChannel channel;
  channel.keys = lc::derive_session_keys(std::move(finished->material), /*controller=*/true);
  VELTO_TRY_ASSIGN(auto record, lan_transport::read_frame(fd, kConfirmationFrameMax, kLanRecordFrameMin, deadline));
  // Opening the record needs the keys the host derived, so success shows that both sides reached
  // the same ones. The text is compared as well, and a difference counts as failed authentication.
  auto opened = lc::open_record(channel.keys.receive, record);
  if (!opened) return fail(mapped(opened.error()));
  if (opened->size() != crypto::kLanKeyConfirmation.size() ||
      !opened->equals(bytes_of(crypto::kLanKeyConfirmation))) {
    return fail(LanTransportError::AuthenticationFailed);
  }

  channel.id = std::move(id).value();
  channel.peer = peer;
  return channel;
}

}  // namespace

LanResult<LanChannel> authenticate_lan_peer(LanSocket socket, std::shared_ptr<const crypto::LanSharePassword> record) {
  auto channel = owning(std::move(socket), [&](int fd) { return host_login(fd, *record); });
  // A parameter may live until the end of the caller's full expression, so the reference is
  // dropped by hand. The channel keeps its own copy of the share id.
  record.reset();
  return channel;
}

LanResult<LanChannel> connect_lan_host(const LanConnectRequest& request) {
  const std::uint16_t port = request.request_mode ? kLanRequestPort : request.port;
  if (!lan_transport::is_private_ipv4(request.address) || port == 0) return fail(LanTransportError::AddressInvalid);
  // One deadline bounds the connect and the password set-up after it.
  const Deadline deadline = lan_transport::after(kLanSetupTime);
  VELTO_TRY_ASSIGN(LanSocket socket, connect_until(request.address, port, deadline));
  // The deadline covers only the connect in this mode; it is not passed to the handshake.
  if (request.request_mode) return lan_transport::request_handshake(std::move(socket), std::nullopt);
  // A view into the request's secret, not a copy. It stays valid because owning() runs the login
  // before this function returns.
  const std::string_view password(reinterpret_cast<const char*>(request.password.data()), request.password.size());
  return owning(std::move(socket), [&](int fd) { return controller_login(fd, password, deadline); });
}

}  // namespace velto::local_lan
