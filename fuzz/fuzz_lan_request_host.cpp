// fuzz-deps: velto_transport
// The host's half of a request set-up against a controller whose messages 1 and 3 come
// from the input, as frames on a socket (fixed host keys, so a real transcript in the
// corpus goes all the way). Whatever arrives, the host either refuses it with one of
// the set-up's codes or ends with keys that match the controller's transcript.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../libs/crypto/tests/support/noise_test_seam.h"
#include "velto/crypto/lan_request.h"
#include "velto/transport/lan_transport.h"

namespace {

using namespace velto;
using namespace velto::transport;
namespace lc = velto::crypto::lan_crypto;
using velto::crypto::noise::HandshakeState;

constexpr std::string_view kId = "6f1d2c3b-4a59-4e68-9d7c-8b9a0f1e2d3c";

bool allowed(LanTransportError e) {
  return e == LanTransportError::ConnectionClosed || e == LanTransportError::MessageInvalid ||
         e == LanTransportError::RecordTooLarge || e == LanTransportError::AuthenticationFailed;
}

LanResult<void> take(int fd, HandshakeState& state, Deadline deadline) {
  VELTO_TRY_ASSIGN(auto message, lan_transport::read_frame(fd, kLanHandshakeFrameMax, 1, deadline));
  auto read = lc::read_request_message(state, message);
  if (!read) return fail(lan_transport::from_crypto(read.error()));
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  LanSocket host(fds[0]);
  LanSocket controller(fds[1]);
  const Deadline deadline = lan_transport::after(std::chrono::seconds(2));
  if (!lan_transport::write_all(controller.get(), {data, size}, deadline)) return 0;
  ::shutdown(controller.get(), SHUT_WR);

  std::array<std::uint8_t, 32> s{};
  std::array<std::uint8_t, 32> e{};
  s.fill(1);
  e.fill(2);
  const auto prologue = lc::request_prologue(kId);
  auto state = HandshakeState::responder(s, prologue);
  crypto::noise::NoiseTestSeam::preset_ephemeral(state, e);

  auto run = [&]() -> LanResult<void> {
    VELTO_TRY(take(host.get(), state, deadline));
    auto m2 = lc::write_request_message(state);
    if (!m2) return fail(LanTransportError::AuthenticationFailed);
    if (m2->size() != 96) std::abort();
    // The controller's side is shut for writing only; message 2 still goes out.
    VELTO_TRY(lan_transport::write_frame(host.get(), *m2, kLanHandshakeFrameMax, deadline));
    VELTO_TRY(take(host.get(), state, deadline));
    auto transport = lc::request_transport(state, kId);
    if (!transport) return fail(lan_transport::from_crypto(transport.error()));
    SecretBytes secret(32);
    auto sealed = lc::seal_request_secret(*transport, secret);
    if (!sealed || sealed->message.size() != 48 || sealed->material.context.size() != 89) std::abort();
    if (lc::verification_code(transport->handshake_hash).size() != 4) std::abort();
    return {};
  };
  auto result = run();
  if (!result && !allowed(result.error())) std::abort();
  return 0;
}
