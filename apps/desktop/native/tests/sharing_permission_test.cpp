// test-env: bus
// The sharing permission on a Wayland session (WAYLAND_DISPLAY set): the fake portal on
// the private bus plays the desktop's permission dialog, a fake Mutter answers the
// display configuration, a stand-in screen saver the lock state. The main window's
// parent export is scripted: GDK's display here is not Wayland's. Also the permission probes:
// on Wayland from the portal session alone, on X11 against private Xvfb servers.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "host_input/restart.h"
#include "host_input/session_commands.h"
#include "host_input/sharing_permission.h"
#include "velto/common/runtime.h"
#include "version.h"
#include "velto/platform/portal_request.h"
#include "velto/platform/portal_session.h"
#include "velto/test-support/fake_screen_saver.h"
#include "velto/test-support/fake_portal.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"

namespace velto::host_input {
namespace {

using namespace std::chrono_literals;
using testing::FakeMethodScript;
using testing::FakePortal;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kSession = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// "org.gnome.Mutter.DisplayConfig" on the private bus: GetCurrentState with its real
// four members and zero or one logical monitor.
class FakeMutter {
 public:
  explicit FakeMutter(int logical_monitors) : monitors_(logical_monitors) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    started.wait();
  }
  ~FakeMutter() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  void set_monitors(int n) { monitors_ = n; }
  int calls() const { return calls_; }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.gnome.Mutter.DisplayConfig'><method name='GetCurrentState'>"
      "<arg name='serial' type='u' direction='out'/>"
      "<arg name='monitors' type='a((ssss)a(siiddada{sv})a{sv})' direction='out'/>"
      "<arg name='logical_monitors' type='a(iiduba(ssss)a{sv})' direction='out'/>"
      "<arg name='properties' type='a{sv}' direction='out'/></method></interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeMutter*>(data);
    ++self->calls_;
    GVariantBuilder logical;
    g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssss)a{sv})"));
    for (int i = 0; i < self->monitors_; ++i) {
      g_variant_builder_add(&logical, "(iidub@a(ssss)@a{sv})", 0, 0, 1.0, 0u, TRUE,
                            g_variant_new_array(G_VARIANT_TYPE("(ssss)"), nullptr, 0),
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@a((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})@a{sv})", 1u,
                                  g_variant_new_array(G_VARIANT_TYPE("((ssss)a(siiddada{sv})a{sv})"), nullptr, 0),
                                  &logical, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  }

  void run(std::promise<void>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(bus, "/org/gnome/Mutter/DisplayConfig", node->interfaces[0],
                                                 &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.gnome.Mutter.DisplayConfig", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    ready.set_value();
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(bus, id);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::atomic<int> monitors_;
  std::atomic<int> calls_{0};
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// The main window's export as a test scripts it: answered at once, held until the
// test answers, or dropped unanswered.
struct ScriptedParent {
  enum class Mode { answer, hold, drop } mode = Mode::answer;
  Result<std::string> answer_with = std::string("wayland:main-handle");
  std::mutex mutex;
  std::vector<ParentReply> held;
  std::atomic<int> exports{0};
  std::atomic<int> unexports{0};

  PortalParentSteps steps(Duration wait = 3s) {
    PortalParentSteps s;
    s.post_to_main = [](std::function<void()> job) {
      std::thread(std::move(job)).detach();  // the test's stand-in for the GTK main thread
      return true;
    };
    s.export_parent = [this](ParentReply reply) {
      std::lock_guard lock(mutex);
      ++exports;
      if (mode == Mode::answer) (void)reply.send(answer_with);
      if (mode == Mode::hold) held.push_back(std::move(reply));
    };
    s.unexport_parent = [this] { ++unexports; };
    s.parent_wait = wait;
    return s;
  }
  bool release(Result<std::string> value) {
    if (!eventually([&] { std::lock_guard lock(mutex); return !held.empty(); })) return false;
    std::lock_guard lock(mutex);
    auto reply = std::move(held.front());
    held.erase(held.begin());
    return reply.send(std::move(value)).ok();
  }
};

class SharingPermission : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::PortalTimings t;
    t.response_wait = 5s;
    t.session_wait = 20s;
    set_portal_timings(t);
    HostInputOptions options;
    options.sink = [](const std::string&, session_log::DiagnosticRecord) {};
    state = std::make_unique<HostInputState>(std::move(options));
  }
  void TearDown() override {
    if (auto live = platform::current_portal_session()) platform::close_portal_session(*live);
    platform::forget_closed_portal_session();
  }

  auto enable(std::string owner, bool enabled = true, std::string window = "main") {
    return request_host_sharing_permission(runtime, parent.steps(wait), std::move(window), *state, std::move(owner),
                                           enabled, std::nullopt);
  }
  std::string set(std::string owner, bool enabled = true, std::string window = "main") {
    Status s = runtime.block_on(enable(std::move(owner), enabled, std::move(window)));
    return s ? "null" : s.error();
  }
  std::future<std::string> set_later(std::string owner) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    runtime.spawn(enable(std::move(owner)), [promise](Status s) { promise->set_value(s ? "null" : s.error()); });
    return fut;
  }
  std::string recover(std::string id = kSession) {
    auto r = runtime.block_on(recover_host_desktop(runtime, parent.steps(wait), "main", *state, std::move(id)));
    return r ? (*r ? "true" : "false") : r.error();
  }
  std::future<std::string> recover_later() {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    runtime.spawn(recover_host_desktop(runtime, parent.steps(wait), "main", *state, kSession),
                  [promise](Result<bool> r) { promise->set_value(r ? (*r ? "true" : "false") : r.error()); });
    return fut;
  }

  platform::PortalSessionRef grant_of(const std::string& owner) {
    auto sharing = state->sharing.lock();
    auto it = (*sharing)->grants.find(owner);
    return it == (*sharing)->grants.end() ? nullptr : it->second.session;
  }
  bool has_entry(const std::string& owner) { return state->sharing.lock().value()->grants.count(owner) != 0; }
  std::string start_parent(const FakePortal& fake, std::size_t index = 0) {
    auto starts = fake.calls_of(platform::kRemoteDesktopInterface, "Start");
    if (starts.size() <= index) return "<none>";
    GVariant* p = g_variant_get_child_value(starts[index].params.get(), 1);
    std::string text = g_variant_get_string(p, nullptr);
    g_variant_unref(p);
    return text;
  }
  // The permission log's lines with the time stamp blanked.
  std::vector<std::string> log_lines() {
    std::ifstream f(tmp.path() / "velto" / "logs" / "permissions.jsonl");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) {
      out.push_back(std::regex_replace(line, std::regex(R"(^\{"at":[0-9]+,)"), R"({"at":0,)"));
    }
    return out;
  }
  static std::string line(const std::string& owner, const std::string& stage, const std::string& code) {
    return R"({"at":0,"code":")" + code + R"(","owner":")" + owner + R"(","runId":null,"stage":")" + stage +
           R"(","version":")" + std::string(app_version()) + R"("})";
  }
  // A capture lease for the session id, so the host session check passes.
  void hold_capture() { ASSERT_TRUE(apply_capture_session("main", *state, kSession, true, 30000)); }
  // Screen capture lost the session: it is no longer alive and may be re-established.
  static void lose(platform::PortalSession& s) {
    s.alive->store(false);
    s.invalidated.store(true);
  }

  TempDir tmp;
  ScopedEnv data{"XDG_DATA_HOME", tmp.path().string()};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::string("wayland-velto-test")};
  ScopedEnv desktop{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScriptedParent parent;
  Duration wait = 3s;
  Runtime runtime;
  std::unique_ptr<HostInputState> state;
};

