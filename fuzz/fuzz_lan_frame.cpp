// fuzz-deps: velto_transport
// LAN frames from the wire: the first byte picks one of the frame bounds in use, the
// rest arrives on a socket and is read frame by frame until the first failure. A frame
// that reads is within its bounds; a header out of bounds is refused before any payload
// byte is taken from the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velto/transport/lan_transport.h"

namespace {

using namespace velto::transport;

struct Bounds {
  std::size_t min, max;
};
constexpr Bounds kBounds[] = {
    {44, 44}, {1, 8192}, {1, 256}, {48, 48}, {24, 8216}, {24, 2097176}, {0, 0}, {0, 16},
};

std::size_t waiting(int fd) {
  std::uint8_t buffer[4096];
  std::size_t n = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got <= 0) return n;
    n += static_cast<std::size_t>(got);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const Bounds bounds = kBounds[data[0] % (sizeof(kBounds) / sizeof(kBounds[0]))];
  const std::uint8_t* wire = data + 1;
  const std::size_t wire_len = size - 1;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  LanSocket reader(fds[0]);
  LanSocket writer(fds[1]);
  int buffer = 256 * 1024;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  if (!lan_transport::write_all(writer.get(), {wire, wire_len}, lan_transport::after(std::chrono::seconds(1)))) {
    return 0;
  }
  ::shutdown(writer.get(), SHUT_WR);

  std::size_t offset = 0;
  for (;;) {
    auto frame = lan_transport::read_frame(reader.get(), bounds.max, bounds.min,
                                           lan_transport::after(std::chrono::seconds(1)));
    if (!frame) {
      const auto error = frame.error();
      if (error == LanTransportError::RecordTooLarge || error == LanTransportError::MessageInvalid) {
        // Refused from the header alone: every byte after it is still on the socket.
        if (offset + 4 > wire_len || waiting(reader.get()) != wire_len - offset - 4) std::abort();
        const std::size_t n = std::size_t{wire[offset]} << 24 | std::size_t{wire[offset + 1]} << 16 |
                              std::size_t{wire[offset + 2]} << 8 | wire[offset + 3];
        if (error == LanTransportError::RecordTooLarge ? n <= bounds.max : (n >= bounds.min || n > bounds.max)) {
          std::abort();
        }
      } else if (error != LanTransportError::ConnectionClosed) {
        std::abort();  // a socket with all its bytes written never times out or fails
      }
      break;
    }
    if (frame->size() < bounds.min || frame->size() > bounds.max) std::abort();
    for (std::size_t i = 0; i < frame->size(); ++i) {
      if ((*frame)[i] != wire[offset + 4 + i]) std::abort();
    }
    offset += 4 + frame->size();
  }

  // Writing the same bytes as one frame: over the maximum nothing is sent.
  auto sent = lan_transport::write_frame(writer.get(), {wire, wire_len}, bounds.max,
                                         lan_transport::after(std::chrono::seconds(1)));
  if (wire_len > bounds.max && (sent || sent.error() != LanTransportError::RecordTooLarge)) std::abort();
  return 0;
}
