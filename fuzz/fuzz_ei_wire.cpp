// fuzz-deps: velto_input-control
// Bytes and descriptors from an emulated-input server through the client's framing
// and its state machine. Properties: it never crashes or leaks, every failure is the
// protocol error, and nothing the server sends makes the client write a malformed
// message.
//
// Input: byte 0 bit 0 starts after a completed handshake; then chunks, each a control
// byte (low 2 bits: descriptors sent beside the chunk; the rest: chunk length - 1)
// followed by its bytes.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "velto/input/ei_client.h"
#include "velto/input/ei_wire.h"

namespace {

using namespace velto::input::ei;

void require(bool holds) {
  if (!holds) std::abort();
}

void push(std::vector<std::uint8_t>& b, OutMessage m) { b.insert(b.end(), m.bytes.begin(), m.bytes.end()); }

// What the client wrote: whole messages with sane headers.
void drain_and_check(int peer, std::vector<std::uint8_t>& acc) {
  std::uint8_t buf[65536];
  ssize_t n;
  while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) acc.insert(acc.end(), buf, buf + n);
  std::size_t at = 0;
  while (acc.size() - at >= 16) {
    std::uint32_t len;
    std::memcpy(&len, acc.data() + at + 8, 4);
    require(len >= 16 && len % 4 == 0 && len <= kMaxMessageSize);
    if (acc.size() - at < len) break;
    at += len;
  }
  acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto transport = std::make_shared<EiTransport>(OwnedFd(sv[0]));
  int peer = sv[1];
  EiClient client(transport);
  InBuffer in;
  std::vector<std::uint8_t> written;

  if (data[0] & 1) {
    std::vector<std::uint8_t> b;
    push(b, MessageWriter(0, 0).u32(1).finish());
    push(b, MessageWriter(0, 2).u32(1).u64(kServerIdBase).u32(1).finish());
    in.append(b.data(), b.size());
    require(client.dispatch(in).ok());
    require(client.phase() == EiClient::Phase::running);
  }
  std::size_t at = 1;
  while (at < size) {
    std::uint8_t ctl = data[at++];
    std::size_t len = std::min<std::size_t>((ctl >> 2) + 1, size - at);
    in.append(data + at, len);
    at += len;
    for (int i = 0; i < (ctl & 3); ++i) {
      int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
      if (fd >= 0) in.append_fd(OwnedFd(fd));
    }
    auto r = client.dispatch(in);
    if (!r) {
      require(r.error() == kProtocolError);
      break;
    }
    for (auto& ev : *r) {
      if (auto* d = std::get_if<events::DeviceAdded>(&ev)) {
        require(d->device->done);
        if (d->device->keymap) require(d->device->keymap->fd && d->device->keymap->fd->get() >= 0);
      }
    }
    (void)transport->flush();
    drain_and_check(peer, written);
  }
  ::close(peer);
  return 0;
}