TEST(SharingPermissionParent, HandleBounds) {
  const std::string longest(kMaxParentHandleBytes, 'h');
  EXPECT_EQ(parent_identifier("h").value(), "wayland:h");
  EXPECT_EQ(parent_identifier(longest.c_str()).value(), "wayland:" + longest);
  const std::string too_long(kMaxParentHandleBytes + 1, 'h');
  for (const char* bad : {static_cast<const char*>(nullptr), "", too_long.c_str(), "h\xff"}) {
    EXPECT_EQ(parent_identifier(bad).error(), "linux_portal_parent_unavailable");
  }
}

TEST(SharingPermissionParent, DisplayConfigReplyCheck) {
  auto check = [](const char* text) {
    GVariant* v = g_variant_new_parsed(text);
    g_variant_ref_sink(v);
    bool has = platform::display_config_has_monitor(v);
    g_variant_unref(v);
    return has;
  };
  EXPECT_TRUE(check("(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [], [(0, 0, 1.0, uint32 0, true, "
                    "@a(ssss) [], @a{sv} {})], @a{sv} {})"));
  EXPECT_FALSE(check("(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [], @a(iiduba(ssss)a{sv}) [], @a{sv} {})"));
  EXPECT_FALSE(check("(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [], [(0, 0, 1.0, uint32 0, true, "
                     "@a(ssss) [], @a{sv} {})])"));
  EXPECT_FALSE(check("(uint32 1, 2, 'x', 4)"));
  EXPECT_FALSE(platform::display_config_has_monitor(nullptr));
}

