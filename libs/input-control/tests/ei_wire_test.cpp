#include "velto/input/ei_client.h"
#include "velto/input/ei_wire.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velto::input::ei {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "05 00 ff" -> bytes; spaces and "|" are only for reading.
Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

struct Golden {
  const char* what;
  OutMessage message;
  const char* bytes;
};

TEST(EiWire, RequestsMatchTheProtocolBytes) {
  const std::uint64_t dev = 0xff00000000000005ull;
  std::vector<Golden> cases;
  cases.push_back({"handshake_version(1)", requests::handshake_version(1),
                   "00 00 00 00 00 00 00 00 14 00 00 00 00 00 00 00 01 00 00 00"});
  cases.push_back({"finish", requests::handshake_finish(),
                   "00 00 00 00 00 00 00 00 10 00 00 00 01 00 00 00"});
  cases.push_back({"context_type(sender)", requests::handshake_context_type(2),
                   "00 00 00 00 00 00 00 00 14 00 00 00 02 00 00 00 02 00 00 00"});
  cases.push_back({"name(Velto)", requests::handshake_name("Velto"),
                   "00 00 00 00 00 00 00 00 1c 00 00 00 03 00 00 00 06 00 00 00 56 65 6c 74 6f 00 00 00"});
  // "ei_seat" with its NUL fills 8 bytes exactly: no padding.
  cases.push_back({"interface_version(ei_seat, 2)", requests::handshake_interface_version("ei_seat", 2),
                   "00 00 00 00 00 00 00 00 20 00 00 00 04 00 00 00 08 00 00 00 "
                   "65 69 5f 73 65 61 74 00 02 00 00 00"});
  cases.push_back({"interface_version(ei_text, 1)", requests::handshake_interface_version("ei_text", 1),
                   "00 00 00 00 00 00 00 00 20 00 00 00 04 00 00 00 08 00 00 00 "
                   "65 69 5f 74 65 78 74 00 01 00 00 00"});
  cases.push_back({"sync(callback 1, v1)", requests::connection_sync(0xff00000000000000ull, 1, 1),
                   "00 00 00 00 00 00 00 ff 1c 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00"});
  cases.push_back({"pingpong.done(0)", requests::pingpong_done(0xff00000000000009ull, 0),
                   "09 00 00 00 00 00 00 ff 18 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"});
  cases.push_back({"seat.bind(0x1e)", requests::seat_bind(0xff00000000000001ull, 0x1e),
                   "01 00 00 00 00 00 00 ff 18 00 00 00 01 00 00 00 1e 00 00 00 00 00 00 00"});
  cases.push_back({"start_emulating(4, 2)", requests::device_start_emulating(dev, 4, 2),
                   "05 00 00 00 00 00 00 ff 18 00 00 00 01 00 00 00 04 00 00 00 02 00 00 00"});
  cases.push_back({"frame(7, 1000000)", requests::device_frame(dev, 7, 1000000),
                   "05 00 00 00 00 00 00 ff 1c 00 00 00 03 00 00 00 07 00 00 00 40 42 0f 00 00 00 00 00"});
  cases.push_back({"ready", requests::device_ready(dev),
                   "05 00 00 00 00 00 00 ff 10 00 00 00 04 00 00 00"});
  cases.push_back({"motion_absolute(1.0, 2.0)", requests::pointer_motion_absolute(0xff00000000000006ull, 1.0f, 2.0f),
                   "06 00 00 00 00 00 00 ff 18 00 00 00 01 00 00 00 00 00 80 3f 00 00 00 40"});
  cases.push_back({"button(BTN_LEFT, pressed)", requests::button_button(0xff00000000000007ull, 0x110, 1),
                   "07 00 00 00 00 00 00 ff 18 00 00 00 01 00 00 00 10 01 00 00 01 00 00 00"});
  cases.push_back({"scroll(0, 15)", requests::scroll_scroll(0xff00000000000008ull, 0.0f, 15.0f),
                   "08 00 00 00 00 00 00 ff 18 00 00 00 01 00 00 00 00 00 00 00 00 00 70 41"});
  cases.push_back({"scroll_discrete(0, -120)", requests::scroll_discrete(0xff00000000000008ull, 0, -120),
                   "08 00 00 00 00 00 00 ff 18 00 00 00 02 00 00 00 00 00 00 00 88 ff ff ff"});
  cases.push_back({"key(KEY_A, released)", requests::keyboard_key(0xff0000000000000aull, 30, 0),
                   "0a 00 00 00 00 00 00 ff 18 00 00 00 01 00 00 00 1e 00 00 00 00 00 00 00"});
  cases.push_back({"utf8(hi)", requests::text_utf8(0xff0000000000000bull, "hi"),
                   "0b 00 00 00 00 00 00 ff 18 00 00 00 02 00 00 00 03 00 00 00 68 69 00 00"});
  cases.push_back({"utf8(abc): NUL ends the word", requests::text_utf8(0xff0000000000000bull, "abc"),
                   "0b 00 00 00 00 00 00 ff 18 00 00 00 02 00 00 00 04 00 00 00 61 62 63 00"});
  for (auto& c : cases) EXPECT_EQ(c.message.bytes, hex(c.bytes)) << c.what;
  EXPECT_EQ(MessageWriter(1, 0).str(std::nullopt).finish().bytes,
            hex("01 00 00 00 00 00 00 00 14 00 00 00 00 00 00 00 00 00 00 00"));
}

