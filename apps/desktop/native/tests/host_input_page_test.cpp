// test-env: display bus
// The host input commands behind a real shell and the real X11 back end: a page opens a
// session, binds it to the screen and injects; a witness X client records what the
// desktop received. Argument errors come from the router's decoding, before any check.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "commands.h"
#include "host_input/state.h"
#include "host_input/host_input_commands.h"
#include "startup.h"
#include "velto/common/runtime.h"
#include "velto/input/x11_injection.h"
#include "velto/platform/displays.h"
#include "velto/test-support/x11_witness.h"
#include "velto/webview-shell/testing.h"

namespace velto::commands {
namespace {

using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;
using Kind = velto::testing::WitnessEvent::Kind;

const std::string kSession = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";
const std::string kGeneration = "11111111-2222-4333-8444-555555555555";
// The comparison is on the whole object, so a further key in the answer, such as a monitor follow
// result, would make these checks fail as well as a changed value.
const Json kOk = Json{{"ok", {{"elevated", false},
                              {"inputAvailable", true},
                              {"elevationRequired", false},
                              {"monitorFollowSupported", false}}}};

// Tests that the error text starts with the prefix, since rfind with position 0 can match nowhere
// else. The detail after the colon is left out of the check, so the decoder's wording may change.
// For `leaseMs` the answer has to begin "invalid args `leaseMs` for command
// `set_host_input_session`: ". A missing or non-string err gives false and never reaches the
// conversion.
bool argument_error(const Json& answer, const std::string& key, const std::string& command) {
  if (!answer.contains("err") || !answer["err"].is_string()) return false;
  const std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
  return answer["err"].get<std::string>().rfind(prefix, 0) == 0;
}

// The calls build on one another: nothing is open at first, then one session is granted, bound,
// used, restarted and at last stopped. Moving a block changes which answers are right, because the
// same session id is expired before the grant and after the stop.
TEST(HostInputPage, CommandsFromThePageReachTheDesktop) {
  app::settle_text_locale_environment();
  auto screen = platform::find_display("primary");
  ASSERT_TRUE(screen) << screen.error();
  host_input::HostInputOptions options;
  options.sink = [](const std::string&, session_log::DiagnosticRecord) {};
  // Shared between the shell and the test, so that the test can look into the sharing grants while
  // the app runs and can still shut host input down after the app has returned.
  auto state = std::make_shared<host_input::HostInputState>(std::move(options));

  Runtime rt;
  Router router(rt);
  register_host_input_commands(router);
  shell::Builder b;
  b.context(fixture_context("com.velto.hostinputtest"));
  b.manage(state);
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });

  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    // Both windows have to be ready, since the calls below go to "startup" as well to show what a
    // window other than main is refused. An ASSERT here leaves just this lambda; the checks after
    // run_app still run.
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    // Opened after the windows showed, so the witness keeps the focus.
    auto witness = velto::testing::X11Witness::open();
    ASSERT_TRUE(witness);
    ASSERT_TRUE(witness->give_keys(U"\u00e9"));
    // Builds a script expression for the given window. Dumping the name gives a quoted string
    // literal and dumping the arguments an object literal, so neither needs escaping by hand.
    auto call = [&](const std::string& label, const std::string& name, const Json& args) {
      return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
    };
    // The position is a fraction of the bound screen. An x of 1 lands on the last pixel column,
    // not one past it: a screen 1920 wide would report 1919.
    const Json move = {{"type", "mouse_move"}, {"x", 1}, {"y", 0}};

