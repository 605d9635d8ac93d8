// unity: own
#include "velto/input/eis_client_thread.h"
#include "velto/test-support/fake_eis.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace velto::input::ei {
namespace {

using testing::EisDeviceSpec;
using testing::EisRegion;
using testing::FakeEisConfig;
using testing::FakeEisServer;

const std::map<std::string, std::uint64_t> kAllCaps = {
    {"ei_pointer", 0x2},  {"ei_pointer_absolute", 0x4}, {"ei_button", 0x8},     {"ei_scroll", 0x10},
    {"ei_keyboard", 0x20}, {"ei_touchscreen", 0x40},    {"ei_text", 0x80}};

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

// The client thread on one end of a socket pair, the fake server on the other.
struct Harness {
  std::unique_ptr<FakeEisServer> server;
  EisClientParts parts;
  std::optional<OneshotReceiver<Status>> report;
  std::thread thread;

  explicit Harness(FakeEisConfig config = {}, EisClientTiming timing = {}) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server = std::make_unique<FakeEisServer>(sv[1], std::move(config));
    int fl = 1;
    ::ioctl(sv[0], FIONBIO, &fl);
    parts.transport = std::make_shared<EiTransport>(OwnedFd(sv[0]));
    parts.state = std::make_shared<EisDeviceState>();
    parts.last_serial = std::make_shared<std::atomic<std::uint32_t>>(0);
    parts.stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = make_oneshot<Status>();
    report.emplace(std::move(rx));
    thread = std::thread([tx = std::move(tx), p = parts, timing]() mutable { run_eis_client(std::move(tx), p, timing); });
  }
  ~Harness() {
    parts.stop->store(true);
    thread.join();
  }
  // The report, or "no_report" when none came in time.
  std::string outcome(std::chrono::milliseconds wait = std::chrono::seconds(8)) {
    auto r = report->wait_for(wait);
    if (!r) return "no_report";
    return r->ok() ? "ok" : r->error();
  }
  // A seat and two devices, keyboard (with a keymap when given) and absolute pointer.
  std::pair<std::uint64_t, std::uint64_t> standard(std::optional<std::string> keymap = {}, bool resume = true) {
    auto seat = server->add_seat(kAllCaps);
    EisDeviceSpec kb{"kb", 3, {"ei_keyboard"}, {}, std::move(keymap), {}};
    EisDeviceSpec ptr{"ptr", 3, {"ei_pointer_absolute", "ei_button", "ei_scroll"}, {EisRegion{}}, {}, {}};
    auto k = server->add_device(seat, kb);
    auto p = server->add_device(seat, ptr);
    if (resume) {
      server->resume(k);
      server->resume(p);
    }
    return {k, p};
  }
};

constexpr EisClientTiming kShort{std::chrono::milliseconds(400), std::chrono::milliseconds(3)};

TEST(EisClient, HandshakeBindReadyAndSequences) {
  Harness h;
  auto [k, p] = h.standard();
  EXPECT_EQ(h.outcome(), "ok");
  auto rs = h.server->requests();
  // The handshake in the protocol's order, with our name and the sender context.
  std::vector<std::string> names;
  for (auto& r : rs) names.push_back(r.name);
  ASSERT_GE(names.size(), 16u);
  EXPECT_EQ(names[0], "ei_handshake.handshake_version");
  EXPECT_EQ(names[1], "ei_handshake.name");
  EXPECT_EQ(rs[1].str(0), "Velto");
  EXPECT_EQ(names[2], "ei_handshake.context_type");
  EXPECT_EQ(rs[2].u32(0), 2u);
  EXPECT_EQ(names[15], "ei_handshake.finish");
  // Relative pointer and touchscreen are not bound.
  auto bind = h.server->requests_named("ei_seat.bind");
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(bind[0].u64(0), 0xbcu);
  EXPECT_EQ(h.server->requests_named("ei_device.ready").size(), 2u);
  auto starts = h.server->requests_named("ei_device.start_emulating");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].object, k);
  EXPECT_EQ(starts[0].u32(1), 1u);
  EXPECT_EQ(starts[1].object, p);
  EXPECT_EQ(starts[1].u32(1), 2u);
  // Success came after the sync round trip.
  ASSERT_EQ(h.server->requests_named("ei_connection.sync").size(), 1u);
  {
    std::lock_guard lk(h.parts.state->mu);
    EXPECT_EQ(h.parts.state->devices.size(), 2u);
    EXPECT_EQ(h.parts.state->resumed.size(), 2u);
  }
  // Pings are answered while running.
  h.server->ping();
  for (int i = 0; i < 500 && h.server->pongs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(h.server->pongs(), 1u);
}

