// unity: own
#include "velto/input/eis_injection.h"
#include "velto/test-support/fake_eis.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace velto::input::ei {
namespace {

using testing::EisDeviceSpec;
using testing::EisRegion;
using testing::EisRequest;
using testing::FakeEisServer;

// Compiles the named layout into a full keymap text, the form in which a fake keyboard device
// carries its keymap. The C string belongs to the caller of xkbcommon, so it is copied before
// being freed, and the keymap and context each give back their one reference.
std::string layout_text(const char* layout) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{"evdev", "pc105", layout, "", ""};
  xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char* s = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string text(s);
  std::free(s);
  xkb_keymap_unref(km);
  xkb_context_unref(ctx);
  return text;
}

// One distinct bit for each interface name. The whole set is offered on every seat a Rig adds, so
// what a test can do depends on the devices it lists and not on the seat.
const std::map<std::string, std::uint64_t> kCaps = {{"ei_pointer_absolute", 0x4}, {"ei_button", 0x8},
                                                    {"ei_scroll", 0x10},          {"ei_keyboard", 0x20},
                                                    {"ei_text", 0x80}};

// A ready connection to a fake server with the given devices.
struct Rig {
  std::unique_ptr<FakeEisServer> server;
  EisConnectionRef conn;
  std::vector<std::uint64_t> devices;
  std::size_t mark = 0;