TEST_F(SharingPermission, GrantExportsTheParentOnceAndTheOtherOwnerSharesTheSession) {
  FakePortal fake;
  EXPECT_EQ(set("lan", true, "startup"), "input_main_window_required");
  EXPECT_EQ(set("LAN"), "permission_denied");
  EXPECT_EQ(set("internet", false), "null");  // nothing to give up
  EXPECT_EQ(set("lan"), "null");
  EXPECT_EQ(start_parent(fake), "wayland:main-handle");
  EXPECT_TRUE(eventually([&] { return parent.unexports == 1; }));
  auto lan = grant_of("lan");
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(lan, platform::current_portal_session());

  // A live session exists: the other owner gets it without export or dialog.
  EXPECT_EQ(set("internet"), "null");
  EXPECT_EQ(grant_of("internet"), lan);
  EXPECT_EQ(parent.exports, 1);
  EXPECT_EQ(fake.calls_of(platform::kRemoteDesktopInterface, "CreateSession").size(), 1u);
  EXPECT_EQ(set("lan", false), "null");
  EXPECT_FALSE(has_entry("lan"));
  EXPECT_EQ(grant_of("internet"), lan);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SharingPermission, NewerRequestSupersedesAndAnotherOwnerWaitsForTheGate) {
  FakePortal fake;
  parent.mode = ScriptedParent::Mode::hold;
  auto first = set_later("lan");
  ASSERT_TRUE(eventually([&] { return parent.exports == 1; }));
  auto second = set_later("lan");
  auto other = set_later("internet");
  ASSERT_TRUE(eventually([&] { return state->sharing.lock().value()->next_serial == 3; }));
  EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);  // behind the gate
  parent.mode = ScriptedParent::Mode::answer;
  ASSERT_TRUE(parent.release(std::string("wayland:main-handle")));
  EXPECT_EQ(first.get(), "linux_portal_cancelled");
  EXPECT_EQ(second.get(), "null");
  EXPECT_EQ(other.get(), "null");
  // The superseded flow's dialog left a live session: nobody exported again.
  EXPECT_EQ(parent.exports, 1);
  EXPECT_EQ(fake.calls_of(platform::kRemoteDesktopInterface, "CreateSession").size(), 1u);
  ASSERT_NE(grant_of("lan"), nullptr);
  EXPECT_EQ(grant_of("lan"), grant_of("internet"));
}

TEST_F(SharingPermission, DisableMidFlowWinsWithoutWaiting) {
  FakePortal fake;
  parent.mode = ScriptedParent::Mode::hold;
  auto flow = set_later("lan");
  ASSERT_TRUE(eventually([&] { return parent.exports == 1; }));
  EXPECT_EQ(set("lan", false), "null");  // while the flow holds the gate
  ASSERT_TRUE(parent.release(std::string("wayland:main-handle")));
  EXPECT_EQ(flow.get(), "linux_portal_cancelled");
  EXPECT_FALSE(has_entry("lan"));
  EXPECT_TRUE(eventually([&] { return parent.unexports == 1; }));
}

TEST_F(SharingPermission, ParentFailuresAreAnsweredUnexportedAndLogged) {
  FakePortal fake;
  wait = 300ms;
  parent.mode = ScriptedParent::Mode::hold;
  auto late = set_later("lan");
  EXPECT_EQ(late.get(), "linux_portal_parent_unavailable");
  EXPECT_TRUE(eventually([&] { return parent.unexports == 1; }));
  EXPECT_FALSE(parent.release(std::string("wayland:late")));  // nobody listens any more

  parent.mode = ScriptedParent::Mode::drop;
  EXPECT_EQ(set("internet"), "linux_portal_parent_unavailable");
  EXPECT_TRUE(eventually([&] { return parent.unexports == 2; }));

  // A failure the step itself answers: no unexport to schedule.
  parent.mode = ScriptedParent::Mode::answer;
  parent.answer_with = fail("linux_portal_parent_unavailable");
  EXPECT_EQ(set("lan"), "linux_portal_parent_unavailable");
  EXPECT_FALSE(has_entry("lan"));
  EXPECT_FALSE(has_entry("internet"));
  EXPECT_TRUE(fake.calls_of(platform::kRemoteDesktopInterface, "CreateSession").empty());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{line("lan", "parent", "linux_portal_parent_unavailable"),
                                                   line("internet", "parent", "linux_portal_parent_unavailable"),
                                                   line("lan", "parent", "linux_portal_parent_unavailable")}));
  EXPECT_EQ(parent.unexports, 2);

  // An empty identifier (a display that is not Wayland's) means no parent.
  parent.answer_with = std::string();
  EXPECT_EQ(set("lan"), "null");
  EXPECT_EQ(start_parent(fake), "");
}

