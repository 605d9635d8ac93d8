// test-env: display bus
// The command router behind a real shell: calls made from a page reach the bound
// commands with the shared argument errors and window checks, unknown names get the
// shell's not-found text, and every call is answered exactly once.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <string_view>

#include "account_refresh.h"
#include "app.h"
#include "commands.h"
#include "session_topology.h"
#include "shell_commands.h"
#include "state.h"
#include "velto/common/runtime.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"
#include "velto/webview-shell/testing.h"

namespace velto::commands {
namespace {

using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;

boost::asio::awaitable<void> throwing_task(shell::Invocation inv) {
  throw std::runtime_error("task body failed");
  co_return;
}

boost::asio::awaitable<void> blocking_throw(Runtime& rt, shell::Invocation inv) {
  auto joined = co_await rt.run_blocking([]() -> int { throw std::runtime_error("blocking job failed"); });
  answer(inv, joined ? Result<Json>(Json(*joined)) : Result<Json>(fail(std::string(joined.error()))));
}

boost::asio::awaitable<void> window_checked(shell::Invocation inv) {
  auto lease = args_of(inv).unsigned_int<std::uint64_t>("leaseMs");
  if (!lease) co_return answer(inv, Result<Json>(lease.failure()));
  answer(inv, require_main(inv, "input_main_window_required"));
}

TEST(Router, DispatchesThroughTheShell) {
  Runtime rt;
  Router router(rt);
  register_shell_commands(router);
  std::atomic<int> sync_calls{0};
  router.add_sync("legal_status", [&](shell::Invocation& inv) {
    ++sync_calls;
    inv.resolve(Json{{"accepted", true}});
  });
  router.add_sync("is_host_helper", [](shell::Invocation&) { /* forgets to answer */ });
  router.add_async("next_screen_frame", throwing_task);
  router.add_async("get_host_displays", [&rt](shell::Invocation inv) { return blocking_throw(rt, std::move(inv)); });
  router.add_async("stop_screen_capture", window_checked);
  EXPECT_TRUE(router.has("legal_status"));
  EXPECT_FALSE(router.has("lan_status"));  // in the catalogue, not bound

  testing::TempDir data;
  testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  shell::Builder b;
  b.context(fixture_context("com.velto.routertest"));
  b.manage(std::make_shared<AppState>());
  b.manage(std::make_shared<session_topology::SessionTopology>());
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });

  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    auto call = [&](const std::string& label, const std::string& name, const std::string& args) {
      return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args + ")");
    };
    EXPECT_EQ(call("main", "legal_status", "{}"), (Json{{"ok", {{"accepted", true}}}}));
    for (std::string name : {"Legal_Status", "legal_stat", "legal_status ", "lan_status"}) {
      EXPECT_EQ(call("main", name, "{}"), (Json{{"err", "Command " + name + " not found"}})) << name;
    }
    EXPECT_EQ(call("main", "is_host_helper", "{}"), (Json{{"err", "command_failed"}}));
    EXPECT_EQ(call("main", "next_screen_frame", "{}"),
              (Json{{"err", "Command next_screen_frame ended without an answer"}}));
    EXPECT_EQ(call("main", "get_host_displays", "{}"), (Json{{"err", "join_failed"}}));

    // Argument errors come before the window check, also for asynchronous commands.
    EXPECT_EQ(call("startup", "stop_screen_capture", "{}"),
              (Json{{"err", "invalid args `leaseMs` for command `stop_screen_capture`: command "
                            "stop_screen_capture missing required key leaseMs"}}));
    EXPECT_EQ(call("startup", "stop_screen_capture", "{leaseMs: 5}"), (Json{{"err", "input_main_window_required"}}));
    EXPECT_EQ(call("main", "stop_screen_capture", "{leaseMs: 5}"), (Json{{"ok", nullptr}}));

    const std::string topo = "set_session_topology";
    const std::string ids =
        "sessionId: '11111111-0000-4000-8000-000000000001', hostDeviceId: 'aaaaaaaa-0000-4000-8000-000000000001', "
        "controllerDeviceId: 'bbbbbbbb-0000-4000-8000-000000000002'";
    EXPECT_EQ(call("startup", topo, "{" + ids + "}"),
              (Json{{"err", "invalid args `leaseMs` for command `set_session_topology`: command "
                            "set_session_topology missing required key leaseMs"}}));
    EXPECT_EQ(call("main", topo, "{" + ids + ", leaseMs: -1}"),
              (Json{{"err", "invalid args `leaseMs` for command `set_session_topology`: invalid value: "
                            "integer `-1`, expected u64"}}));
    EXPECT_EQ(call("main", topo, "{" + ids + ", leaseMs: 1.5}"),
              (Json{{"err", "invalid args `leaseMs` for command `set_session_topology`: invalid type: "
                            "floating point `1.5`, expected u64"}}));
    EXPECT_EQ(call("startup", topo, "{" + ids + ", leaseMs: 5000}"), (Json{{"err", "input_main_window_required"}}));
    EXPECT_EQ(call("main", topo, "{" + ids + ", leaseMs: 5000, extra: [1]}"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", topo, "{" + ids + ", leaseMs: 35001}"), (Json{{"err", "permission_denied"}}));
    EXPECT_EQ(call("main", "save_account_refresh", "{server: 'x'}"),
              (Json{{"err", "invalid args `refreshToken` for command `save_account_refresh`: command "
                            "save_account_refresh missing required key refreshToken"}}));
    // The stored refresh record comes back with its keys in their declared order.
    const std::string saved = "{server: " + Json(std::string(account::service_base_urls()[1])).dump() +
                              ", refreshToken: '" + std::string(43, 'A') + "', nextRefreshToken: '" +
                              std::string(43, 'B') + "'}";
    EXPECT_EQ(call("main", "save_account_refresh", saved), (Json{{"ok", nullptr}}));
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('load_account_refresh', {}).then(r => Object.keys(r))"),
              (Json{{"ok", {"server", "refresh_token", "next_refresh_token"}}}));
    EXPECT_EQ(call("main", "clear_account_refresh", "{}"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "load_account_refresh", "{}"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "identity_desk_message", "{payload: {type: 'ready'}}"),
              (Json{{"err", "identity_desk_unavailable"}}));
    EXPECT_EQ(call("main", "identity_desk_message", "{payload: null}"),
              (Json{{"err", "invalid args `payload` for command `identity_desk_message`: invalid type: null, "
                            "expected a value"}}));
    EXPECT_EQ(call("startup", "clear_host_refresh", "{}"), (Json{{"err", "host_main_window_required"}}));
    EXPECT_EQ(call("main", "clear_host_refresh", "{}"), (Json{{"err", "Windows only"}}));
    EXPECT_EQ(sync_calls.load(), 1);
  });
  EXPECT_EQ(code, 7);
}

// Names of the catalogue whose subsystem has not landed yet. Binding a command removes
// its name from here; a name left here after its binding fails as surely as a landed
// command that nothing binds.
constexpr std::array<std::string_view, 0> kAwaitingSubsystem{};

TEST(Router, EveryLandedCommandIsBound) {
  Runtime rt;
  Router router(rt);
  app::register_app_commands(router);
  std::set<std::string_view> awaiting(std::begin(kAwaitingSubsystem), std::end(kAwaitingSubsystem));
  EXPECT_EQ(awaiting.size(), std::size(kAwaitingSubsystem)) << "a name is listed twice";
  for (std::string_view name : awaiting) EXPECT_NE(find_command(name), nullptr) << name << " is not in the catalogue";
  for (const CommandInfo& c : catalogue()) {
    if (awaiting.count(c.name)) {
      EXPECT_FALSE(router.has(c.name)) << c.name << " is bound: remove it from kAwaitingSubsystem";
    } else {
      EXPECT_TRUE(router.has(c.name)) << c.name << " is in the catalogue but nothing binds it";
    }
  }
}

}  // namespace
}  // namespace velto::commands
