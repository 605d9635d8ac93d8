// test-env: display bus
// The peer commands behind a real shell: a page drives the host side of a channel
// through the router while this process plays the controller, then seals and opens
// messages through the commands.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "commands.h"
#include "peer_security/peer_commands.h"
#include "peer_security/peer_security.h"
#include "velto/common/runtime.h"
#include "velto/webview-shell/testing.h"

namespace velto::commands {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;

const std::string kSession = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";
const std::string kHostId = "11111111-2222-4333-8444-555555555555";
const std::string kControllerId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// create_directories leaves the mode to the umask, so the chmod narrows the directory to its
// owner. The data_dir lambda copies `root`, since it may run after the caller's reference is gone.
std::shared_ptr<peer_security::PeerSecurity> security_in(const fs::path& root) {
  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);
  peer_security::PeerSecurity::Options o;
  o.data_dir = [root] { return root; };
  return std::make_shared<peer_security::PeerSecurity>(std::move(o));
}

// The controller's side, called directly.
Json direct(peer_security::PeerSecurity& s, Result<peer_security::Json> (*command)(peer_security::PeerSecurity&, std::string_view, const Args&),
            Json args) {
  // A failed command is recorded without ending the test, and the caller then gets a null Json. An
  // answer goes through dump and parse to turn peer_security::Json into the shell's Json.
  Payload payload = std::move(args);
  Args a("peer_test", payload);
  auto r = command(s, "main", a);
  EXPECT_TRUE(r) << r.error();
  return r ? Json::parse(r->dump()) : Json();
}