TEST_F(SharingPermission, PortalFailureRemovesTheEntryAndIsLogged) {
  FakePortal fake;
  FakeMethodScript denied;
  denied.response = 2;
  fake.script("Start", denied);
  EXPECT_EQ(set("lan"), "linux_portal_denied");
  EXPECT_FALSE(has_entry("lan"));
  EXPECT_TRUE(eventually([&] { return parent.unexports == 1; }));
  FakeMethodScript cancelled;
  cancelled.response = 1;
  fake.script("Start", cancelled);
  EXPECT_EQ(set("internet"), "linux_portal_cancelled");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{line("lan", "portal", "linux_portal_denied"),
                                                   line("internet", "portal", "linux_portal_cancelled")}));
  // The failure latch is cleared before asking again.
  fake.script("Start", FakeMethodScript{});
  EXPECT_EQ(set("lan"), "null");
  EXPECT_EQ(log_lines().size(), 2u);
}

TEST_F(SharingPermission, PreparingElsewhereIsAnsweredWithoutALine) {
  FakePortal fake;
  FakeMethodScript slow;
  slow.delay = 1500ms;
  fake.script("Start", slow);
  std::thread other([] { (void)platform::ensure_portal_session(""); });
  ASSERT_TRUE(fake.wait_for_call(platform::kRemoteDesktopInterface, "Start"));
  EXPECT_EQ(set("lan"), "linux_portal_preparing");
  other.join();
  EXPECT_FALSE(has_entry("lan"));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SharingPermission, RecoveryWithNothingLostOrAClosedConnection) {
  FakePortal fake;
  EXPECT_EQ(recover(), "input_session_expired");
  hold_capture();
  EXPECT_EQ(recover(), "false");  // no grants
  ASSERT_EQ(set("lan"), "null");
  EXPECT_EQ(recover(), "false");  // alive with an open connection
  auto lan = grant_of("lan");
  ASSERT_TRUE(g_dbus_connection_close_sync(lan->connection(), nullptr, nullptr));
  EXPECT_EQ(recover(), "linux_portal_closed");
  EXPECT_EQ(grant_of("lan"), lan);
}

TEST_F(SharingPermission, LostSessionOfBothOwnersRecoveredOnce) {
  FakePortal fake;
  ScopedEnv gnome("XDG_CURRENT_DESKTOP", std::string("ubuntu:GNOME"));
  testing::FakeScreenSaver screen_saver("unlocked");
  FakeMutter mutter(1);
  hold_capture();
  ASSERT_EQ(set("lan"), "null");
  ASSERT_EQ(set("internet"), "null");
  auto old = grant_of("lan");
  lose(*old);

  parent.mode = ScriptedParent::Mode::hold;
  auto first = recover_later();
  ASSERT_TRUE(eventually([&] { return parent.exports == 2; }));  // a new dialog, so a new export
  EXPECT_EQ(recover(), "linux_portal_cancelled");  // the other entry: already claimed
  ASSERT_TRUE(parent.release(std::string("wayland:main-handle")));
  EXPECT_EQ(first.get(), "true");
  auto renewed = grant_of("lan");
  ASSERT_NE(renewed, nullptr);
  EXPECT_NE(renewed, old);
  EXPECT_EQ(grant_of("internet"), renewed);
  EXPECT_TRUE(renewed->live());
  EXPECT_EQ(fake.calls_of(platform::kRemoteDesktopInterface, "CreateSession").size(), 2u);
  EXPECT_GE(mutter.calls(), 1);
  EXPECT_EQ(recover(), "false");  // nothing lost now
}

