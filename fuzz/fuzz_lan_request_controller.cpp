// fuzz-deps: velto_transport
// The controller's half of a request set-up against a host whose first frame, message
// 2 and sealed secret come from the input, as frames on a socket (fixed controller
// keys, so a real transcript in the corpus goes all the way). The controller either
// refuses with one of the set-up's codes or ends with 32-byte secret material bound to
// the id it read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../libs/crypto/tests/support/noise_test_seam.h"
#include "velto/common/encoding.h"
#include "velto/crypto/lan_request.h"
#include "velto/transport/lan_transport.h"

namespace {

using namespace velto;
using namespace velto::transport;
namespace lc = velto::crypto::lan_crypto;
using velto::crypto::noise::HandshakeState;

bool allowed(LanTransportError e) {
  return e == LanTransportError::ConnectionClosed || e == LanTransportError::MessageInvalid ||
         e == LanTransportError::RecordTooLarge || e == LanTransportError::AuthenticationFailed;
}

LanResult<void> run(int fd, Deadline deadline) {
  VELTO_TRY_ASSIGN(auto first, lan_transport::read_frame(fd, kLanFirstFrameLen, kLanFirstFrameLen, deadline));
  if (first.size() != 44) std::abort();
  if (std::memcmp(first.data(), "VLTORQ01", 8) != 0) return fail(LanTransportError::MessageInvalid);
  const std::string id(first.begin() + 8, first.end());
  if (!is_valid_utf8(id)) return fail(LanTransportError::MessageInvalid);
  auto lower = lc::request_id_lower(id);
  if (!lower) return fail(LanTransportError::MessageInvalid);
  if (lower->size() != 36) std::abort();

  std::array<std::uint8_t, 32> s{};
  std::array<std::uint8_t, 32> e{};
  s.fill(3);
  e.fill(4);
  const auto prologue = lc::request_prologue(*lower);
  auto state = HandshakeState::initiator(s, prologue);
  crypto::noise::NoiseTestSeam::preset_ephemeral(state, e);
  auto m1 = lc::write_request_message(state);
  if (!m1 || m1->size() != 32) std::abort();
  // The host's side is shut for writing; what it would read is of no interest here.
  VELTO_TRY_ASSIGN(auto m2, lan_transport::read_frame(fd, kLanHandshakeFrameMax, 1, deadline));
  auto read = lc::read_request_message(state, m2);
  if (!read) return fail(lan_transport::from_crypto(read.error()));
  auto m3 = lc::write_request_message(state);
  if (!m3 || m3->size() != 64) std::abort();
  auto transport = lc::request_transport(state, *lower);
  if (!transport) return fail(lan_transport::from_crypto(transport.error()));
  VELTO_TRY_ASSIGN(auto sealed, lan_transport::read_frame(fd, kLanSealedSecretFrameLen, kLanSealedSecretFrameLen,
                                                          deadline));
  auto material = lc::open_request_secret(*transport, sealed);
  if (!material) return fail(lan_transport::from_crypto(material.error()));
  if (material->secret.size() != 32 || material->context.size() != 89 ||
      std::memcmp(material->context.data() + 21, lower->data(), 36) != 0) {
    std::abort();
  }
  auto keys = lc::derive_session_keys(std::move(*material), true);
  if (keys.send.next_counter != 1 || keys.receive.next_counter != 1) std::abort();
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  LanSocket controller(fds[0]);
  LanSocket host(fds[1]);
  const Deadline deadline = lan_transport::after(std::chrono::seconds(2));
  if (!lan_transport::write_all(host.get(), {data, size}, deadline)) return 0;
  ::shutdown(host.get(), SHUT_WR);
  auto result = run(controller.get(), deadline);
  if (!result && !allowed(result.error())) std::abort();
  return 0;
}