    // Decoding comes first: a missing or ill-typed argument wins over the wrong window.
    EXPECT_TRUE(argument_error(call("startup", "inject_input", {{"event", move}}), "sessionId", "inject_input"));
    // Negative, fractional and quoted numbers all fail to decode as a sequence. The failure is
    // reported although no session is open yet.
    for (const Json& seq : {Json(-1), Json(1.5), Json("1")}) {
      Json args = {{"sessionId", kSession}, {"event", move}, {"diagnosticSequence", seq}};
      EXPECT_TRUE(argument_error(call("main", "inject_input", args), "diagnosticSequence", "inject_input")) << seq;
    }
    EXPECT_TRUE(argument_error(call("main", "inject_input", {{"sessionId", kSession}, {"event", {{"type", "wobble"}}}}),
                               "event", "inject_input"));
    EXPECT_TRUE(argument_error(call("main", "set_host_input_session", {{"sessionId", kSession}, {"role", "host"},
                                                                       {"active", true}, {"inputAllowed", true},
                                                                       {"leaseMs", -5}}),
                               "leaseMs", "set_host_input_session"));
    // The id "abc" belongs to no session, yet the window error is what comes back: the window is
    // checked before the session is looked up.
    EXPECT_EQ(call("startup", "inject_input", {{"sessionId", "abc"}, {"event", {{"type", "key_down"}, {"key_code", 0}}}}),
              (Json{{"err", "input_main_window_required"}}));
    EXPECT_EQ(call("startup", "set_host_capture_session", {{"sessionId", kSession}, {"active", true}, {"leaseMs", 1}}),
              (Json{{"err", "input_main_window_required"}}));
    // A null sequence counts as an absent one, so this call gets past decoding and the window
    // check and fails because no session has been opened.
    EXPECT_EQ(call("main", "inject_input", {{"sessionId", kSession}, {"event", move}, {"diagnosticSequence", nullptr}}),
              (Json{{"err", "input_session_expired"}}));

    // The lease of 35 s has to outlast the calls up to the stop at the end; if it ran out earlier,
    // the later answers would turn into input_session_expired.
    const Json grant = {{"sessionId", kSession}, {"role", "host"}, {"active", true}, {"inputAllowed", true},
                        {"leaseMs", 35000}};
    EXPECT_EQ(call("main", "set_host_input_session", grant), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "set_host_capture_session", {{"sessionId", kSession}, {"active", true}, {"leaseMs", 5000}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "set_host_input_display",
                   {{"sessionId", kSession}, {"displayId", screen->id}, {"streamGeneration", kGeneration}}),
              kOk);
    // The same display and stream generation that were just bound go along with each injected
    // event.
    const Json bound = {{"sessionId", kSession}, {"displayId", screen->id}, {"streamGeneration", kGeneration}};
    Json args = bound;
    args["event"] = move;
    EXPECT_EQ(call("main", "inject_input", args), kOk);
    // Each hex escape ends before the t, which is no hex digit, so the literal holds five bytes:
    // C3 A9 74 C3 A9.
    args["event"] = {{"type", "text_input"}, {"text", "\xC3\xA9t\xC3\xA9"}};  // "été"
    EXPECT_EQ(call("main", "inject_input", args), kOk);
    args["event"] = {{"type", "mouse_button_down"}, {"button", "right"}};
    EXPECT_EQ(call("main", "inject_input", args), kOk);
    EXPECT_EQ(call("main", "release_host_input", {{"sessionId", kSession}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "get_host_input_status", {{"sessionId", kSession}}), kOk);
    // An open and bound session does not help here: this back end has no secure attention to offer
    // and says so with a code of its own.
    EXPECT_EQ(call("main", "request_host_secure_attention", {{"sessionId", kSession}}),
              (Json{{"err", "sas_platform_unavailable"}}));

    bool arrived = false;
    auto events = witness->until_mark(arrived);
    ASSERT_TRUE(arrived);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, Kind::motion);
    EXPECT_EQ(events.front().root_x, static_cast<int>(screen->width) - 1);
    EXPECT_EQ(velto::testing::X11Witness::typed_text(events), "\xC3\xA9t\xC3\xA9");
    // The last two events are counted from the end because typing the text puts a number of key
    // events in between that is not fixed here. The size check comes first, since with a single
    // event the unsigned size() - 2 would wrap round. Detail 3 is the right button in X11.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind, Kind::button_press);
    EXPECT_EQ(events[events.size() - 2].detail, 3u);
    EXPECT_EQ(events.back().kind, Kind::button_release);  // let go by release_host_input

