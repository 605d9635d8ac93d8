// test-env: display bus
// The legal gate in front of the router behind a real shell, with a catalog in force:
// page calls outside the ten allowed names are refused until the acceptance is
// stored, the legal commands keep the shared argument errors and their window checks,
// and once open the gate hands every call to the router.

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "commands.h"
#include "legal/legal_commands.h"
#include "session_topology.h"
#include "shell_commands.h"
#include "state.h"
#include "velto/common/runtime.h"
#include "velto/webview-shell/testing.h"

namespace velto::legal {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;

std::string in_force_catalog() {
  Json c = Json::parse(embedded_catalog());
  for (auto& doc : c["documents"]) doc["status"] = "published";
  return c.dump(2) + "\n";
}

TEST(LegalCommandGate, RefusesUntilAcceptedThroughTheShell) {
  char tmpl[] = "/tmp/velto-legal-gate-XXXXXX";
  const fs::path dir = fs::path(mkdtemp(tmpl)) / "velto";
  LegalGate gate(in_force_catalog(), dir);

  Runtime rt;
  commands::Router router(rt);
  commands::register_shell_commands(router);
  register_legal_commands(router, gate);

  shell::Builder b;
  b.context(fixture_context("com.velto.legaltest"));
  b.manage(std::make_shared<AppState>());
  b.manage(std::make_shared<session_topology::SessionTopology>());
  b.invoke_handler([&](shell::Invocation& inv) { return legal_command_gate(inv, router, gate); });

  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    auto call = [&](const std::string& label, const std::string& name, const std::string& args) {
      return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args + ")");
    };
    const Json refused = {{"err", "legal_acceptance_required"}};
    const std::string topo_args =
        "{sessionId: '11111111-0000-4000-8000-000000000001', hostDeviceId: 'aaaaaaaa-0000-4000-8000-000000000001', "
        "controllerDeviceId: 'bbbbbbbb-0000-4000-8000-000000000002', leaseMs: 5000}";

    EXPECT_EQ(call("main", "legal_status", "{}"),
              (Json{{"ok", {{"accepted", false}, {"canAccept", true}, {"platform", "linux"}, {"preview", false}, {"required", true}}}}));
    EXPECT_EQ(call("startup", "legal_status", "{}")["ok"]["canAccept"], false);
    // Commands the router knows and names it does not are refused alike, and not run.
    EXPECT_EQ(call("main", "set_session_topology", topo_args), refused);
    EXPECT_EQ(call("main", "get_device_display_name", "{}"), refused);
    for (std::string name : {"no_such_command", "Legal_Status", "legal_status "}) EXPECT_EQ(call("main", name, "{}"), refused) << name;
    // An allowed name that nothing is bound to yet reaches the router.
    EXPECT_EQ(call("main", "reveal_main_window", "{}"), (Json{{"err", "Command reveal_main_window not found"}}));

    EXPECT_EQ(call("startup", "accept_legal_documents", "{}"),
              (Json{{"err", "invalid args `checked` for command `accept_legal_documents`: command "
                            "accept_legal_documents missing required key checked"}}));
    EXPECT_EQ(call("main", "accept_legal_documents", "{checked: 'yes'}")["err"].get<std::string>().rfind(
                  "invalid args `checked` for command `accept_legal_documents`: ", 0),
              0u);
    EXPECT_EQ(call("startup", "accept_legal_documents", "{checked: false}"), (Json{{"err", "legal_main_required"}}));
    EXPECT_EQ(call("main", "accept_legal_documents", "{checked: false}"), refused);
    EXPECT_EQ(call("startup", "legal_documents_presented", "{}"), (Json{{"err", "legal_main_required"}}));
    EXPECT_EQ(call("main", "legal_documents_presented", "{}"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "set_session_topology", topo_args), refused);

    EXPECT_EQ(call("main", "accept_legal_documents", "{checked: true}"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "set_session_topology", topo_args), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(gate.open());
    fs::remove(dir / "legal-acceptances.json");
    EXPECT_TRUE(call("main", "get_device_display_name", "{}")["ok"].is_string());
    EXPECT_EQ(call("main", "no_such_command", "{}"), (Json{{"err", "Command no_such_command not found"}}));
    EXPECT_EQ(call("startup", "legal_status", "{}")["ok"]["accepted"], true);
  });
  EXPECT_EQ(code, 7);
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace velto::legal
