// test-env: bus
#include "velto/input/eis_connection.h"
#include "velto/input/wayland_adapter.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "velto/platform/portal_request.h"
#include "velto/test-support/fake_eis.h"
#include "velto/test-support/fake_portal.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"

namespace velto::input::ei {
namespace {

using testing::EisDeviceSpec;
using testing::EisRegion;
using testing::FakeEisConfig;
using testing::FakeEisServer;
using testing::FakePortal;
using testing::FakePortalConfig;

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";

const std::map<std::string, std::uint64_t> kCaps = {
    {"ei_pointer_absolute", 0x4}, {"ei_button", 0x8}, {"ei_scroll", 0x10}, {"ei_keyboard", 0x20}};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class EisConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::PortalTimings t;
    t.response_wait = std::chrono::seconds(5);
    t.session_wait = std::chrono::seconds(20);
    t.holder = std::chrono::milliseconds(50);
    platform::set_portal_timings(t);
    set_eis_timings({});
    reset_eis_cache_for_test();
  }
  void TearDown() override {
    servers_.clear();
    held_.reset();
    if (auto s = platform::current_portal_session()) platform::close_portal_session(*s);
    platform::forget_closed_portal_session();
    reset_eis_cache_for_test();
  }

  // connect_eis on another thread; when it reaches ConnectToEIS, a fake server takes
  // the socket and `script` sets it up.
  Result<EisAdapterParts> connect(FakePortal& portal, const std::function<void(FakeEisServer&)>& script,
                                  FakeEisConfig config = {}) {
    std::size_t before = portal.calls_of(kRemoteDesktop, "ConnectToEIS").size();
    auto fut = std::async(std::launch::async, [] { return connect_eis(); });
    bool called = eventually([&] { return portal.calls_of(kRemoteDesktop, "ConnectToEIS").size() > before; },
                             std::chrono::seconds(3));
    if (called) {
      // Held like an adapter would, so that the same session object stays.
      held_ = platform::current_portal_session();
      std::vector<int> fds;
      EXPECT_TRUE(eventually([&] {
        auto more = portal.take_peer_fds();
        fds.insert(fds.end(), more.begin(), more.end());
        return !fds.empty();
      }));
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) ::close(fds[i]);
      if (!fds.empty()) {
        servers_.push_back(std::make_unique<FakeEisServer>(fds.back(), config));
        script(*servers_.back());
      }
    }
    return fut.get();
  }

  static void standard(FakeEisServer& s) {
    auto seat = s.add_seat(kCaps);
    auto k = s.add_device(seat, EisDeviceSpec{"kb", 3, {"ei_keyboard"}, {}, {}, {}});
    auto p = s.add_device(seat, EisDeviceSpec{"ptr", 3, {"ei_pointer_absolute", "ei_button"}, {EisRegion{}}, {}, {}});
    s.resume(k);
    s.resume(p);
  }

  testing::TempDir tmp_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", tmp_.path().string()};
  std::vector<std::unique_ptr<FakeEisServer>> servers_;
  platform::PortalSessionRef held_;
};

TEST_F(EisConnectionTest, SharedWhileTheSessionLivesAndReleasedWhenItCloses) {
  set_eis_timings({std::chrono::milliseconds(5000), std::chrono::milliseconds(6000), std::chrono::milliseconds(250)});
  FakePortal portal;
  auto a = connect(portal, standard);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->stream.node_id, 57u);
  EXPECT_EQ(a->stream.mapping_id, "m1");
  auto b = connect_eis();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->handle.connection.get(), a->handle.connection.get());  // the same object
  EXPECT_EQ(portal.calls_of(kRemoteDesktop, "ConnectToEIS").size(), 1u);
  EXPECT_TRUE(b->handle.pressed_keys.empty());

  // A key still recorded as pressed on the connection when everything lets go.
  std::weak_ptr<EisConnection> weak = a->handle.connection;
  {
    auto& conn = *a->handle.connection;
    std::lock_guard lk(conn.mu);
    std::lock_guard sl(conn.parts().state->mu);
    for (auto& d : conn.parts().state->devices)
      if (d->offers(kKeyboard)) conn.key_devices[30] = d;
  }
  auto stop = a->handle.connection->parts().stop;
  a = fail("dropped");
  b = fail("dropped");
  EXPECT_FALSE(weak.expired());  // the watcher keeps it while the session lives
  auto session = platform::current_portal_session();
  ASSERT_TRUE(session);
  portal.emit_session_closed(session->handle());
  session.reset();
  held_.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, std::chrono::seconds(3)));
  // The connection's last owner runs its teardown on the watcher's thread, just after
  // the weak reference expired.
  EXPECT_TRUE(eventually([&] { return stop->load(); }, std::chrono::seconds(3)));  // the client thread was stopped
  ASSERT_TRUE(servers_[0]->wait_for_request("ei_keyboard.key"));
  auto keys = servers_[0]->requests_named("ei_keyboard.key");
  EXPECT_EQ(keys.back().u32(0), 30u);
  EXPECT_EQ(keys.back().u32(1), 0u);
  EXPECT_EQ(servers_[0]->requests().back().name, "ei_device.frame");
}

