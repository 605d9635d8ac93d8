// test-env: display bus
// The session log's commands called from a page through the router: the event log's
// window and argument checks in their order, and the diagnostic intake and drain
// answering a real host input session.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands.h"
#include "host_input/session_commands.h"
#include "host_input/state.h"
#include "session_log/diagnostics_sink.h"
#include "session_log/log_commands.h"
#include "support/host_input_fakes.h"
#include "support/session_log_support.h"
#include "velto/common/json.h"
#include "velto/common/runtime.h"
#include "velto/webview-shell/testing.h"

namespace velto::session_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;
using testing::read_text;
using testing::TempDataHome;

constexpr const char* kSession = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct App {
  Runtime rt;
  commands::Router router{rt};
  host_input::testing::Fakes fakes;
  std::shared_ptr<host_input::HostInputState> input;
  shell::Builder b;

  App() {
    fakes.displays->emplace("screen-1", host_input::testing::display("screen-1", 0, 0, 1920, 1080, true));
    input = std::make_shared<host_input::HostInputState>(fakes.options());
    register_session_log_commands(router);
    b.context(fixture_context("com.velto.sessionlogtest"));
    b.manage(input);
    b.invoke_handler([this](shell::Invocation& inv) { return router.dispatch(inv); });
  }
  ~App() { host_input::shutdown_host_input(*input); }
};

TEST(SessionLogCommands, EventLogDecodesThenChecksTheWindowThenTheRules) {
  TempDataHome home;
  const fs::path events = home.logs() / "events.jsonl";
  App app;
  const std::string valid =
      R"({event: {event: "connection_started", sessionId: ")" + std::string(kSession) + R"(", role: "host"}})";
  const std::string invalid =  // an interruption needs a reason
      R"({event: {event: "connection_interrupted", sessionId: ")" + std::string(kSession) + R"(", role: "host"}})";
  const std::string undecodable =
      R"({event: {event: "connection_started", sessionId: ")" + std::string(kSession) + R"(", role: "host", name: "x"}})";
  const std::string decode_error = "invalid args `event` for command `write_session_event`: ";
  const std::string array_form = R"({event: ["file_finished", ")" + std::string(kSession) + R"(", "controller", null, null, ")" +
                                 std::string(kSession) + R"(", 5]})";
  struct Case {
    std::string window, args, want;  // want "null" for the answer null; a trailing ':' for a prefix
  } cases[] = {
      {"startup", "{}", decode_error},
      {"startup", undecodable, decode_error + "unknown field `name`"},
      {"startup", invalid, "Main window only"},
      {"startup", valid, "Main window only"},
      {"main", "{}", decode_error},
      {"main", "{event: null}", decode_error},
      {"main", undecodable, decode_error + "unknown field `name`"},
      {"main", R"({event: {event: "connection_started", role: "host"}})", decode_error + "missing field `sessionId`"},
      {"main", invalid, "Invalid lifecycle metadata"},
      {"main", valid, "null"},
      // The array form: the fields in declaration order, the optional ones cut off from
      // the end or left null.
      {"main", R"({event: ["file_finished", ")" + std::string(kSession) + R"("]})", decode_error + "invalid length 2"},
      {"main", array_form, "null"},
  };
  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    auto call = [&](const std::string& label, const std::string& args) {
      return d.invoke(label, "__VELTO__.invoke('write_session_event', " + args + ")");
    };
    // Twice through the table: on an empty data directory, and with one line logged.
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : cases) {
        const std::string before = fs::exists(events) ? read_text(events) : "<none>";
        Json answer = call(c.window, c.args);
        if (c.want == "null") {
          EXPECT_EQ(answer, (Json{{"ok", nullptr}})) << answer.dump();
          continue;
        }
        ASSERT_TRUE(answer.contains("err")) << c.window << " " << c.args << " " << answer.dump();
        const std::string err = answer["err"].get<std::string>();
        if (c.want.rfind(decode_error, 0) == 0) {
          EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
        } else {
          EXPECT_EQ(err, c.want) << c.window << " " << c.args;
        }
        EXPECT_EQ(fs::exists(events) ? read_text(events) : "<none>", before) << c.window << " " << c.args;
      }
    }

  });
  EXPECT_EQ(code, 7);
  auto lines = lines_of(events);
  ASSERT_EQ(lines.size(), 4u);
  auto line = *velto::json::parse_strict(lines[0]);
  EXPECT_EQ(line["record"], (Json{{"event", "connection_started"}, {"role", "host"}, {"sessionId", kSession}}));
  auto from_array = *velto::json::parse_strict(lines[1]);
  EXPECT_EQ(from_array["record"], (Json{{"bytes", 5},
                                        {"event", "file_finished"},
                                        {"role", "controller"},
                                        {"sessionId", kSession},
                                        {"transferId", kSession}}));
}