// A socket pair: the client's transport on one end, the test on the other.
struct Pair {
  int peer = -1;
  std::shared_ptr<EiTransport> transport;
  InBuffer in;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    transport = std::make_shared<EiTransport>(OwnedFd(sv[0]));
    peer = sv[1];
  }
  ~Pair() { ::close(peer); }
  void send(const Bytes& b, int fd = -1) {
    iovec iov{const_cast<std::uint8_t*>(b.data()), b.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ASSERT_EQ(::sendmsg(peer, &mh, MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  Bytes received() {
    EXPECT_TRUE(transport->flush().ok());
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  Result<std::vector<Event>> pump(EiClient& c) {
    auto r = transport->read(in);
    if (!r) return r.failure();
    return c.dispatch(in);
  }
};

// The server's events used below, typed from the protocol definition.
const char* kHandshakeVersion = "00 00 00 00 00 00 00 00 14 00 00 00 00 00 00 00 01 00 00 00";
// interface_version("ei_device", 2)
const char* kDeviceVersion2 =
    "00 00 00 00 00 00 00 00 24 00 00 00 01 00 00 00 0a 00 00 00 65 69 5f 64 65 76 69 63 65 00 00 00 02 00 00 00";
// connection(serial 3, id 0xff00000000000000, version 1)
const char* kConnection =
    "00 00 00 00 00 00 00 00 20 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00 00 00 00 ff 01 00 00 00";

std::vector<Event> must(Result<std::vector<Event>> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : std::vector<Event>{};
}

TEST(EiWire, HandshakeAnswersInOrderAndKeepsBytesForRunning) {
  Pair p;
  EiClient c(p.transport);
  p.send(hex(kHandshakeVersion));
  must(p.pump(c));
  Bytes expect;
  auto add = [&](OutMessage m) { expect.insert(expect.end(), m.bytes.begin(), m.bytes.end()); };
  add(requests::handshake_version(1));
  add(requests::handshake_name("Velto"));
  add(requests::handshake_context_type(2));
  for (auto& iv : announced_interfaces()) add(requests::handshake_interface_version(iv.name, iv.version));
  add(requests::handshake_finish());
  EXPECT_EQ(p.received(), expect);
  ASSERT_EQ(announced_interfaces().size(), 12u);

  // The connection event and the first running events arrive in one read: nothing
  // after the switch is lost.
  Bytes b = hex(kDeviceVersion2);
  Bytes conn = hex(kConnection);
  b.insert(b.end(), conn.begin(), conn.end());
  // ping(0xff00000000000010, v1) on the connection
  Bytes ping = hex("00 00 00 00 00 00 00 ff 1c 00 00 00 03 00 00 00 10 00 00 00 00 00 00 ff 01 00 00 00");
  b.insert(b.end(), ping.begin(), ping.end());
  p.send(b);
  must(p.pump(c));
  EXPECT_EQ(c.phase(), EiClient::Phase::running);
  EXPECT_EQ(c.last_serial(), 3u);
  EXPECT_EQ(c.version_of("ei_device"), 2u);
  EXPECT_EQ(p.received(), requests::pingpong_done(0xff00000000000010ull, 0).bytes);
}

TEST(EiWire, SeatsDevicesKeymapsAndModifiersDecode) {
  Pair p;
  EiClient c(p.transport);
  p.send(hex(kHandshakeVersion));
  p.send(hex(kConnection));
  must(p.pump(c));
  p.received();
  const char* seat_and_device =
      // connection.seat(0xff..01, v2)
      "00 00 00 00 00 00 00 ff 1c 00 00 00 01 00 00 00 01 00 00 00 00 00 00 ff 02 00 00 00 "
      // seat.name("seat0")
      "01 00 00 00 00 00 00 ff 1c 00 00 00 01 00 00 00 06 00 00 00 73 65 61 74 30 00 00 00 "
      // seat.capability(0x20, "ei_keyboard")
      "01 00 00 00 00 00 00 ff 28 00 00 00 02 00 00 00 20 00 00 00 00 00 00 00 0c 00 00 00 "
      "65 69 5f 6b 65 79 62 6f 61 72 64 00 "
      // seat.done
      "01 00 00 00 00 00 00 ff 10 00 00 00 03 00 00 00 "
      // seat.device(0xff..05, v3)
      "01 00 00 00 00 00 00 ff 1c 00 00 00 04 00 00 00 05 00 00 00 00 00 00 ff 03 00 00 00 "
      // device.interface(0xff..06, "ei_keyboard", 1)
      "05 00 00 00 00 00 00 ff 2c 00 00 00 05 00 00 00 06 00 00 00 00 00 00 ff 0c 00 00 00 "
      "65 69 5f 6b 65 79 62 6f 61 72 64 00 01 00 00 00 "
      // device.region_mapping_id("m1") then device.region(0, 0, 1920, 1080, 1.0)
      "05 00 00 00 00 00 00 ff 18 00 00 00 0c 00 00 00 03 00 00 00 6d 31 00 00 "
      "05 00 00 00 00 00 00 ff 24 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 80 07 00 00 38 04 00 00 00 00 80 3f";
  p.send(hex(seat_and_device));
  // keyboard.keymap(type 1, size 4, fd) with the descriptor beside it
  int fd = ::memfd_create("km", MFD_CLOEXEC);
  ASSERT_EQ(::write(fd, "xkb!", 4), 4);
  p.send(hex("06 00 00 00 00 00 00 ff 18 00 00 00 01 00 00 00 01 00 00 00 04 00 00 00"), fd);
  ::close(fd);
  const char* rest =
      // device.done, device.resumed(9)
      "05 00 00 00 00 00 00 ff 10 00 00 00 06 00 00 00 "
      "05 00 00 00 00 00 00 ff 14 00 00 00 07 00 00 00 09 00 00 00 "
      // keyboard.modifiers(serial 10, depressed 1, locked 2, latched 4, group 1)
      "06 00 00 00 00 00 00 ff 24 00 00 00 03 00 00 00 0a 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 01 00 00 00 "
      // device.paused(11); an event for an unknown object, skipped
      "05 00 00 00 00 00 00 ff 14 00 00 00 08 00 00 00 0b 00 00 00 "
      "42 00 00 00 00 00 00 ff 14 00 00 00 63 00 00 00 00 00 00 00 "
      // device.destroyed(12)
      "05 00 00 00 00 00 00 ff 14 00 00 00 00 00 00 00 0c 00 00 00 "
      // connection.disconnected(13, reason 1, null explanation)
      "00 00 00 00 00 00 00 ff 1c 00 00 00 00 00 00 00 0d 00 00 00 01 00 00 00 00 00 00 00";
  p.send(hex(rest));
  auto evs = must(p.pump(c));
  ASSERT_EQ(evs.size(), 7u);
  auto* seat = std::get_if<events::SeatAdded>(&evs[0]);
  ASSERT_NE(seat, nullptr);
  EXPECT_EQ(seat->seat.name, "seat0");
  EXPECT_EQ(seat->seat.capabilities.at("ei_keyboard"), 0x20u);
  auto* added = std::get_if<events::DeviceAdded>(&evs[1]);
  ASSERT_NE(added, nullptr);
  DevicePtr d = added->device;
  EXPECT_EQ(d->id, 0xff00000000000005ull);
  EXPECT_EQ(d->version, 3u);
  EXPECT_EQ(d->interfaces.at(kKeyboard), 0xff00000000000006ull);
  ASSERT_EQ(d->regions.size(), 1u);
  EXPECT_EQ(d->regions[0].width, 1920u);
  EXPECT_EQ(d->regions[0].height, 1080u);
  EXPECT_EQ(d->regions[0].scale, 1.0f);
  EXPECT_EQ(d->regions[0].mapping_id, "m1");
  ASSERT_TRUE(d->keymap);
  EXPECT_EQ(d->keymap->size, 4u);
  char got[4] = {};
  EXPECT_EQ(::pread(d->keymap->fd->get(), got, 4, 0), 4);
  EXPECT_EQ(std::string(got, 4), "xkb!");
  EXPECT_TRUE(std::holds_alternative<events::DeviceResumed>(evs[2]));
  auto* mods = std::get_if<events::KeyboardModifiers>(&evs[3]);
  ASSERT_NE(mods, nullptr);
  EXPECT_EQ(mods->depressed, 1u);
  EXPECT_EQ(mods->locked, 2u);
  EXPECT_EQ(mods->latched, 4u);
  EXPECT_EQ(mods->group, 1u);
  EXPECT_TRUE(std::holds_alternative<events::DevicePaused>(evs[4]));
  EXPECT_TRUE(std::holds_alternative<events::DeviceRemoved>(evs[5]));
  EXPECT_FALSE(d->offers(kKeyboard));  // a destroyed device offers nothing
  auto* gone = std::get_if<events::Disconnected>(&evs[6]);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->reason, 1u);
  EXPECT_FALSE(gone->explanation);
  EXPECT_EQ(c.last_serial(), 13u);
}

TEST(EiWire, SyncRoundTrip) {
  Pair p;
  EiClient c(p.transport);
  p.send(hex(kHandshakeVersion));
  p.send(hex(kConnection));
  must(p.pump(c));
  p.received();
  std::uint64_t cb = c.sync();
  EXPECT_EQ(cb, 1u);  // client ids start at 1
  EXPECT_EQ(p.received(), requests::connection_sync(0xff00000000000000ull, 1, 1).bytes);
  p.send(hex("01 00 00 00 00 00 00 00 18 00 00 00 00 00 00 00 2a 00 00 00 00 00 00 00"));
  auto evs = must(p.pump(c));
  ASSERT_EQ(evs.size(), 1u);
  auto* done = std::get_if<events::CallbackDone>(&evs[0]);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->callback, 1u);
  EXPECT_EQ(done->data, 42u);
}

TEST(EiWire, BadFramingIsAProtocolError) {
  struct Case {
    const char* what;
    bool after_handshake;
    const char* bytes;
  };
  const Case cases[] = {
      {"length under 16", false, "00 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00"},
      {"length not a multiple of 4", false, "00 00 00 00 00 00 00 00 15 00 00 00 00 00 00 00 01 00 00 00 00"},
      {"length over the cap", false, "00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00"},
      {"unknown handshake opcode", false, "00 00 00 00 00 00 00 00 10 00 00 00 07 00 00 00"},
      {"event on another object during the handshake", false,
       "00 00 00 00 00 00 00 ff 10 00 00 00 00 00 00 00"},
      {"arguments cut short", false, "00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00"},
      {"string without its NUL", false,
       "00 00 00 00 00 00 00 00 1c 00 00 00 01 00 00 00 04 00 00 00 61 62 63 64 01 00 00 00"},
      {"string longer than the message", false,
       "00 00 00 00 00 00 00 00 18 00 00 00 01 00 00 00 40 00 00 00 61 62 63 00"},
      {"unknown connection opcode", true, "00 00 00 00 00 00 00 ff 10 00 00 00 09 00 00 00"},
      {"seat from the client's id range", true,
       "00 00 00 00 00 00 00 ff 1c 00 00 00 01 00 00 00 05 00 00 00 00 00 00 00 01 00 00 00"},
  };
  for (const auto& c : cases) {
    Pair p;
    EiClient client(p.transport);
    if (c.after_handshake) {
      p.send(hex(kHandshakeVersion));
      p.send(hex(kConnection));
      must(p.pump(client));
    }
    p.send(hex(c.bytes));
    auto r = p.pump(client);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), kProtocolError) << c.what;
  }
}