TEST_F(SharingPermission, RecoveryWaitsForAMonitorAndAnUnlockedDesktop) {
  FakePortal fake;
  ScopedEnv gnome("XDG_CURRENT_DESKTOP", std::string("GNOME"));
  testing::FakeScreenSaver screen_saver("unlocked");
  FakeMutter mutter(0);
  hold_capture();
  ASSERT_EQ(set("lan"), "null");
  auto old = grant_of("lan");
  lose(*old);
  EXPECT_EQ(recover(), "false");
  EXPECT_EQ(mutter.calls(), 1);
  mutter.set_monitors(1);
  screen_saver.answer("locked");
  std::this_thread::sleep_for(300ms);  // past the lock state's reuse of its last answer
  EXPECT_EQ(recover(), "false");
  EXPECT_EQ(mutter.calls(), 1);  // a locked desktop is not asked about monitors
  EXPECT_EQ(grant_of("lan"), old);
  EXPECT_FALSE(old->claimed.load());
  EXPECT_EQ(fake.calls_of(platform::kRemoteDesktopInterface, "CreateSession").size(), 1u);
}

TEST_F(SharingPermission, BrokenStateAnswersUnavailable) {
  state->sharing.poison_for_test();
  EXPECT_EQ(set("lan"), "linux_portal_unavailable");
  EXPECT_EQ(set("lan", false), "linux_portal_unavailable");
  hold_capture();
  EXPECT_EQ(recover(), "linux_portal_unavailable");
}

TEST_F(SharingPermission, WaylandPermissionComesFromThePortalSessionAlone) {
  FakePortal fake;
  auto permission = [&](std::string window = "main") {
    auto r = runtime.block_on(get_host_input_permission(runtime, std::move(window), *state));
    if (!r) return r.error();
    return *r ? serialize_host_input_status(**r) : std::string("null");
  };
  const std::string ready =
      R"({"elevated":false,"inputAvailable":true,"elevationRequired":false,"monitorFollowSupported":false})";
  EXPECT_EQ(permission("remote-x"), "input_main_window_required");
  EXPECT_EQ(permission(), "null");
  EXPECT_TRUE(fake.calls_of(platform::kRemoteDesktopInterface, "CreateSession").empty());  // no dialog

  ASSERT_EQ(set("lan"), "null");
  EXPECT_EQ(permission(), ready);
  auto session = grant_of("lan");
  lose(*session);
  EXPECT_EQ(permission(), "null");  // a session no longer alive
  EXPECT_EQ(fake.calls_of(platform::kRemoteDesktopInterface, "CreateSession").size(), 1u);
}

TEST_F(SharingPermission, WaylandPermissionNeedsKeyboardAndPointer) {
  FakePortal fake;
  fake.configure([](testing::FakePortalConfig& c) { c.devices = 2; });  // pointer only
  ASSERT_EQ(set("lan"), "null");
  auto r = runtime.block_on(get_host_input_permission(runtime, "main", *state));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
}

// The probes on X11 with the real back end; each server is the test's own.
TEST(HostInputProbe, X11ServerWithoutXtestLockedOrReady) {
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv no_session_type("XDG_SESSION_TYPE", std::nullopt);
  ScopedEnv no_desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  Runtime runtime;
  HostInputOptions options;
  options.sink = [](const std::string&, session_log::DiagnosticRecord) {};
  HostInputState state(std::move(options));
  auto probe = [&] {
    auto r = runtime.block_on(probe_host_input(runtime, "main", state));
    return r ? serialize_host_input_status(*r) : r.error();
  };
  {
    testing::XvfbServer bare({"-extension", "XTEST"});
    ASSERT_TRUE(bare.ok());
    ScopedEnv display("DISPLAY", bare.display());
    EXPECT_EQ(probe(), "input_x11_unavailable");
  }
  testing::XvfbServer server({});
  ASSERT_TRUE(server.ok());
  ScopedEnv display("DISPLAY", server.display());
  {
    testing::FakeScreenSaver screen_saver("locked");
    EXPECT_EQ(probe(), "input_desktop_locked");
  }
  std::this_thread::sleep_for(300ms);  // past the lock state's reuse of its last answer
  EXPECT_EQ(probe(), R"({"elevated":false,"inputAvailable":true,"elevationRequired":false,"monitorFollowSupported":false})");
  auto permission = runtime.block_on(get_host_input_permission(runtime, "main", state));
  ASSERT_TRUE(permission) << permission.error();
  EXPECT_TRUE(permission->has_value());
}

}  // namespace
}  // namespace velto::host_input