TEST(EisClient, BindMaskWithoutTextAndReadyOnlyAtVersionThree) {
  Harness h;
  auto caps = kAllCaps;
  caps.erase("ei_text");
  auto seat = h.server->add_seat(caps);
  auto k = h.server->add_device(seat, EisDeviceSpec{"kb", 2, {"ei_keyboard"}, {}, {}, {}});
  auto p = h.server->add_device(seat, EisDeviceSpec{"ptr", 3, {"ei_pointer_absolute"}, {}, {}, {}});
  h.server->resume(k);
  h.server->resume(p);
  EXPECT_EQ(h.outcome(), "ok");
  auto bind = h.server->requests_named("ei_seat.bind");
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(bind[0].u64(0), 0x3cu);
  auto ready = h.server->requests_named("ei_device.ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].object, p);
}

TEST(EisClient, FailuresBeforeReadiness) {
  {
    FakeEisConfig c;
    c.send_handshake = false;
    Harness h(c, kShort);
    EXPECT_EQ(h.outcome(), "input_wayland_handshake_timeout");
  }
  {
    Harness h({}, kShort);  // keyboard only
    auto seat = h.server->add_seat(kAllCaps);
    h.server->resume(h.server->add_device(seat, EisDeviceSpec{"kb", 3, {"ei_keyboard"}, {}, {}, {}}));
    EXPECT_EQ(h.outcome(), "input_wayland_devices_timeout");
  }
  {
    FakeEisConfig c;  // both devices resumed, but the sync is never answered
    c.answer_sync = false;
    Harness h(c, kShort);
    h.standard();
    EXPECT_EQ(h.outcome(), "input_wayland_devices_timeout");
    EXPECT_EQ(h.server->requests_named("ei_connection.sync").size(), 1u);
  }
  {
    Harness h;
    h.server->send_raw({0, 0, 0, 0, 0, 0, 0, 0xff, 12, 0, 0, 0, 0, 0, 0, 0});  // length under 16
    EXPECT_EQ(h.outcome(), "input_wayland_protocol_error");
    std::lock_guard lk(h.parts.state->mu);
    EXPECT_EQ(h.parts.state->error, "input_wayland_protocol_error");
  }
}

TEST(EisClient, DisconnectAfterReadinessIsStored) {
  Harness h;
  h.standard();
  ASSERT_EQ(h.outcome(), "ok");
  h.server->disconnect();
  for (int i = 0; i < 1000 && !h.parts.stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(h.parts.stop->load());
  std::lock_guard lk(h.parts.state->mu);
  EXPECT_EQ(h.parts.state->error, "input_wayland_disconnected");
  EXPECT_TRUE(h.parts.state->resumed.empty());
}

TEST(EisClient, KeymapSizesAndModifiers) {
  std::string us = layout_text("us");
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::uint32_t> size;
    const char* outcome;
  };
  const Case cases[] = {
      {"announced size 0", us, 0u, "input_wayland_unavailable"},
      {"announced 1048577", us, 1048577u, "input_wayland_unavailable"},
      {"exactly 1048576", us + std::string(1048576 - us.size(), '\0'), {}, "ok"},
      {"inner NUL", us.substr(0, 100) + std::string(1, '\0') + us.substr(100), {}, "input_wayland_unavailable"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto seat = h.server->add_seat(kAllCaps);
    auto k = h.server->add_device(seat, EisDeviceSpec{"kb", 3, {"ei_keyboard"}, {}, c.text, c.size});
    auto p = h.server->add_device(seat, EisDeviceSpec{"ptr", 3, {"ei_pointer_absolute"}, {}, {}, {}});
    h.server->resume(k);
    h.server->resume(p);
    EXPECT_EQ(h.outcome(), c.outcome) << c.what;
    if (std::string(c.outcome) == "ok") {
      std::lock_guard lk(h.parts.state->mu);
      EXPECT_EQ(h.parts.state->keysyms.at(XKB_KEY_A).shift, true);
      EXPECT_EQ(h.parts.state->left_shift, 42u);
    }
  }
  // Caps Lock from the server's modifiers rebuilds the table; removing the keymap
  // device empties it and keeps the two codes.
  Harness h;
  auto [k, p] = h.standard(us);
  ASSERT_EQ(h.outcome(), "ok");
  h.server->modifiers(k, 0, 2 /* Lock */, 0, 0);
  h.server->drain();
  bool flipped = false;
  for (int i = 0; i < 500 && !flipped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lk(h.parts.state->mu);
    flipped = !h.parts.state->keysyms.at(XKB_KEY_A).shift;
  }
  EXPECT_TRUE(flipped);
  h.server->remove_device(k);
  bool emptied = false;
  for (int i = 0; i < 500 && !emptied; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lk(h.parts.state->mu);
    emptied = h.parts.state->keysyms.empty();
  }
  EXPECT_TRUE(emptied);
  std::lock_guard lk(h.parts.state->mu);
  EXPECT_EQ(h.parts.state->left_shift, 42u);
  EXPECT_EQ(h.parts.state->right_alt, 100u);
  EXPECT_EQ(h.parts.state->devices.size(), 1u);
  EXPECT_EQ(h.parts.state->resumed.size(), 1u);
}



// A server that shrinks its keymap after announcing it: the client thread ends with the
// code, and the program lives on.
TEST(EisClient, AKeymapShrunkAfterItWasSentEndsTheThread) {
  const std::string us = layout_text("us");
  for (std::uint32_t left : {0u, static_cast<std::uint32_t>(us.size() / 2)}) {
    Harness h;
    auto seat = h.server->add_seat(kAllCaps);
    EisDeviceSpec kb{"kb", 3, {"ei_keyboard"}, {}, us, {}, left};
    auto k = h.server->add_device(seat, kb);
    auto p = h.server->add_device(seat, EisDeviceSpec{"ptr", 3, {"ei_pointer_absolute"}, {}, {}, {}});
    h.server->resume(k);
    h.server->resume(p);
    EXPECT_EQ(h.outcome(), "input_wayland_unavailable") << left;
  }
}TEST(EisClient, StopEndsWithoutAReport) {
  Harness h;
  h.standard({}, false);
  // Running (a stop during the handshake is a handshake failure).
  ASSERT_TRUE(h.server->wait_for_request("ei_seat.bind"));
  h.parts.stop->store(true);
  h.thread.join();
  EXPECT_EQ(h.outcome(std::chrono::milliseconds(10)), "no_report");
  std::lock_guard lk(h.parts.state->mu);
  EXPECT_TRUE(h.parts.state->resumed.empty());
  EXPECT_FALSE(h.parts.state->error);
  h.thread = std::thread([] {});
}

}  // namespace
}  // namespace velto::input::ei