TEST(EiWire, KeymapWithoutItsDescriptorIsAProtocolError) {
  Pair p;
  EiClient c(p.transport);
  p.send(hex(kHandshakeVersion));
  p.send(hex(kConnection));
  p.send(hex("00 00 00 00 00 00 00 ff 1c 00 00 00 01 00 00 00 01 00 00 00 00 00 00 ff 02 00 00 00 "
             "01 00 00 00 00 00 00 ff 1c 00 00 00 04 00 00 00 05 00 00 00 00 00 00 ff 03 00 00 00 "
             "05 00 00 00 00 00 00 ff 2c 00 00 00 05 00 00 00 06 00 00 00 00 00 00 ff 0c 00 00 00 "
             "65 69 5f 6b 65 79 62 6f 61 72 64 00 01 00 00 00 "
             "06 00 00 00 00 00 00 ff 18 00 00 00 01 00 00 00 01 00 00 00 04 00 00 00"));
  auto r = p.pump(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kProtocolError);
}

TEST(EiWire, PeerClosingIsTransportClosed) {
  Pair p;
  InBuffer in;
  EXPECT_EQ(*p.transport->read(in), ReadOutcome::would_block);
  ::shutdown(p.peer, SHUT_WR);
  auto r = p.transport->read(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "input_wayland_transport_closed");
}