    // Sharing permission off Wayland: the checks run, then nothing is asked or stored.
    const Json ok_null = Json{{"ok", nullptr}};
    // Owner names are matched exactly: "lan" and "internet" pass, other spellings and the empty
    // name are denied, whether the permission is being switched on or off. With a bad owner from
    // the wrong window, the window error wins.
    for (bool enabled : {true, false}) {
      EXPECT_EQ(call("main", "set_host_sharing_permission", {{"owner", "lan"}, {"enabled", enabled}}), ok_null);
      EXPECT_EQ(call("main", "set_host_sharing_permission", {{"owner", "internet"}, {"enabled", enabled}}), ok_null);
      for (const char* owner : {"LAN", "", "Internet"}) {
        EXPECT_EQ(call("main", "set_host_sharing_permission", {{"owner", owner}, {"enabled", enabled}}),
                  (Json{{"err", "permission_denied"}}))
            << owner;
      }
      EXPECT_EQ(call("startup", "set_host_sharing_permission", {{"owner", "LAN"}, {"enabled", enabled}}),
                (Json{{"err", "input_main_window_required"}}));
    }
    EXPECT_TRUE(state->sharing.lock().value()->grants.empty());
    // A number is not taken for a boolean, not even 1.
    EXPECT_TRUE(argument_error(call("main", "set_host_sharing_permission", {{"owner", "lan"}, {"enabled", 1}}),
                               "enabled", "set_host_sharing_permission"));
    // A live session gets a plain false, which is an answer and not an error. The id in the next
    // call is well formed but was never opened, and that is an error.
    EXPECT_EQ(call("main", "recover_host_desktop", {{"sessionId", kSession}}), (Json{{"ok", false}}));
    EXPECT_EQ(call("main", "recover_host_desktop", {{"sessionId", "5a1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c"}}),
              (Json{{"err", "input_session_expired"}}));
    EXPECT_EQ(call("startup", "recover_host_desktop", {{"sessionId", kSession}}),
              (Json{{"err", "input_main_window_required"}}));
    // Empty braces give a default-constructed Json, not the empty object that Json::object()
    // makes; the missing argument is still named.
    EXPECT_TRUE(argument_error(call("main", "recover_host_desktop", {}), "sessionId", "recover_host_desktop"));

    // Restart and the permission probes on the real X11 back end.
    EXPECT_EQ(call("startup", "restart_host_input", {{"sessionId", kSession}, {"requestId", "x"}}),
              (Json{{"err", {{"code", "input_diagnostic_invalid"}, {"step", "restart"}}}}));
    // Without a bad request id the wrong window is what stops the restart. It shows up as
    // input_worker_unavailable inside an object with the step, not as the plain window error other
    // commands give. The call before shows that the request id is checked earlier still.
    EXPECT_EQ(call("startup", "restart_host_input", {{"sessionId", kSession}}),
              (Json{{"err", {{"code", "input_worker_unavailable"}, {"step", "restart"}}}}));
    EXPECT_EQ(call("main", "restart_host_input", {{"sessionId", kSession}, {"requestId", kGeneration}}), ok_null);
    // The restart keeps the session: it answers under the same id without a new grant.
    EXPECT_EQ(call("main", "get_host_input_status", {{"sessionId", kSession}}), kOk);
    EXPECT_EQ(call("main", "prepare_host_input_permission", Json::object()), kOk);
    EXPECT_EQ(call("main", "get_host_input_permission", Json::object()), kOk);
    EXPECT_EQ(call("startup", "get_host_input_permission", Json::object()),
              (Json{{"err", "input_main_window_required"}}));
    // Success does not mean elevated: kOk carries elevated false.
    EXPECT_EQ(call("main", "enable_host_input_elevation", {{"sessionId", kSession}}), kOk);
    EXPECT_EQ(call("main", "enable_host_input_elevation", {{"sessionId", "5a1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c"}}),
              (Json{{"err", "input_session_expired"}}));
    EXPECT_EQ(call("main", "disable_host_input_permission", Json::object()), ok_null);
    EXPECT_EQ(call("startup", "disable_host_input_permission", Json::object()),
              (Json{{"err", "input_main_window_required"}}));

    // The same grant with active turned off ends the session. The status call after it finds the
    // session expired at once, without waiting for the lease to run out.
    Json stop = grant;
    stop["active"] = false;
    EXPECT_EQ(call("main", "set_host_input_session", stop), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("main", "get_host_input_status", {{"sessionId", kSession}}), (Json{{"err", "input_session_expired"}}));
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(host_input::shutdown_host_input_and_wait(*state));
}

}  // namespace
}  // namespace velto::commands
