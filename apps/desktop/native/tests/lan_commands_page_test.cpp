// test-env: display bus
// The LAN commands behind a real shell and the fixture page: each answers an argument
// error before anything else, then "lan_main_window_required" to a window other than
// "main"; a stop reason that is no LAN code is refused even before the window check.
// GCC 12 warns falsely about Asio's coroutine frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "commands.h"
#include "local_lan/connection.h"
#include "local_lan/lan_commands.h"
#include "velto/common/runtime.h"
#include "velto/webview-shell/testing.h"

namespace velto::local_lan {
namespace {

using shell::Json;
using shell::testing::Driver;

bool starts_with(const Json& v, const std::string& prefix) {
  return v.is_string() && v.get<std::string>().rfind(prefix, 0) == 0;
}

TEST(LanCommandsPage, ArgumentsFirstThenTheMainWindow) {
  Runtime rt;
  commands::Router router(rt);
  register_lan_commands(router);
  auto ctx = shell::testing::fixture_context("com.velto.lancommandstest");
  shell::Builder b;
  b.context(std::move(ctx));
  auto lan = std::make_shared<LocalLanState>();
  b.manage(lan);
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });

  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    for (const char* label : {"main", "startup"}) {
      ASSERT_TRUE(d.wait_for(label, "window.fixture && window.fixture.ready")) << label;
    }
    auto call = [&](const std::string& label, const std::string& name, const Json& args) {
      return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
    };
    const Json permissions = {{"input", true}, {"text", false}, {"image", true}, {"file", false}};
    const std::string id = "6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f";
    const std::string device(64, 'a');

    struct Case {
      std::string name;
      Json bad;      // an argument error, from any window
      std::string key;  // the argument it names
      Json good;     // well-formed arguments
    };
    const std::vector<Case> cases = {
        {"lan_status", nullptr, "", Json::object()},
        {"lan_addresses", nullptr, "", Json::object()},
        {"lan_stop_requests", nullptr, "", Json::object()},
        {"lan_ready", Json::object(), "sessionId", {{"sessionId", id}}},
        {"lan_approve",
         {{"connectionId", id}, {"accept", false}, {"permissions", {{"input", true}, {"text", true}, {"image", true}}}},
         "permissions",
         {{"connectionId", id}, {"accept", false}, {"permissions", permissions}, {"confirmationCode", nullptr}}},
        {"lan_set_permissions",
         {{"sessionId", id}, {"permissions", {true, false, true}}},
         "permissions",
         {{"sessionId", id}, {"permissions", {true, false, true, false}}}},
        {"lan_send", {{"connectionId", id}}, "wireString", {{"connectionId", id}, {"wireString", "{}"}}},
        {"lan_start_share",
         {{"bindIp", "10.0.0.1"}, {"port", 70000}, {"deviceName", "Desk"}},
         "port",
         {{"bindIp", "10.0.0.1"}, {"port", nullptr}, {"deviceName", "Desk"}, {"deviceId", device}}},
        {"lan_listen_requests",
         {{"shareId", id}, {"bindIp", "10.0.0.1"}},
         "deviceName",
         {{"shareId", id}, {"bindIp", "10.0.0.1"}, {"deviceName", "Desk"}}},
        {"lan_connect",
         {{"ip", "10.0.0.1"}, {"port", 43897}, {"password", 12345678}, {"deviceName", "Desk"}},
         "password",
         {{"ip", "10.0.0.1"}, {"port", 43897}, {"password", "ABCD2345"}, {"deviceName", "Desk"}, {"deviceId", device}}},
        {"lan_request_connect", {{"deviceName", "Desk"}}, "ip", {{"ip", "10.0.0.1"}, {"deviceName", "Desk"}}},
        {"lan_stop", {{"reason", 5}}, "reason", {{"connectionId", id}}},
        {"lan_attach_channel", Json::object(), "sessionId", {{"sessionId", id}}},
    };
    for (const auto& c : cases) {
      if (!c.bad.is_null()) {
        for (const char* label : {"main", "startup"}) {
          EXPECT_TRUE(starts_with(call(label, c.name, c.bad)["err"],
                                  "invalid args `" + c.key + "` for command `" + c.name + "`"))
              << c.name << " " << label;
        }
      }
      EXPECT_EQ(call("startup", c.name, c.good), (Json{{"err", "lan_main_window_required"}})) << c.name;
    }

    EXPECT_EQ(call("startup", "is_lan_launch", Json::object()), (Json{{"ok", false}}));
    EXPECT_EQ(call("startup", "lan_stop", {{"reason", "not_a_code"}}), (Json{{"err", "lan_message_invalid"}}));
    Json status = call("main", "lan_status", Json::object());
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["peers"], Json::array());
    EXPECT_EQ(call("main", "lan_ready", {{"sessionId", id}}), (Json{{"err", "lan_permission_denied"}}));
    EXPECT_EQ(call("main", "lan_send", {{"connectionId", id}, {"wireString", "{}"}}),
              (Json{{"err", "lan_session_expired"}}));
    EXPECT_EQ(call("main", "lan_stop", Json::object()), (Json{{"err", "lan_session_expired"}}));
    EXPECT_EQ(call("main", "lan_attach_channel", {{"sessionId", id}}), (Json{{"err", "lan_permission_denied"}}));
    EXPECT_EQ(call("main", "lan_connect",
                   {{"ip", "8.8.8.8"}, {"port", 43897}, {"password", "ABCD2345"}, {"deviceName", "Desk"}}),
              (Json{{"err", "lan_address_invalid"}}));
    EXPECT_EQ(call("main", "lan_request_connect", {{"ip", "10.0.0.1"}, {"deviceName", "Desk"}}),
              (Json{{"err", "lan_session_invalid"}}));
    EXPECT_EQ(call("main", "lan_listen_requests", {{"shareId", id}, {"bindIp", "10.0.0.1"}, {"deviceName", "Desk"},
                                                  {"deviceId", device}}),
              (Json{{"err", "lan_share_expired"}}));
    Json stopped = call("main", "lan_stop_requests", Json::object());
    EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
  });
  EXPECT_EQ(code, 7);
}

}  // namespace
}  // namespace velto::local_lan