// A full socket: the flush waits for room, then gives up; the queued message stays
// whole, so once the peer reads, the stream resumes on a message boundary.
TEST(EiWire, PartialWritesKeepMessagesWhole) {
  Pair p;
  int small = 4096;
  ::setsockopt(p.transport->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::size_t sent = 0;
  Status st;
  for (int i = 0; i < 100000 && st.ok(); ++i) {
    st = p.transport->send(requests::device_frame(0xff00000000000005ull, static_cast<std::uint32_t>(i), 1));
    ++sent;
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "input_wayland_unavailable");
  // Drain and flush until everything queued has gone.
  Bytes all;
  for (int round = 0; round < 1000; ++round) {
    std::uint8_t buf[65536];
    ssize_t n;
    while ((n = ::recv(p.peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) all.insert(all.end(), buf, buf + n);
    if (p.transport->flush().ok()) {
      while ((n = ::recv(p.peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) all.insert(all.end(), buf, buf + n);
      break;
    }
  }
  ASSERT_EQ(all.size(), sent * 28);
  for (std::size_t i = 0; i < sent; ++i) {
    std::uint32_t serial;
    std::memcpy(&serial, all.data() + i * 28 + 16, 4);
    ASSERT_EQ(serial, i);
  }
}

}  // namespace
}  // namespace velto::input::ei