TEST_F(EisConnectionTest, PointerOnlyGrantIsCachedForTheSession) {
  FakePortalConfig c;
  c.devices = 2;
  FakePortal portal(c);
  for (int i = 0; i < 2; ++i) {
    auto a = connect_eis();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "input_wayland_permission_required");
  }
  EXPECT_TRUE(portal.calls_of(kRemoteDesktop, "ConnectToEIS").empty());
}

TEST_F(EisConnectionTest, NoHandshakeTimesOutAndIsCached) {
  FakePortal portal;
  FakeEisConfig quiet;
  quiet.send_handshake = false;
  auto a = connect(portal, [](FakeEisServer&) {}, quiet);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "input_wayland_handshake_timeout");
  auto b = connect_eis();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "input_wayland_handshake_timeout");
  EXPECT_EQ(portal.calls_of(kRemoteDesktop, "ConnectToEIS").size(), 1u);
}

TEST_F(EisConnectionTest, KeyboardOnlyTimesOutAndAStoppedConnectionIsReplaced) {
  set_eis_timings({std::chrono::milliseconds(500), std::chrono::milliseconds(6000), std::chrono::milliseconds(250)});
  {
    FakePortal portal;
    auto a = connect(portal, [](FakeEisServer& s) {
      auto seat = s.add_seat(kCaps);
      s.resume(s.add_device(seat, EisDeviceSpec{"kb", 3, {"ei_keyboard"}, {}, {}, {}}));
    });
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "input_wayland_devices_timeout");
  }
  TearDown();
  set_eis_timings({});  // a loaded machine must not turn the success below into a time-out
  // The server disconnects a running connection: the client thread ends, and the next
  // attempt on the same live session makes a fresh connection instead of handing out
  // the dead one.
  FakePortal portal;
  auto a = connect(portal, standard);
  ASSERT_TRUE(a) << a.error();
  servers_.back()->disconnect();
  auto& st = *a->handle.connection->parts().state;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(st.mu);
    return st.error == std::optional<std::string>("input_wayland_disconnected");
  }));
  auto b = connect(portal, standard);
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(b->handle.connection.get(), a->handle.connection.get());
  EXPECT_EQ(portal.calls_of(kRemoteDesktop, "ConnectToEIS").size(), 2u);
}

TEST_F(EisConnectionTest, WaylandSessionStartsAWaylandAdapter) {
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  testing::ScopedEnv lock_env("XDG_SESSION_TYPE", "wayland");
  FakePortal portal;
  auto fut = std::async(std::launch::async, [] { return start_input_adapter(); });
  ASSERT_TRUE(eventually([&] { return !portal.calls_of(kRemoteDesktop, "ConnectToEIS").empty(); }));
  held_ = platform::current_portal_session();
  std::vector<int> fds;
  ASSERT_TRUE(eventually([&] {
    auto more = portal.take_peer_fds();
    fds.insert(fds.end(), more.begin(), more.end());
    return !fds.empty();
  }));
  servers_.push_back(std::make_unique<FakeEisServer>(fds.back()));
  auto& server = *servers_.back();
  auto seat = server.add_seat(kCaps);
  auto k = server.add_device(seat, EisDeviceSpec{"kb", 3, {"ei_keyboard"}, {}, {}, {}});
  auto p = server.add_device(
      seat, EisDeviceSpec{"ptr", 3, {"ei_pointer_absolute", "ei_button"}, {EisRegion{0, 0, 1920, 1080, 1.0f, "m1"}}, {}, {}});
  server.resume(k);
  server.resume(p);
  auto adapter = fut.get();
  ASSERT_TRUE(adapter) << adapter.error();
  EXPECT_TRUE((*adapter)->is_wayland());
  // A Wayland desktop with a live portal session and no screen-saver service counts
  // as unlocked.
  auto ready = (*adapter)->check_ready();
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE((*adapter)->inject_event(MouseMove{1, 0}));
  ASSERT_TRUE(server.wait_for_request("ei_pointer_absolute.motion_absolute"));
  EXPECT_EQ(server.requests_named("ei_pointer_absolute.motion_absolute")[0].f32(0), 1919.0f);
  EXPECT_EQ((*adapter)->inject_event(KeyDown{124}).error(), "input_key_unmapped");
  // Binding to the stream's own display keeps the pointer on its region; a display
  // whose rectangle no longer matches is refused.
  auto primary = platform::portal_display(*held_, "primary");
  ASSERT_TRUE(primary);
  ASSERT_TRUE((*adapter)->bind_display(primary->display));
  auto moved = primary->display;
  moved.width = 1280;
  EXPECT_EQ((*adapter)->bind_display(moved).error(), "input_display_changed");
  ASSERT_TRUE((*adapter)->inject_event(KeyDown{65}));
  adapter = fail("dropped");  // the adapter lets go of what it holds
  ASSERT_TRUE(server.wait_for_request("ei_keyboard.key", 2));
  EXPECT_EQ(server.requests_named("ei_keyboard.key")[1].u32(1), 0u);
}

}  // namespace
}  // namespace velto::input::ei
