// test-env: display bus
// The printer commands through the router behind a real shell: window "main" lists the
// host's printers, opens, renews and closes a printer session and reaches the peer
// printer commands and moves a print job from a controller session to a host session;
// another window is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "printers/print_jobs.h"
#include "printers/printer_commands.h"
#include "printers/state.h"
#include "velto/common/encoding.h"
#include "velto/common/runtime.h"
#include "velto/test-support/temp_dir.h"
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

TEST(PrinterCommands, AJobMovesFromControllerToHostThroughThePage) {
  velto::testing::TempDir dir;
  {
    std::ofstream lp(dir.path() / "lp");
    lp << "#!/bin/sh\ncat > \"$(dirname \"$0\")/printed\"\n";
  }
  std::filesystem::permissions(dir.path() / "lp", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  App app;
  const std::string host_session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  std::string document = "%PDF-1.4\n";
  for (int i = 0; i < 9000; ++i) document += "line " + std::to_string(i) + "\n";
  int code = shell::testing::run_app(app.b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};
    Json listed = p.call("list_local_printers", Json::object());
    std::string sink;
    for (const auto& printer : listed["ok"]) {
      if (printer["name"] == "Sink") sink = printer["id"];
    }
    ASSERT_FALSE(sink.empty());
    ASSERT_TRUE(p.call("set_printer_session", {{"sessionId", kSession}, {"role", "controller"}, {"active", true},
                                               {"leaseMs", 30000}, {"sharedIds", Json::array()}})
                    .contains("ok"));
    ASSERT_TRUE(p.call("set_printer_session", {{"sessionId", host_session}, {"role", "host"}, {"active", true},
                                               {"leaseMs", 30000}, {"sharedIds", Json::array({sink})}})
                    .contains("ok"));
    const std::string job_id = "16fd2706-8baf-433b-82eb-8c7fada847da";
    {
      auto sessions = app.state->sessions.lock();
      ASSERT_TRUE(sessions);
      PrintJob job;
      job.job_id = job_id;
      job.printer_id = sink;
      job.document.assign(document.begin(), document.end());
      job.sha256 = sha256_hex(job.document);
      job.size = document.size();
      job.deadline = app.state->clock().now() + std::chrono::seconds(120);
      (*sessions)->at(kSession).outgoing_jobs[job_id] = std::move(job);
    }
    const Json list_args = {{"sessionId", kSession}};
    const Json every_key = {{"sessionId", kSession}, {"jobId", job_id},      {"offset", 0},
                            {"status", "queued"},   {"printerId", sink},     {"size", 1},
                            {"sha256", std::string(64, 'a')}, {"data", "QQ=="}};
    for (const char* name : {"list_print_jobs", "read_print_chunk", "complete_print_job", "receive_print_offer",
                             "write_print_chunk", "finish_print_job"}) {
      EXPECT_EQ(p.call(name, every_key, "startup"), (Json{{"err", kMainWindowRequired}})) << name;
    }
    Json jobs = p.call("list_print_jobs", list_args);
    ASSERT_TRUE(jobs.contains("ok")) << jobs.dump();
    ASSERT_EQ(jobs["ok"].size(), 1u);
    const Json info = jobs["ok"][0];
    EXPECT_EQ(info["size"], document.size());
    EXPECT_EQ(info["cancelled"], false);

    EXPECT_EQ(p.call("receive_print_offer", {{"sessionId", host_session}, {"jobId", job_id}, {"printerId", sink},
                                             {"size", info["size"]}, {"sha256", info["sha256"]}}),
              (Json{{"ok", nullptr}}));
    std::uint64_t offset = 0;
    while (offset < document.size()) {
      Json chunk = p.call("read_print_chunk", {{"sessionId", kSession}, {"jobId", job_id}, {"offset", offset}});
      ASSERT_TRUE(chunk.contains("ok")) << chunk.dump();
      EXPECT_EQ(p.call("write_print_chunk",
                       {{"sessionId", host_session}, {"jobId", job_id}, {"offset", offset}, {"data", chunk["ok"]}}),
                (Json{{"ok", nullptr}}));
      offset += base64_decode(chunk["ok"].get<std::string>())->size();
    }
    EXPECT_EQ(p.call("read_print_chunk", {{"sessionId", kSession}, {"jobId", job_id}, {"offset", offset}}),
              (Json{{"err", kPermissionDenied}}));
    EXPECT_EQ(p.call("finish_print_job", {{"sessionId", host_session}, {"jobId", job_id}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(p.call("complete_print_job", {{"sessionId", kSession}, {"jobId", job_id}, {"status", "queued"}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(p.call("complete_print_job", {{"sessionId", kSession}, {"jobId", job_id}, {"status", "done"}}),
              (Json{{"err", kPermissionDenied}}));
    EXPECT_EQ(p.call("list_print_jobs", list_args), (Json{{"ok", Json::array()}}));
  });
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(code, 7);
  std::ifstream in(dir.path() / "printed", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), document);
}

TEST(PrinterCommands, AFailedListingIsAnsweredWithItsCode) {
  App app;
  app.state = std::make_shared<PrinterState>(PrinterOptions{
      nullptr, {}, []() -> Result<std::vector<std::string>> { return fail("print_cups_unavailable"); }, {}, {}, {}});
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
