// test-env: display bus
// The identities-desk relay: only "main" and "identities-desk" talk, each only in its
// own kinds of message, up to 131,072 bytes of compact JSON.

#include <gtest/gtest.h>

#include "commands.h"
#include "shell_commands.h"
#include "state.h"
#include "velto/common/runtime.h"
#include "velto/webview-shell/testing.h"

namespace velto::shell::fixture {
const AssetTable& assets();
}

namespace velto::commands {
namespace {

using shell::Json;

TEST(IdentityDesk, RelaysOnlyBetweenMainAndTheDesk) {
  Runtime rt;
  Router router(rt);
  register_shell_commands(router);
  shell::Context ctx;
  ctx.config.identifier = "com.velto.desktest";
  ctx.config.product_name = "Velto";
  ctx.config.version = "0.0.1";
  for (const char* label : {"main", "identities-desk", "startup"}) {
    shell::WindowConfig w;
    w.label = label;
    w.url = "index.html";
    ctx.config.windows.push_back(w);
  }
  ctx.config.content_security_policy =
      "default-src 'self'; script-src 'self'; connect-src 'self' velto-ipc://localhost";
  ctx.assets = shell::fixture::assets();
  shell::Builder b;
  b.context(std::move(ctx));
  b.manage(std::make_shared<AppState>());
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });

  int code = shell::testing::run_app(b, [&](shell::AppHandle, shell::testing::Driver& d) {
    const char* labels[] = {"main", "identities-desk", "startup"};
    for (const char* label : labels) {
      ASSERT_TRUE(d.wait_for(label, "window.fixture && window.fixture.ready"));
      d.js(label, "window.desk = []; await __VELTO__.listen('velto:identity-desk', e => window.desk.push(e.payload));");
    }
    auto send = [&](const std::string& from, const std::string& payload) {
      return d.invoke(from, "__VELTO__.invoke('identity_desk_message', {payload: " + payload + "})");
    };
    EXPECT_EQ(send("main", "{type: 'result', scope: 's', requestId: 'r1', nested: {a: [1, null]}}"),
              (Json{{"ok", nullptr}}));
    EXPECT_TRUE(d.wait_for("identities-desk", "window.desk.length === 1"));
    EXPECT_EQ(d.js("identities-desk", "return window.desk[0];"),
              (Json{{"type", "result"}, {"scope", "s"}, {"requestId", "r1"}, {"nested", {{"a", {1, nullptr}}}}}));
    EXPECT_EQ(send("identities-desk", "{type: 'ready'}"), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(d.wait_for("main", "window.desk.length === 1"));

    const Json refused = Json{{"err", "identity_desk_unavailable"}};
    EXPECT_EQ(send("main", "{type: 'ready'}"), refused);
    EXPECT_EQ(send("identities-desk", "{type: 'snapshot'}"), refused);
    EXPECT_EQ(send("main", "[{type: 'result'}]"), refused);
    EXPECT_EQ(send("main", "{type: 7}"), refused);
    EXPECT_EQ(send("startup", "{type: 'action'}"), refused);

    // {"pad":"…","type":"snapshot"} is 28 bytes plus the padding.
    const int exact = 131072 - 28;
    EXPECT_EQ(send("main", "{type: 'snapshot', pad: 'x'.repeat(" + std::to_string(exact) + ")}"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(send("main", "{type: 'snapshot', pad: 'x'.repeat(" + std::to_string(exact + 1) + ")}"), refused);
    EXPECT_TRUE(d.wait_for("identities-desk", "window.desk.length === 2"));
    EXPECT_EQ(d.js("identities-desk", "return window.desk[1].pad.length;"), exact);
    EXPECT_EQ(d.js("main", "return window.desk.length;"), 1);
    EXPECT_EQ(d.js("startup", "return window.desk.length;"), 0);
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::commands