TEST(SessionLogCommands, IntakeAndDrainThroughThePage) {
  TempDataHome home;
  start_session_diagnostics();
  App app;
  app.fakes.starts->add(host_input::testing::FakeAdapterScript{"x"});
  ASSERT_TRUE(app.rt.block_on(
      host_input::apply_input_session(app.rt, "main", *app.input, kSession, "host", true, true, 30000)));
  DiagnosticRecord native;
  native.origin = DiagnosticOrigin::host_native;
  native.at_ms = 7;
  native.stage = DiagnosticStage::applied;
  native.input_operation = InputOperation::inject;  // kept from the page
  record_session_diagnostic(kSession, native);

  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    auto call = [&](const std::string& label, const std::string& name, const std::string& args) {
      return d.invoke(label, "__VELTO__.invoke('" + name + "', " + args + ")");
    };
    const std::string session = Json(kSession).dump();
    const std::string batch = "{sessionId: " + session + ", records: [{origin: 'host_js', atMs: 8, stage: 'frame'}]}";
    EXPECT_EQ(call("main", "write_session_diagnostics", batch), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("startup", "write_session_diagnostics", batch), (Json{{"err", "Main window only"}}));
    Json bad = call("startup", "write_session_diagnostics",
                    "{sessionId: " + session + ", records: [{origin: 'host_js', atMs: 8, stage: 'frame', x: 1}]}");
    ASSERT_TRUE(bad.contains("err"));
    EXPECT_EQ(bad["err"].get<std::string>().rfind(
                  "invalid args `records` for command `write_session_diagnostics`: record 0: unknown field `x`", 0),
              0u)
        << bad.dump();
    EXPECT_EQ(call("main", "write_session_diagnostics", "{sessionId: 'x', records: []}"),
              (Json{{"err", "Invalid diagnostic batch"}}));

    EXPECT_EQ(call("startup", "drain_session_diagnostics", "{sessionId: " + session + "}"),
              (Json{{"err", "Main window only"}}));
    EXPECT_EQ(call("main", "drain_session_diagnostics", "{sessionId: '7c9e6679-7425-40de-944b-e07fc1f90ae7'}"),
              (Json{{"err", "input_session_expired"}}));
    Json bad_id = call("main", "drain_session_diagnostics", "{sessionId: 5}");
    ASSERT_TRUE(bad_id.contains("err"));
    EXPECT_EQ(bad_id["err"].get<std::string>().rfind("invalid args `sessionId` for command `drain_session_diagnostics`", 0),
              0u);
    EXPECT_EQ(call("main", "drain_session_diagnostics", "{sessionId: " + session + "}"),
              (Json{{"ok", {{"records", Json::array({{{"atMs", 7.0}, {"origin", "host_native"}, {"stage", "applied"}}})},
                            {"dropped", 0}}}}));
    EXPECT_EQ(call("main", "drain_session_diagnostics", "{sessionId: " + session + "}"),
              (Json{{"ok", {{"records", Json::array()}, {"dropped", 0}}}}));

  });
  EXPECT_EQ(code, 7);
  // Both records reached the log: the native one whole, the page's own once.
  const fs::path log = home.logs() / "diagnostics.jsonl";
  std::vector<std::string> lines;
  for (int i = 0; i < 2000 && lines.size() < 2; ++i, std::this_thread::sleep_for(5ms)) lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("inputOperation":"inject")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("origin":"host_js")"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace velto::session_log
