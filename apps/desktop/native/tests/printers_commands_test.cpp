// test-env: display bus
// The printer commands through the router behind a real shell: window "main" lists the
// host's printers, opens, renews and closes a printer session and reaches the peer
// printer commands; another window is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "printers/printer_commands.h"
#include "printers/state.h"
#include "velto/common/runtime.h"
#include "velto/webview-shell/testing.h"

namespace velto::printers {
namespace {

using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct App {
  Runtime rt;
  commands::Router router{rt};
  std::vector<std::string> queues = {"Sink", "Office"};
  std::shared_ptr<PrinterState> state;
  shell::Builder b;

  App() {
    PrinterOptions options;
    options.list_queues = [this]() -> Result<std::vector<std::string>> { return queues; };
    state = std::make_shared<PrinterState>(std::move(options));
    register_printer_commands(router);
    b.context(fixture_context("com.velto.printerstest"));
    b.manage(state);
    b.invoke_handler([this](shell::Invocation& inv) { return router.dispatch(inv); });
  }
  ~App() { stop_printer_sharing(*state); }
};

struct Page {
  Driver& d;
  Json call(const std::string& name, const Json& args, const std::string& label = "main") {
    return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
  }
};

TEST(PrinterCommands, ListOpenRenewAndCloseThroughThePage) {
  App app;
  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};
    const Json session = {{"sessionId", kSession}, {"role", "host"}, {"active", true}, {"leaseMs", 10000},
                          {"sharedIds", Json::array()}};
    EXPECT_EQ(p.call("list_local_printers", Json::object(), "startup"), (Json{{"err", kMainWindowRequired}}));
    EXPECT_EQ(p.call("set_printer_session", session, "startup"), (Json{{"err", kMainWindowRequired}}));

    Json listed = p.call("list_local_printers", Json::object());
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 2u);
    std::string sink;
    for (const auto& printer : listed["ok"]) {
      ASSERT_EQ(printer.size(), 2u);
      if (printer["name"] == "Sink") sink = printer["id"];
    }
    ASSERT_FALSE(sink.empty());
    EXPECT_EQ(p.call("list_local_printers", Json::object()), listed);

    Json open = session;
    open["sharedIds"] = Json::array({sink});
    EXPECT_EQ(p.call("set_printer_session", open), (Json{{"ok", Json::array({{{"id", sink}, {"name", "Sink"}}})}}));
    Json conflict = open;
    conflict["role"] = "controller";
    EXPECT_EQ(p.call("set_printer_session", conflict), (Json{{"err", kPermissionDenied}}));
    Json malformed = open;
    malformed["sharedIds"] = "Sink";
    Json bad = p.call("set_printer_session", malformed);
    ASSERT_TRUE(bad.contains("err")) << bad.dump();
    EXPECT_EQ(bad["err"].get<std::string>().rfind("invalid args `sharedIds` for command `set_printer_session`", 0), 0u)
        << bad.dump();

    Json close = session;
    close["active"] = false;
    close["leaseMs"] = 0;
    EXPECT_EQ(p.call("set_printer_session", close), (Json{{"ok", Json::array()}}));
    auto sessions = app.state->sessions.lock();
    ASSERT_TRUE(sessions);
    EXPECT_TRUE((*sessions)->empty());
  });
  EXPECT_EQ(code, 7);
}

TEST(PrinterCommands, PeerPrinterCommandsThroughThePage) {
  App app;
  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};
    const Json install = {{"sessionId", kSession}, {"printers", Json::array()}};
    const Json sync = {{"sessionId", kSession}, {"keepIds", Json::array()}};
    EXPECT_EQ(p.call("install_peer_printers", install, "startup"), (Json{{"err", kMainWindowRequired}}));
    EXPECT_EQ(p.call("sync_peer_printers", sync, "startup"), (Json{{"err", kMainWindowRequired}}));

    // An empty list only starts the IPP endpoint; an unknown session has nothing to drop.
    EXPECT_EQ(app.state->ipp_port.load(), 0);
    EXPECT_EQ(p.call("install_peer_printers", install), (Json{{"ok", 0}}));
    EXPECT_NE(app.state->ipp_port.load(), 0);
    EXPECT_EQ(p.call("sync_peer_printers", sync), (Json{{"ok", nullptr}}));

    // A printer list needs a session that is alive; a malformed one is refused first.
    const Json one = {{"sessionId", kSession},
                      {"printers", Json::array({{{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"name", "Ace"}}})}};
    EXPECT_EQ(p.call("install_peer_printers", one), (Json{{"err", kPermissionDenied}}));
    Json malformed = install;
    malformed["printers"] = Json::array({"Ace"});
    Json bad = p.call("install_peer_printers", malformed);
    ASSERT_TRUE(bad.contains("err")) << bad.dump();
    EXPECT_EQ(bad["err"].get<std::string>().rfind("invalid args `printers` for command `install_peer_printers`", 0), 0u)
        << bad.dump();
    Json not_ids = sync;
    not_ids["keepIds"] = Json::array({"no-uuid"});
    EXPECT_EQ(p.call("sync_peer_printers", not_ids), (Json{{"err", kPermissionDenied}}));
  });
  EXPECT_EQ(code, 7);
}

TEST(PrinterCommands, AFailedListingIsAnsweredWithItsCode) {
  App app;
  app.state = std::make_shared<PrinterState>(PrinterOptions{
      nullptr, {}, []() -> Result<std::vector<std::string>> { return fail("print_cups_unavailable"); }, {}, {}});
  shell::Builder b;
  b.context(fixture_context("com.velto.printerstest2"));
  b.manage(app.state);
  b.invoke_handler([&](shell::Invocation& inv) { return app.router.dispatch(inv); });
  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    Page p{d};
    EXPECT_EQ(p.call("list_local_printers", Json::object()), (Json{{"err", "print_cups_unavailable"}}));
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::printers