  // Plays both ends of the handshake over a socket pair: the fake server owns sv[1], the client
  // thread talks through sv[0]. The thread has to run before the wait below, since it is the one
  // that fulfils the oneshot.
  explicit Rig(std::vector<EisDeviceSpec> specs) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server = std::make_unique<FakeEisServer>(sv[1]);
    // Non-blocking mode is set on the client's end. With a blocking socket a full buffer would
    // hang the sender, and the stall test could never see a flush fail.
    int on = 1;
    ::ioctl(sv[0], FIONBIO, &on);
    // The parts are shared pointers. The copy given to the thread and the one given to the
    // connection therefore refer to the same transport, device state, serial counter and stop
    // flag.
    EisClientParts parts;
    parts.transport = std::make_shared<EiTransport>(OwnedFd(sv[0]));
    parts.state = std::make_shared<EisDeviceState>();
    parts.last_serial = std::make_shared<std::atomic<std::uint32_t>>(0);
    parts.stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = make_oneshot<Status>();
    auto thread = spawn_joinable("velto-eis", [tx = std::move(tx), parts]() mutable { run_eis_client(std::move(tx), parts); });
    conn = std::make_shared<EisConnection>(parts, std::move(thread).value());
    auto seat = server->add_seat(kCaps);
    // The ids are stored in the order of the specs, so devices[i] belongs to specs[i]. Devices are
    // resumed only after all of them have been added.
    for (auto& s : specs) devices.push_back(server->add_device(seat, s));
    for (auto d : devices) server->resume(d);
    auto r = rx.wait_for(std::chrono::seconds(8));
    EXPECT_TRUE(r && r->ok());
    // Whatever the handshake sent lies before this mark, so log() starts at the first request of
    // the test itself.
    mark = server->requests().size();
  }
  // The connection goes first: its teardown may still send releases, and those need a server at
  // the other end.
  ~Rig() {
    conn.reset();
    server.reset();
  }
  // The requests after the setup, as "name args..." lines, once `count` arrived.
  std::vector<std::string> log(std::size_t count) {
    // `count` is a minimum, not a limit. After the short pause everything since the mark is
    // returned, so a surplus request makes the caller's comparison fail just as a missing one
    // does.
    EXPECT_TRUE(server->wait_for([&](const std::vector<EisRequest>& rs) { return rs.size() >= mark + count; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more may follow
    auto rs = server->requests();
    std::vector<std::string> out;
    for (std::size_t i = mark; i < rs.size(); ++i) {
      const auto& r = rs[i];
      std::string line = r.name;
      if (r.name == "ei_keyboard.key" || r.name == "ei_button.button")
        line += " " + std::to_string(r.u32(0)) + " " + std::to_string(r.u32(1));
      else if (r.name == "ei_pointer_absolute.motion_absolute" || r.name == "ei_scroll.scroll") {
        // %g drops trailing zeros, so whole positions read as "100" while halves stay visible, as
        // in "2419.5". For text only the byte count is logged.
        char buf[64];
        std::snprintf(buf, sizeof buf, " %g %g", r.f32(0), r.f32(1));
        line += buf;
      } else if (r.name == "ei_text.utf8")
        line += " " + std::to_string(r.str(0).value_or("").size());
      out.push_back(line);
    }
    // Moves past what was returned, so each call reports only requests that came after the
    // previous call.
    mark = rs.size();
    return out;
  }
};

// Polls up to 200 times at 10 ms, about two seconds, for conditions that another thread brings
// about.
template <class F>
bool eventually_ok(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

EisDeviceSpec keyboard(std::optional<std::string> keymap = layout_text("us")) {
  return EisDeviceSpec{"kb", 3, {"ei_keyboard"}, {}, std::move(keymap), {}};
}
// A single device carries pointer, buttons and wheel. The regions are what a move is matched
// against, by mapping id or, without one, by size.
EisDeviceSpec pointer(std::vector<EisRegion> regions) {
  return EisDeviceSpec{"ptr", 3, {"ei_pointer_absolute", "ei_button", "ei_scroll"}, std::move(regions), {}, {}};
}

platform::PortalStream stream(std::uint32_t w, std::uint32_t h, std::optional<std::string> mapping) {
  platform::PortalStream s;
  s.display.width = w;
  s.display.height = h;
  s.mapping_id = std::move(mapping);
  s.node_id = 57;
  return s;
}

TEST(EisInjection, MovesFindTheirRegion) {
  Rig rig({keyboard(), pointer({EisRegion{100, 50, 1920, 1080, 1.0f, "m1"}, EisRegion{2020, 0, 800, 600, 1.0f, "m2"}})});
  auto& c = *rig.conn;
  ASSERT_TRUE(eis_move_absolute(c, stream(1920, 1080, "m1"), 0, 0));
  ASSERT_TRUE(eis_move_absolute(c, stream(1920, 1080, "m1"), 1, 1));
  ASSERT_TRUE(eis_move_absolute(c, stream(800, 600, "m2"), 0.5f, 0));
  // The far edge is size minus one, so 1 lands on the last pixel: 100 + 1919 = 2019 and 50 + 1079
  // = 1129. For m2, 2020 + 0.5 * 799 = 2419.5, which shows that fractions are sent unrounded.
  EXPECT_EQ(rig.log(6), (std::vector<std::string>{"ei_pointer_absolute.motion_absolute 100 50", "ei_device.frame",
                                                   "ei_pointer_absolute.motion_absolute 2019 1129", "ei_device.frame",
                                                   "ei_pointer_absolute.motion_absolute 2419.5 0", "ei_device.frame"}));
  // Position and mapping fail with different codes: a coordinate just above 1 is a bad event,
  // while an id that no region carries means that the display changed.
  EXPECT_EQ(eis_move_absolute(c, stream(1920, 1080, "m1"), 1.0001f, 0).error(), "input_event_invalid");
  EXPECT_EQ(eis_move_absolute(c, stream(1920, 1080, "m3"), 0, 0).error(), "input_display_changed");
  // Without a mapping id a device with two regions never qualifies.
  EXPECT_EQ(eis_move_absolute(c, stream(1920, 1080, std::nullopt), 0, 0).error(), "input_display_changed");
}

TEST(EisInjection, SingleRegionBySizeAndZeroWidth) {
  Rig rig({keyboard(), pointer({EisRegion{10, 20, 0, 1080, 1.0f, std::nullopt}})});
  // Without a mapping id the stream's size has to equal the region's: 1920 against 0 is refused,
  // and 0x1080 on the next line fits.
  EXPECT_EQ(eis_move_absolute(*rig.conn, stream(1920, 1080, std::nullopt), 0.5f, 0).error(), "input_display_changed");
  ASSERT_TRUE(eis_move_absolute(*rig.conn, stream(0, 1080, std::nullopt), 0.7f, 1));
  // A width of 0 must give a span of 0 and not of -1, so x stays at 10 for 0.7. The height is
  // ordinary: 20 + 1079 = 1099.
  EXPECT_EQ(rig.log(2), (std::vector<std::string>{"ei_pointer_absolute.motion_absolute 10 1099", "ei_device.frame"}));
}

TEST(EisInjection, HoldsAcrossHandlesButtonsAndWheel) {
  Rig rig({keyboard(), pointer({EisRegion{}})});
  // Two handles on one connection. Each records what it pressed itself, while the connection
  // decides whether the server has to hear of it.
  EisHandle a{rig.conn, {}, {}}, b{rig.conn, {}, {}};
  ASSERT_TRUE(eis_key(a, 30, true));
  ASSERT_TRUE(eis_key(a, 30, true));  // the same handle again: nothing
  ASSERT_TRUE(eis_key(b, 30, true));
  ASSERT_TRUE(eis_key(a, 30, false));  // b still holds it
  // Four calls give one press: only the first holder's down and the last holder's up are sent.
  // Otherwise one handle's release would let go of a key that another still holds.
  EXPECT_EQ(rig.log(2), (std::vector<std::string>{"ei_keyboard.key 30 1", "ei_device.frame"}));
  ASSERT_TRUE(eis_key(b, 30, false));
  EXPECT_EQ(rig.log(2), (std::vector<std::string>{"ei_keyboard.key 30 0", "ei_device.frame"}));
  ASSERT_TRUE(eis_button(a, 0x111, false));  // up without down
  EXPECT_EQ(eis_button(a, 0x113, true).error(), "input_event_invalid");
  ASSERT_TRUE(eis_button(a, 0x110, true));
  // The vertical sign is turned round and the amount limited to 120: 300 becomes -120 and -500
  // becomes 120, while 30.5 sideways passes unchanged.
  ASSERT_TRUE(eis_scroll(*rig.conn, 30.5f, 300));
  ASSERT_TRUE(eis_scroll(*rig.conn, 0, -500));
  EXPECT_EQ(eis_scroll(*rig.conn, NAN, 0).error(), "input_event_invalid");
  ASSERT_TRUE(release_all_eis(a));
  // The list opens with button 272 (0x110), so neither the lone up of 0x111 nor the refused 0x113
  // sent anything. At the end only that button is released, as key 30 was already up.
  EXPECT_EQ(rig.log(8), (std::vector<std::string>{"ei_button.button 272 1", "ei_device.frame",
                                                   "ei_scroll.scroll 30.5 -120", "ei_device.frame",
                                                   "ei_scroll.scroll 0 120", "ei_device.frame",
                                                   "ei_button.button 272 0", "ei_device.frame"}));
  EXPECT_EQ(vk_to_evdev(16), 42u);
  EXPECT_EQ(vk_to_evdev(160), 42u);
  EXPECT_EQ(vk_to_evdev(124), std::nullopt);
  EXPECT_EQ(vk_to_evdev(121), 68u);
}

TEST(EisInjection, TextKeyByKeyOnUsAndDe) {
  {
    Rig rig({keyboard(), pointer({EisRegion{}})});
    ASSERT_TRUE(eis_type_text(*rig.conn, "A"));
    // The upper-case letter needs a modifier: key 42 goes down before key 30 and comes up after
    // it, with a frame following every change.
    EXPECT_EQ(rig.log(8), (std::vector<std::string>{"ei_keyboard.key 42 1", "ei_device.frame", "ei_keyboard.key 30 1",
                                                     "ei_device.frame", "ei_keyboard.key 30 0", "ei_device.frame",
                                                     "ei_keyboard.key 42 0", "ei_device.frame"}));
    // A key held: key-by-key text refuses before sending anything.
    EisHandle h{rig.conn, {}, {}};
    ASSERT_TRUE(eis_key(h, 29, true));
    rig.log(2);
    EXPECT_EQ(eis_type_text(*rig.conn, "a").error(), "input_text_unavailable");
    // These two report invalid text although a key is still held, so the text is checked before
    // the held keys are.
    EXPECT_EQ(eis_type_text(*rig.conn, std::string(513, 'a')).error(), "input_text_invalid");
    EXPECT_EQ(eis_type_text(*rig.conn, "a\xc2\x85").error(), "input_text_invalid");  // U+0085
    ASSERT_TRUE(eis_key(h, 29, false));
    rig.log(2);
    // The key was let go first. While it was held the same error code would have come from the
    // held key and proved nothing about the character.
    EXPECT_EQ(eis_type_text(*rig.conn, "\xe2\x98\x83").error(), "input_text_unavailable");  // no key gives it
  }
  Rig rig({keyboard(layout_text("de")), pointer({EisRegion{}})});
  ASSERT_TRUE(eis_type_text(*rig.conn, "@"));  // AltGr+Q
  // The same character sits on other keys in another layout, so the keys have to come from the
  // device's own keymap. Here modifier 100 encloses key 16.
  EXPECT_EQ(rig.log(8), (std::vector<std::string>{"ei_keyboard.key 100 1", "ei_device.frame", "ei_keyboard.key 16 1",
                                                   "ei_device.frame", "ei_keyboard.key 16 0", "ei_device.frame",
                                                   "ei_keyboard.key 100 0", "ei_device.frame"}));
}

TEST(EisInjection, TextDeviceTakesUtf8InPieces) {
  // Once a device offers ei_text the string goes there as UTF-8, and the keyboard beside it sees
  // no key.
  Rig rig({keyboard(), pointer({EisRegion{}}), EisDeviceSpec{"text", 3, {"ei_text"}, {}, {}, {}}});
  ASSERT_TRUE(eis_type_text(*rig.conn, "hello"));
  EXPECT_EQ(rig.log(2), (std::vector<std::string>{"ei_text.utf8 5", "ei_device.frame"}));
  ASSERT_TRUE(eis_type_text(*rig.conn, ""));  // the protocol has no empty text
  // 300 two-byte characters: pieces of at most 254 bytes, never splitting one.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xc3\xa9";
  ASSERT_TRUE(eis_type_text(*rig.conn, text));
  // 600 bytes split as 254 + 254 + 92. As 254 is even, each full piece holds 127 whole two-byte
  // characters.
  EXPECT_EQ(rig.log(6), (std::vector<std::string>{"ei_text.utf8 254", "ei_device.frame", "ei_text.utf8 254",
                                                   "ei_device.frame", "ei_text.utf8 92", "ei_device.frame"}));
  // 253 letters and a three-byte character make 256 bytes. A cut at 254 would fall inside that
  // character, so the first piece stops at 253 and the character moves whole to the second.
  auto pieces = utf8_pieces(std::string(253, 'a') + "\xe2\x82\xac");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 253u);
}

TEST(EisInjection, TeardownReleasesWhatTheConnectionHolds) {
  Rig rig({keyboard(), pointer({EisRegion{}})});
  EisHandle h{rig.conn, {}, {}};
  ASSERT_TRUE(eis_key(h, 30, true));
  ASSERT_TRUE(eis_button(h, 0x112, true));
  rig.log(4);
  // The handle owns a reference too, so resetting only the rig's would leave the connection alive
  // and send no release.
  h.connection.reset();
  rig.conn.reset();  // the last reference: teardown
  // Nobody called release_all_eis: the releases come from what the connection itself recorded, the
  // key before the button (0x112 is 274). The server outlives the connection here and can still
  // log them.
  EXPECT_EQ(rig.log(4), (std::vector<std::string>{"ei_keyboard.key 30 0", "ei_device.frame",
                                                   "ei_button.button 274 0", "ei_device.frame"}));
}

TEST(EisInjection, AStalledServerMakesTheFlushFail) {
  Rig rig({keyboard(), pointer({EisRegion{}})});
  rig.server->stall(true);
  Status last;
  int sent = 0;
  // The bound only keeps a broken build from looping forever; the loop normally ends at the first
  // move that fails. The increment still runs after that move, so `sent` counts it too.
  for (; sent < 200000 && last.ok(); ++sent)
    last = eis_move_absolute(*rig.conn, stream(1920, 1080, std::nullopt), 0.5f, 0.5f);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error(), "input_wayland_unavailable");
  // A press that cannot be flushed leaves nothing recorded, so text typed later does
  // not find a key "held".
  EisHandle h{rig.conn, {}, {}};
  EXPECT_EQ(eis_key(h, 30, true).error(), "input_wayland_unavailable");
  EXPECT_TRUE(rig.conn->key_devices.empty());
  EXPECT_TRUE(h.pressed_keys.empty());
  // Once the server reads again, the queued messages go out whole.
  rig.server->stall(false);
  EXPECT_TRUE(eventually_ok([&] { return rig.conn->parts().transport->flush().ok(); }));
  EXPECT_TRUE(rig.server->wait_for([&](const std::vector<EisRequest>& rs) {
    std::size_t frames = 0;
    for (auto& r : rs) frames += r.name == "ei_device.frame";
    // One less than `sent`, because the move that reported the failure is not required to arrive.
    return frames >= static_cast<std::size_t>(sent) - 1;
  }));
  for (auto& r : rig.server->requests()) ASSERT_NE(r.name, "?");
  // The client thread's own flush met the full socket too and ended the connection;
  // text then fails for that reason, not for a key left recorded.
  auto typed = eis_type_text(*rig.conn, "a");
  if (!typed) {
    EXPECT_EQ(typed.error(), "input_wayland_unavailable");
  }
}

}  // namespace
}  // namespace velto::input::ei