TEST(PeerCommands, AChannelFromThePageSealsAndOpensThroughTheCommands) {
  // mkdtemp overwrites the X's in place, so the pattern must be a writable array, not a pointer to
  // a literal.
  char pattern[] = "/tmp/velto-peer-page-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  auto host = security_in(root / "host");
  auto controller = security_in(root / "controller");

  Runtime rt;
  Router router(rt);
  register_peer_commands(router);
  shell::Builder b;
  b.context(fixture_context("com.velto.peertest"));
  // The app manages the host's state alone, so what the page invokes acts on the host. The
  // controller stays a plain object reached through `direct`.
  b.manage(host);
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });

  // A failing ASSERT in here returns from this lambda, not from the test body.
  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    // Dumping the name and the arguments as JSON makes them valid script literals, quotes and
    // escapes included. The answer comes back as {"ok": ...} or {"err": ...}.
    auto call = [&](const std::string& label, const std::string& name, const Json& args) {
      return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
    };
    // Both sides must name the same session and devices; just the role and the peer's name differ.
    const Json ids = {{"sessionId", kSession}, {"hostDeviceId", kHostId}, {"controllerDeviceId", kControllerId},
                      {"mode", "online"}};
    Json c_args = ids;
    c_args["role"] = "controller";
    c_args["peerName"] = "Host desk";
    // The controller speaks first: its begin already carries the data for step 1, while the host's
    // begin answers a null response.
    Json c = direct(*controller, peer_security::peer_begin, c_args);
    const std::string c_handle = c["handle"];

    Json h_args = ids;
    h_args["role"] = "host";
    h_args["peerName"] = "Controller desk";
    Json h = call("main", "peer_begin", h_args);
    ASSERT_TRUE(h.contains("ok")) << h.dump();
    const std::string h_handle = h["ok"]["handle"];
    EXPECT_EQ(h["ok"]["response"], nullptr);

    Json m2 = call("main", "peer_exchange", {{"handle", h_handle}, {"step", 1}, {"data", c["response"]["data"]}});
    ASSERT_TRUE(m2.contains("ok")) << m2.dump();
    EXPECT_EQ(m2["ok"]["response"]["step"], 2);
    // peer_exchange takes one parameter more than the signature `direct` accepts, so it is called
    // by hand here.
    Json m3 = [&] {
      Payload payload = Json{{"handle", c_handle}, {"step", 2}, {"data", m2["ok"]["response"]["data"]}};
      Args a("peer_exchange", payload);
      auto r = peer_security::peer_exchange(*controller, "main", {}, a);
      EXPECT_TRUE(r) << r.error();
      return r ? Json::parse(r->dump()) : Json();
    }();
    Json done = call("main", "peer_exchange", {{"handle", h_handle}, {"step", 3}, {"data", m3["response"]["data"]}});
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    ASSERT_TRUE(done["ok"]["confirmation"].is_object());

    // A confirmation is itself a record, opened under "relay". It yields no data but turns the
    // channel ready, and each side has to open the other's.
    Json opened = call("main", "peer_open", {{"handle", h_handle}, {"purposeName", "relay"}, {"record", m3["confirmation"]}});
    EXPECT_EQ(opened, (Json{{"ok", {{"data", nullptr}, {"ready", true}}}}));
    direct(*controller, peer_security::peer_open,
           {{"handle", c_handle}, {"purposeName", "relay"}, {"record", done["ok"]["confirmation"]}});

    Json sealed = call("main", "peer_seal", {{"handle", h_handle}, {"purposeName", "rtc"}, {"data", "hello from the page"}});
    ASSERT_TRUE(sealed.contains("ok")) << sealed.dump();
    ASSERT_EQ(sealed["ok"].size(), 1u);
    Json at_controller = direct(*controller, peer_security::peer_open,
                                {{"handle", c_handle}, {"purposeName", "rtc"}, {"record", sealed["ok"][0]}});
    EXPECT_EQ(at_controller["data"], "hello from the page");

    Json back = direct(*controller, peer_security::peer_seal, {{"handle", c_handle}, {"purposeName", "files"}, {"data", "and back"}});
    Json at_page = call("main", "peer_open", {{"handle", h_handle}, {"purposeName", "files"}, {"record", back[0]}});
    EXPECT_EQ(at_page, (Json{{"ok", {{"data", "and back"}, {"ready", true}}}}));
    // Opening the same record a second time must fail, even though nothing in it changed.
    Json replayed = call("main", "peer_open", {{"handle", h_handle}, {"purposeName", "files"}, {"record", back[0]}});
    EXPECT_EQ(replayed, (Json{{"err", "peer_record_replayed"}}));

    EXPECT_EQ(call("startup", "peer_seal", {{"handle", h_handle}, {"purposeName", "rtc"}, {"data", "x"}}),
              (Json{{"err", "peer_main_window_required"}}));
    // With `data` left out, the argument error wins over the window error seen just above, so
    // peer_seal reads its arguments before it checks the window.
    Json missing = call("startup", "peer_seal", {{"handle", h_handle}, {"purposeName", "rtc"}});
    ASSERT_TRUE(missing.contains("err"));
    EXPECT_EQ(missing["err"].get<std::string>().rfind("invalid args `data` for command `peer_seal`", 0), 0u);
    Json list = call("main", "peer_trust_list", Json::object());
    ASSERT_TRUE(list.contains("ok")) << list.dump();
    ASSERT_EQ(list["ok"]["peers"].size(), 1u);
    EXPECT_EQ(list["ok"]["peers"][0]["id"], kControllerId);
    // The open handle counts as pending until peer_close; the same call answers an empty list
    // afterwards.
    EXPECT_EQ(call("main", "peer_pending", Json::object())["ok"].size(), 1u);
    EXPECT_EQ(call("main", "peer_close", {{"handle", h_handle}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "peer_pending", Json::object()), (Json{{"ok", Json::array()}}));
    EXPECT_EQ(call("main", "machine_peer_trust", {{"keys", {"a"}}}), (Json{{"err", "machine_platform_unsupported"}}));
    // This command works the other way round from peer_seal: even with an empty object, the window
    // error is what comes back.
    EXPECT_EQ(call("startup", "machine_peer_trust", Json::object()), (Json{{"err", "peer_main_window_required"}}));
  });
  EXPECT_EQ(code, 7);
  fs::remove_all(root);
}

}  // namespace
}  // namespace velto::commands
