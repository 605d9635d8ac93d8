// test-program: own (the run lifecycle it starts is process-wide, and other files of a shared
// program touch it first)
// test-env: display bus
// The commands that answer fixed results on this platform, through the router behind a
// real shell: each keeps its order of checks (window, arguments, window label, the
// host-only test, the legal gate) before its answer, and the few that look at live
// state (the update guard, the desktop-host busy check) do so exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "audio.h"
#include "commands.h"
#include "host_input/state.h"
#include "legal/legal.h"
#include "legal/legal_commands.h"
#include "machine_host_commands.h"
#include "platform_commands.h"
#include "session_log/lifecycle.h"
#include "service_commands.h"
#include "wallpaper.h"
#include "velto/common/runtime.h"
#include "velto/test-support/fake_portal.h"
#include "velto/test-support/temp_dir.h"
#include "velto/test-support/xvfb_server.h"
#include "velto/webview-shell/testing.h"

namespace velto::commands {
namespace {

using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;
namespace hi = host_input;

// Marks every document of the embedded catalog as published, which gives the harness gate
// something to demand acceptance of. The tests record no acceptance, so a gated command answers
// `legal_acceptance_required` unless the gate lets it through.
std::string in_force_catalog() {
  Json c = Json::parse(legal::embedded_catalog());
  for (auto& doc : c["documents"]) doc["status"] = "published";
  return c.dump(2) + "\n";
}

// Builds the whole error for an absent key, so callers compare exact text. For `open_about_link`
// and `link` it reads: invalid args `link` for command `open_about_link`: command open_about_link
// missing required key link.
Json missing(const std::string& command, const std::string& key) {
  return Json{{"err", "invalid args `" + key + "` for command `" + command + "`: command " + command +
                          " missing required key " + key}};
}

// An argument error about `key` of whatever kind.
bool is_argument_error(const Json& answer, const std::string& key) {
  // `rfind` with position 0 can match at the start alone, which makes this a prefix test. The
  // closing backtick is part of the prefix, so `id` does not match an error about `identityId`.
  // The text after the prefix is left open because it varies with the kind of error.
  return answer.contains("err") && answer["err"].is_string() &&
         answer["err"].get<std::string>().rfind("invalid args `" + key + "`", 0) == 0;
}

// An answer is an object with a single key: `ok` with the resolved value, or `err` with the error.
// A command that succeeds without a value is therefore `kNull`, which differs from any denial.
const Json kDenied{{"err", "permission_denied"}};
const Json kNull{{"ok", nullptr}};
const Json kWrongWindow{{"err", "machine_main_window_required"}};
const Json kUnsupported{{"err", "machine_platform_unsupported"}};
const Json kLegal{{"err", "legal_acceptance_required"}};

// One process setup per test: the router with the command families registered, plus the state
// those commands look at. Member order matters: `router` is built on `rt`, and `gate` takes its
// directory from `data`, so each must follow what it uses. The handlers capture `this`, so the
// harness must stay in place and outlive `run`.
struct Harness {
  Runtime rt;
  Router router{rt};
  testing::TempDir data;
  legal::LegalGate gate{in_force_catalog(), data.path() / "velto"};
  // `gated` and `host_only` are read anew on each invocation, so a test body can flip them between
  // two calls of one run. They are atomic so that this works whichever thread the handlers run on.
  std::atomic<bool> gated{false};
  std::atomic<bool> host_only{false};
  std::shared_ptr<hi::HostInputState> input = std::make_shared<hi::HostInputState>();
  std::shared_ptr<wallpaper::WallpaperState> wallpapers = std::make_shared<wallpaper::WallpaperState>();
  std::shared_ptr<audio::AudioCaptureState> audio_state = std::make_shared<audio::AudioCaptureState>();

  Harness() {
    register_service_commands(router);
    // Passes a question and not a value: the registration happens once, while `host_only` changes
    // later. Capturing the flag's value here would freeze every test as an ordinary process.
    register_machine_host_commands(router, [this] { return host_only.load(); });
    register_platform_commands(router, [this] { return host_only.load(); });
    audio::register_audio_commands(router);
    wallpaper::register_wallpaper_commands(router);
  }

  // Runs `body` against the live shell and returns the shell's exit code, which the tests compare
  // with 7. The managed states are the harness's own shared pointers, so a body can change or
  // poison what the commands will see.
  int run(const std::function<void(Driver&)>& body) {
    shell::Builder b;
    b.context(fixture_context("com.velto.fixedcommandstest"));
    b.manage(input);
    b.manage(wallpapers);
    b.manage(audio_state);
    // With the gate on, the invocation goes to the legal gate, which is given the router to pass
    // allowed commands on to. With it off, the router gets the call directly.
    b.invoke_handler([this](shell::Invocation& inv) {
      return gated ? legal::legal_command_gate(inv, router, gate) : router.dispatch(inv);
    });
    return shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
      // Both windows must have loaded their fixture page before the first call, since bodies
      // invoke from either one. A failed ASSERT returns from this lambda, so the body is then
      // skipped.
      ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
      ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
      body(d);
    });
  }
};

// `name` is quoted as JSON, but `args` is pasted in as JavaScript source. That is why cases can
// use unquoted keys and expressions such as `'x'.repeat(257)`, which the page evaluates before the
// command sees them.
Json call(Driver& d, const std::string& label, const std::string& name, const std::string& args) {
  return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args + ")");
}

// One call and the four answers it must give, one for each pairing of window and process kind.
// Spelling out all four also pins the commands whose answer depends on both.
struct Case {
  const char* command;
  const char* args;
  // Answers from window "main" and from window "startup" of an ordinary process, then
  // from "main" and "startup" of a host-only process.
  Json main, other, host_main, host_other;
};

// The single quotes belong to the value: it is a JavaScript string literal, ready to be joined
// into an argument object.
const std::string kId = "'6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f'";

// The calls here have well-formed arguments, so what varies is the window, the host-only test and
// the command's own answer. Malformed arguments are tested separately, because they are refused
// before these checks.
std::vector<Case> fixed_cases() {
  const Json status{{"ok", {{"enabled", false}, {"installed", false}, {"running", false}, {"serviceName", ""}}}};
  const Json kFalse{{"ok", false}};
  const Json kTrue{{"ok", true}};
  const Json kLinux{{"ok", "linux"}};
  const Json storage{{"err", "service_password_storage_failed"}};
  const Json unsupported{{"ok", "unsupported"}};
  const Json shell_window{{"err", "shell_main_window_required"}};
  const Json cannot{{"err", "confirmation_unsupported"}};
  const Json invalid{{"err", "invalid_confirmation"}};
  // The two host-related window rules run opposite ways: in "main", `open_host_setup` reaches its
  // answer in an ordinary process, `enroll_machine_host` in a host-only one. For
  // `confirm_user_action` the rows pin both sides of each limit: 256 passes and 257 fails for the
  // title, 1024 passes and 1025 fails for the message. NUL is written as a JavaScript escape,
  // since a real one would end the C string in `args`.
  return {
      {"is_service_ui", "{}", kFalse, kFalse, kFalse, kFalse},
      {"service_ui_ready", "{}", kDenied, kDenied, kDenied, kDenied},
      {"service_ui_restore", "{}", kDenied, kDenied, kDenied, kDenied},
      {"service_ui_confirm_end", "{}", kDenied, kDenied, kDenied, kDenied},
      {"service_ui_confirm_end", "{sessionId: 'x'}", kDenied, kDenied, kDenied, kDenied},
      {"read_service_diagnostics", "{}", kDenied, kDenied, kDenied, kDenied},
      {"service_chat_request", "{request: null}", kDenied, kDenied, kDenied, kDenied},
      {"service_chat_request", "{request: {a: [1]}}", kDenied, kDenied, kDenied, kDenied},
      {"service_resource_request", "{request: 5}", kDenied, kDenied, kDenied, kDenied},
      {"check_managed_service_target", "{identityId: 'whatever'}", kNull, kDenied, kNull, kDenied},
      {"installation_diagnostics_enabled", "{enabled: true}", kNull, kDenied, kNull, kDenied},
      {"installation_diagnostics_enabled", "{enabled: null}", kNull, kDenied, kNull, kDenied},
      {"installation_diagnostics_enabled", "{}", kNull, kDenied, kNull, kDenied},
      {"machine_host_status", "{}", status, kWrongWindow, status, kWrongWindow},
      {"desktop_host_status", "{}", kUnsupported, kWrongWindow, kUnsupported, kWrongWindow},
      {"open_host_setup", "{}", kUnsupported, kWrongWindow, kWrongWindow, kWrongWindow},
      {"enroll_machine_host", "{ticket: 't', deviceName: 'd', server: 's', fileTransfer: null}", kWrongWindow,
       kWrongWindow, kUnsupported, kWrongWindow},
      {"set_machine_service_preferences", "{startWithWindows: true, preventIdleSleep: false}", kUnsupported,
       kWrongWindow, kUnsupported, kWrongWindow},
      {"restart_machine_host", "{}", kUnsupported, kWrongWindow, kUnsupported, kWrongWindow},
      {"disable_machine_host", "{}", kUnsupported, kWrongWindow, kUnsupported, kWrongWindow},
      {"configure_desktop_host", "{enabled: true, allowSecureAttention: false}", kUnsupported, kWrongWindow,
       kUnsupported, kWrongWindow},
      {"get_platform_info", "{}", kLinux, kLinux, kLinux, kLinux},
      {"is_host_helper", "{}", kFalse, kFalse, kTrue, kTrue},
      {"service_connection_password", "{server: 's', ownerId: 'o', identityId: 'i', action: 'a', password: 'p'}",
       storage, kDenied, kDenied, kDenied},
      {"service_connection_password", "{server: 's', ownerId: 'o', identityId: 'i', action: 'a', password: null}",
       storage, kDenied, kDenied, kDenied},
      {"service_connection_password", "{server: 's', ownerId: 'o', identityId: 'i', action: 'a'}", storage, kDenied,
       kDenied, kDenied},
      {"modern_shell_operation", "{register: true}", unsupported, shell_window, unsupported, shell_window},
      {"modern_shell_operation", "{register: false}", unsupported, shell_window, unsupported, shell_window},
      {"confirm_user_action", "{title: '', message: ''}", cannot, cannot, cannot, cannot},
      {"confirm_user_action", "{title: 'x'.repeat(256), message: 'y'.repeat(1024)}", cannot, cannot, cannot, cannot},
      {"confirm_user_action", "{title: 'x'.repeat(257), message: ''}", invalid, invalid, invalid, invalid},
      {"confirm_user_action", "{title: '', message: 'y'.repeat(1025)}", invalid, invalid, invalid, invalid},
      {"confirm_user_action", "{title: 'a\\u0000b', message: ''}", invalid, invalid, invalid, invalid},
      {"confirm_user_action", "{title: '', message: 'a\\u0000'}", invalid, invalid, invalid, invalid},
      // 200 characters of two bytes each: 400 bytes.
      {"confirm_user_action", "{title: '\\u00e9'.repeat(200), message: ''}", invalid, invalid, invalid, invalid},
  };
}

TEST(FixedCommands, AnswerByWindowHostOnlyAndLegalGate) {
  Harness h;
  int code = h.run([&](Driver& d) {
    for (bool host_only : {false, true}) {
      // Set before the table is walked, as the registered handlers ask for it on each call. After
      // the loop it stays true, so the checks below it run as a host-only process.
      h.host_only = host_only;
      for (const Case& c : fixed_cases()) {
        EXPECT_EQ(call(d, "main", c.command, c.args), host_only ? c.host_main : c.main) << c.command << c.args;
        EXPECT_EQ(call(d, "startup", c.command, c.args), host_only ? c.host_other : c.other)
            << c.command << c.args;
      }
    }
    // The machine-host status keeps its keys in their declared order.
    EXPECT_EQ(d.invoke("main", "__VELTO__.invoke('machine_host_status', {}).then(r => Object.keys(r))"),
              (Json{{"ok", {"enabled", "installed", "running", "serviceName"}}}));
    // The same table again with the gate on: each command must now give the legal error in place
    // of its own answer. Even `is_service_ui`, which otherwise answers false everywhere, is
    // stopped, so the gate comes before the command.
    h.gated = true;
    for (const Case& c : fixed_cases()) {
      EXPECT_EQ(call(d, "main", c.command, c.args), kLegal) << c.command;
    }
    h.gated = false;
  });
  EXPECT_EQ(code, 7);
}

TEST(FixedCommands, ArgumentErrorsComeBeforeTheWindow) {
  Harness h;
  int code = h.run([&](Driver& d) {
    // Each faulty call is made from both windows and must give the same argument error. From
    // "startup" a well-formed call to most of these commands would be refused for its window, so
    // the argument error there proves the order.
    for (const char* label : {"main", "startup"}) {
      EXPECT_EQ(call(d, label, "service_chat_request", "{}"), missing("service_chat_request", "request")) << label;
      EXPECT_EQ(call(d, label, "service_resource_request", "{}"), missing("service_resource_request", "request"));
      EXPECT_EQ(call(d, label, "check_managed_service_target", "{}"),
                missing("check_managed_service_target", "identityId"));
      // The flag may be null or left out, as the table of fixed answers shows, but a value of
      // another type is still an error. `fileTransfer` below follows the same line: null is
      // accepted there, the string 'no' is not.
      EXPECT_TRUE(is_argument_error(call(d, label, "installation_diagnostics_enabled", "{enabled: 'yes'}"), "enabled"));
      EXPECT_EQ(call(d, label, "service_update_guard", "{id: " + kId + "}"), missing("service_update_guard", "acquire"));
      // Unlike the optional flags, `id` does not accept null. The error's wording differs from
      // that of a missing key, so just its prefix is compared.
      EXPECT_TRUE(is_argument_error(call(d, label, "service_update_guard", "{id: null, acquire: true}"), "id"));
      EXPECT_EQ(call(d, label, "enroll_machine_host", "{deviceName: 'd', server: 's'}"),
                missing("enroll_machine_host", "ticket"));
      EXPECT_TRUE(is_argument_error(
          call(d, label, "enroll_machine_host", "{ticket: 't', deviceName: 'd', server: 's', fileTransfer: 'no'}"),
          "fileTransfer"));
      EXPECT_EQ(call(d, label, "set_machine_service_preferences", "{startWithWindows: true}"),
                missing("set_machine_service_preferences", "preventIdleSleep"));
      EXPECT_EQ(call(d, label, "configure_desktop_host", "{enabled: true}"),
                missing("configure_desktop_host", "allowSecureAttention"));
      EXPECT_EQ(call(d, label, "open_about_link", "{}"), missing("open_about_link", "link"));
      EXPECT_EQ(call(d, label, "service_connection_password", "{server: 's', ownerId: 'o', identityId: 'i'}"),
                missing("service_connection_password", "action"));
      EXPECT_TRUE(is_argument_error(call(d, label, "modern_shell_operation", "{register: 'yes'}"), "register"));
      EXPECT_EQ(call(d, label, "confirm_user_action", "{title: 't'}"), missing("confirm_user_action", "message"));
    }
    // The counterpart to the loop: once the arguments are right, the window is looked at and
    // "startup" is refused. A refusal here also leaves the guard untaken for the tests that
    // follow.
    EXPECT_EQ(call(d, "startup", "service_update_guard", "{id: " + kId + ", acquire: true}"), kDenied);
  });
  EXPECT_EQ(code, 7);
}

// The guard is state of the process and not of the harness: `service_update_guard` can be called
// directly with no state passed in. Each test therefore has to release what it took, or a later
// one would start with a held guard.
TEST(FixedCommands, UpdateGuardHoldsTheIdTextAsSent) {
  Harness h;
  const std::string a = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  const std::string b = "11111111-2222-4333-8444-555555555555";
  int code = h.run([&](Driver& d) {
    // The id is quoted through Json, so braces, spaces and other characters reach the command as
    // written.
    auto guard = [&](const std::string& id, bool acquire) {
      return call(d, "main", "service_update_guard",
                  "{id: " + Json(id).dump() + ", acquire: " + (acquire ? "true" : "false") + "}");
    };
    const Json busy{{"err", "file_transfer_busy"}};
    EXPECT_EQ(guard(a, true), kNull);
    // The holder may acquire again and still gets success. The acquisitions are not counted: after
    // two of them, the single release further down is enough for `b` to get in.
    EXPECT_EQ(guard(a, true), kNull);
    EXPECT_EQ(guard(b, true), busy);
    EXPECT_EQ(guard(b, false), kNull);  // not the holder: nothing changes
    // Proves the line above: a release by `b` answered success, yet `a` still holds the guard. The
    // answer of a release does not tell whether anything was released.
    EXPECT_EQ(guard(b, true), busy);
    EXPECT_EQ(guard(a, false), kNull);
    EXPECT_EQ(guard(a, false), kNull);  // releasing an empty guard
    EXPECT_EQ(guard(b, true), kNull);
    EXPECT_EQ(guard(b, false), kNull);

    // Braces make another text: the hyphenated release leaves the braced holder.
    EXPECT_EQ(guard("{" + a + "}", true), kNull);
    // Answers success but releases nothing, which the busy answer to `b` on the next line shows.
    // The caller must release with the same spelling it acquired with, even though both spell one
    // id.
    EXPECT_EQ(guard(a, false), kNull);
    EXPECT_EQ(guard(b, true), busy);
    EXPECT_EQ(guard("{" + a + "}", false), kNull);
    // The lower-case urn prefix is accepted as well, and the matching release uses the same full
    // text.
    EXPECT_EQ(guard("urn:uuid:" + b, true), kNull);
    EXPECT_EQ(guard("urn:uuid:" + b, false), kNull);

    // Some of these are close to accepted forms: the urn prefix in capitals, or a good id with a
    // space after it. The loop runs with the guard empty, so a denial here comes from the id and
    // not from another holder.
    for (std::string bad : {std::string(32, '0'), std::string("00000000-0000-0000-0000-000000000000"),
                            std::string("{00000000-0000-0000-0000-000000000000}"), std::string("not-a-uuid"),
                            std::string(""), "URN:UUID:" + a, a + " "}) {
      EXPECT_EQ(guard(bad, true), kDenied) << bad;
    }
    // Had one of the refused ids been stored, this would answer `file_transfer_busy`.
    EXPECT_EQ(guard(a, true), kNull);  // none of those took it
    EXPECT_EQ(guard(a, false), kNull);
  });
  EXPECT_EQ(code, 7);
}

// Calls the guard directly, without a shell, so that two threads can meet in it. Acquiring must
// test and set in one step: if both threads could see an empty guard before either wrote to it,
// both would win.
TEST(ServiceUpdateGuard, ExactlyOneOfTwoRacersWinsAnEmptyGuard) {
  const std::string ids[2] = {"aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002"};
  // Holds both threads until each has started, so their calls overlap as closely as possible. A
  // barrier resets once all have arrived, which lets the rounds share this one.
  std::barrier start(2);
  constexpr int kRounds = 2000;
  int wins[2] = {0, 0};
  int both = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each thread writes its own element and the test reads them after the joins, so no lock is
    // needed.
    bool won[2] = {false, false};
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        start.arrive_and_wait();
        Status s = service_update_guard(ids[i], true);
        if (s) {
          won[i] = true;
        } else {
          EXPECT_EQ(s.error(), "file_transfer_busy");
        }
      });
    }
    // Joined before the fatal assertions below: those return from the test, and destroying a
    // thread that is still joinable ends the process.
    for (auto& t : racers) t.join();
    // Unequal means exactly one winner; it fails both when two threads got in and when neither
    // did.
    ASSERT_NE(won[0], won[1]) << "round " << round;
    both += won[0] && won[1];
    for (int i = 0; i < 2; ++i) {
      if (won[i]) {
        ++wins[i];
        // Empties the guard for the next round. Without it the winner would still be the holder
        // and would be let in again, while the other was refused, so later rounds would pass
        // without any race.
        ASSERT_TRUE(service_update_guard(ids[i], false));
      }
    }
  }
  EXPECT_EQ(wins[0] + wins[1], kRounds);
  EXPECT_EQ(both, 0);
}

TEST(FixedCommands, DesktopHostIsBusyWhileHosting) {
  Harness h;
  // Deadlines are computed from the host-input state's own clock, the one the leases are built on,
  // so "30 seconds left" means the same to the test and to the lease.
  auto clock = h.input->clock_share();
  auto in = [&](std::chrono::milliseconds d) { return clock->now() + d; };
  int code = h.run([&](Driver& d) {
    auto configure = [&] { return call(d, "main", "configure_desktop_host", "{enabled: false, allowSecureAttention: true}"); };
    const Json busy{{"err", "host_busy"}};
    // The baseline: with nothing being hosted, the busy check passes and the platform's fixed
    // answer comes through. Each later step moves between this answer and `host_busy`.
    EXPECT_EQ(configure(), kUnsupported);

    // A host-input session: busy while its lease has time left and it is not stopped.
    auto sender = std::make_shared<hi::ControlSenderToken>(std::make_shared<hi::ControlChannel>());
    auto session = hi::register_input_session(*h.input, "s", in(std::chrono::seconds(30)),
                                              std::make_shared<hi::DisplayBinding>(), sender);
    ASSERT_TRUE(session);
    // Copies of the two handles are taken before the session is moved into the map. They still
    // refer to the stored session's deadline and stop flag, so the test can change those from
    // outside.
    auto lease = session->lease;
    auto stopped = session->stopped;
    (**h.input->sessions.lock()).insert_or_assign("s", std::move(session).value());
    EXPECT_EQ(configure(), busy);
    **lease->deadline.lock() = clock->now();
    // A deadline of now leaves no time, so the session no longer counts, although nobody removed
    // it. Being in the map is not what makes the host busy.
    EXPECT_EQ(configure(), kUnsupported);  // run out, still in the map
    **lease->deadline.lock() = in(std::chrono::seconds(30));
    EXPECT_EQ(configure(), busy);
    stopped->store(true);
    // The lease has its full 30 seconds again, so the stop flag alone ends the busy state. The
    // stopped session stays in the map, and the capture steps below are therefore the sole cause
    // of any busy answer.
    EXPECT_EQ(configure(), kUnsupported);

    // A live capture lease alone.
    hi::CaptureLease capture{std::make_shared<hi::LeaseCell>(clock, in(std::chrono::seconds(30))), hi::make_flag()};
    (**h.input->capture_leases->lock())["c"] = capture;
    // The map holds a copy of `capture`, but lease cell and flag are shared pointers, so the
    // changes made through the local variable below reach the stored one.
    EXPECT_EQ(configure(), busy);
    capture.stopped->store(true);
    EXPECT_EQ(configure(), kUnsupported);
    // Clears the flag before the deadline is run out, so that each of the two conditions is seen
    // to end the busy state without the other.
    capture.stopped->store(false);
    **capture.lease->deadline.lock() = clock->now();
    EXPECT_EQ(configure(), kUnsupported);

    // By now no lease is live, so the busy answer comes from the poisoned lock itself: state that
    // cannot be read counts as hosting.
    h.input->capture_leases->poison_for_test();
    EXPECT_EQ(configure(), busy);
    h.input->sessions.poison_for_test();
    EXPECT_EQ(configure(), busy);
    // The window is checked before the live state: with both locks poisoned, "startup" still gets
    // the window error and not `host_busy`.
    EXPECT_EQ(call(d, "startup", "configure_desktop_host", "{enabled: false, allowSecureAttention: true}"),
              kWrongWindow);
  });
  EXPECT_EQ(code, 7);
}

// Children of this process that have ended and were not reaped.
int zombie_children() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  // Minus one is not zero, so a failure to read `/proc` makes the caller's check for no zombies
  // fail instead of passing unnoticed.
  if (proc == nullptr) return -1;
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // Entries that are not processes, and processes that vanish after being listed, have no
    // readable line and are skipped.
    if (!std::getline(stat, line)) continue;
    // The second field is the program name in parentheses, which may itself contain spaces or
    // parentheses, so parsing starts after the last closing one. The entry "." leads to
    // `/proc/stat`, whose first line has none and is dropped below.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // State and parent id are the first two fields after the name. From `120 (sh) Z 99 ...` this
    // reads Z and 99, and counts the entry if this process is 99.
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') {
      ++zombies;
    }
  }
  ::closedir(proc);
  return zombies;
}

TEST(FixedCommands, AboutLinksStartTheHandlerAndReapIt) {
  Harness h;
  testing::TempDir bin;
  const auto record = bin.path() / "args";
  {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The temporary directory goes first, so `xdg-open` resolves to the script, while the rest of
  // the path is kept for other programs. The variable stays set for the whole test, since the
  // command looks the handler up during the run.
  testing::ScopedEnv on_path("PATH", bin.path().string() + ":" + (path ? path : ""));
  auto lines = [&] {
    std::ifstream in(record);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  int code = h.run([&](Driver& d) {
    const Json unavailable{{"err", "link_unavailable"}};
    // Keys must match exactly: neither a capital letter nor a trailing space is forgiven.
    for (const char* key : {"Email", "email ", "mail", ""}) {
      EXPECT_EQ(call(d, "main", "open_about_link", "{link: " + Json(key).dump() + "}"), unavailable) << key;
    }
    // The key is good here and the window is not, yet the answer is the same as for an unknown
    // key.
    EXPECT_EQ(call(d, "startup", "open_about_link", "{link: 'email'}"), unavailable);
    // The gate always lets the link and the exit preparation through.
    h.gated = true;
    for (const char* key : {"email", "website", "developer", "downloads"}) {
      EXPECT_EQ(call(d, "main", "open_about_link", "{link: " + Json(key).dump() + "}"), kNull) << key;
    }
    h.gated = false;
    std::vector<std::string> expected;
    for (const char* key : {"email", "website", "developer", "downloads"}) {
      // The leading 1 is the argument count, so a match shows that the target was passed as one
      // argument, not split or accompanied by others. A handler started by one of the refused
      // calls above would add a line that is not expected.
      expected.push_back("1|" + std::string(about_link_target(key)));
    }
    // Polls for up to 500 times 20 ms, or 10 seconds. Both conditions are needed: a handler can
    // have written its line and not yet be reaped, and an absence of zombies proves little before
    // all four have run.
    for (int i = 0; i < 500 && (lines().size() < 4 || zombie_children() != 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The command answers once the handler is started, so the handlers run side by side
    // and may write their lines in any order.
    auto written = lines();
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(zombie_children(), 0);
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(std::string(about_link_target("email")).rfind("mailto:", 0), 0u);
}

TEST(FixedCommands, PrepareApplicationExitLeavesTheUserMarker) {
  testing::TempDir data;
  // Both homes are redirected before the lifecycle starts, so that what it writes under them lands
  // in the temporary directory and not in the user's own.
  testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
  testing::ScopedEnv state_home("XDG_STATE_HOME", data.path().string());
  session_log::start_run_lifecycle();
  // Lists the name of each `.user` file without its extension. The error code keeps a directory
  // that cannot be opened from throwing; the list is then empty.
  auto markers = [] {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(session_log::lifecycle_dir(), ec)) {
      if (e.path().extension() == ".user") found.push_back(e.path().stem().string());
    }
    return found;
  };
  Harness h;
  int code = h.run([&](Driver& d) {
    EXPECT_EQ(call(d, "startup", "prepare_application_exit", "{}"), (Json{{"err", "input_main_window_required"}}));
    // The refused call from "startup" must leave no trace, or the run would be marked by a window
    // that has no say in it.
    EXPECT_TRUE(markers().empty());
    h.gated = true;
    EXPECT_EQ(call(d, "main", "prepare_application_exit", "{}"), kNull);
    // A second call succeeds too, and the count after the run shows that it added no second
    // marker. Both calls pass with the legal gate on.
    EXPECT_EQ(call(d, "main", "prepare_application_exit", "{}"), kNull);
    h.gated = false;
  });
  EXPECT_EQ(code, 7);
  // Looked up once the shell has ended, so the marker is shown to outlast the application's exit.
  auto found = markers();
  ASSERT_EQ(found.size(), 1u);
  // The marker's name must belong to a run that also has its `json` file; a marker under another
  // name would not describe this run.
  EXPECT_TRUE(std::filesystem::exists(session_log::lifecycle_file(found[0], "json")));
}

TEST(NativeHostAvailable, AsksTheDisplayOrThePortal) {
  {
    // `std::nullopt` removes a variable, and the scope's end puts the old environment back. Inside
    // the scope Wayland is ruled out, so the result follows `DISPLAY`: true while it is there,
    // false once it is removed.
    testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::ScopedEnv session("XDG_SESSION_TYPE", std::string("x11"));
    EXPECT_TRUE(native_host_available());
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_FALSE(native_host_available());
  }
  // From here the portal decides. `DISPLAY` is restored by now, and still the results below change
  // with the portal's settings alone.
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::string(""));
  {
    testing::FakePortal portal;
    EXPECT_TRUE(native_host_available());
    portal.configure([](testing::FakePortalConfig& c) { c.remote_desktop_version = 1; });
    EXPECT_FALSE(native_host_available());
    // Version 2 removes the obstacle of the step before, so this false comes from the source
    // types. The step after it changes just those and gets true, which shows that both settings
    // have to fit.
    portal.configure([](testing::FakePortalConfig& c) {
      c.remote_desktop_version = 2;
      c.source_types = 2;
    });
    EXPECT_FALSE(native_host_available());
    portal.configure([](testing::FakePortalConfig& c) { c.source_types = 1; });
    EXPECT_TRUE(native_host_available());
    // With the portal's name gone from the bus there is nobody to ask, and that counts as not
    // available.
    portal.drop_name();
    EXPECT_FALSE(native_host_available());
  }
}

// A capture lease of host input for `id`, 30 s from now.
hi::CaptureLease grant_capture(hi::HostInputState& input, const std::string& id) {
  hi::CaptureLease lease{std::make_shared<hi::LeaseCell>(input.clock_share(), input.clock().now() + std::chrono::seconds(30)),
                         hi::make_flag()};
  (**input.capture_leases->lock())[id] = lease;
  // The returned copy shares the cell and the flag with the one in the map, so a caller can stop
  // or expire the granted lease later on.
  return lease;
}

TEST(SystemAudio, ChecksInOrderBeforeTheFixedAnswer) {
  Harness h;
  const std::string live = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  const std::string braced = "{11111111-2222-4333-8444-555555555555}";
  const std::string urn = "urn:uuid:22222222-2222-4333-8444-555555555555";
  const std::string unknown = "33333333-2222-4333-8444-555555555555";
  grant_capture(*h.input, live);
  grant_capture(*h.input, braced);
  grant_capture(*h.input, urn);
  // A lease under a malformed id, so that its refusal by `start_system_audio` can come from the
  // form of the id alone and not from a missing session.
  grant_capture(*h.input, "not-a-uuid");
  int code = h.run([&](Driver& d) {
    auto args = [](const std::string& id, const std::string& lease) {
      // `lease` is inserted as bare text, so it arrives as a number and can be out of range or
      // negative, as in -1.
      return "{sessionId: " + Json(id).dump() + ", leaseMs: " + lease + "}";
    };
    const Json windows{{"err", "audio_windows_required"}};
    const Json not_started{{"err", "audio_capture_not_started"}};
    const Json lease_invalid{{"err", "audio_lease_invalid"}};
    const Json id_invalid{{"err", "audio_session_invalid"}};
    const Json expired{{"err", "input_session_expired"}};
    const Json wrong_window{{"err", "audio_main_window_required"}};
    struct Row {
      const char* label;
      std::string command, args;
      Json expected;
    };
    // Rows with several faults show which check comes first. For `start_system_audio`: window,
    // form of the id, lease range of 1 to 10000, live capture lease, then the fixed answer.
    // `next_system_audio` skips the form of the id, so "not-a-uuid" gets through on its lease.
    // `stop_system_audio` accepts any id, and `service_audio_tick` any revision that is absent,
    // null or a whole number from zero.
    const std::vector<Row> rows = {
        {"startup", "start_system_audio", args("bad", "0"), wrong_window},
        {"main", "start_system_audio", args("bad", "0"), id_invalid},
        {"main", "start_system_audio", args("not-a-uuid", "5"), id_invalid},
        {"main", "start_system_audio", args(live, "0"), lease_invalid},
        {"main", "start_system_audio", args(live, "1"), windows},
        {"main", "start_system_audio", args(live, "10000"), windows},
        {"main", "start_system_audio", args(live, "10001"), lease_invalid},
        {"main", "start_system_audio", args(braced, "5"), windows},
        {"main", "start_system_audio", args(urn, "5"), windows},
        {"main", "start_system_audio", args(unknown, "5"), expired},
        {"startup", "next_system_audio", args(live, "5"), wrong_window},
        {"main", "next_system_audio", args(live, "0"), lease_invalid},
        {"main", "next_system_audio", args(live, "1"), not_started},
        {"main", "next_system_audio", args(live, "10000"), not_started},
        {"main", "next_system_audio", args(live, "10001"), lease_invalid},
        {"main", "next_system_audio", args("not-a-uuid", "5"), not_started},
        {"main", "next_system_audio", args(unknown, "5"), expired},
        {"startup", "stop_system_audio", "{sessionId: 'x'}", wrong_window},
        {"main", "stop_system_audio", "{sessionId: 'x'}", kNull},
        {"main", "stop_system_audio", "{sessionId: " + Json(unknown).dump() + "}", kNull},
        {"startup", "service_audio_tick", "{sessionId: 'x'}", wrong_window},
        {"main", "service_audio_tick", "{sessionId: 'x'}", windows},
        {"main", "service_audio_tick", "{sessionId: 'x', revision: null}", windows},
        {"main", "service_audio_tick", "{sessionId: 'x', revision: 7}", windows},
    };
    for (const Row& r : rows) EXPECT_EQ(call(d, r.label, r.command, r.args), r.expected) << r.command << r.args;
    // Wrong arguments give the same error from both windows, so here too they are checked before
    // the window.
    for (const char* label : {"main", "startup"}) {
      EXPECT_EQ(call(d, label, "start_system_audio", "{sessionId: 'x'}"), missing("start_system_audio", "leaseMs"));
      EXPECT_TRUE(is_argument_error(call(d, label, "next_system_audio", args(live, "-1")), "leaseMs"));
      EXPECT_TRUE(is_argument_error(call(d, label, "service_audio_tick", "{sessionId: 'x', revision: -1}"), "revision"));
      EXPECT_TRUE(is_argument_error(call(d, label, "service_audio_tick", "{sessionId: 'x', revision: 1.5}"), "revision"));
      EXPECT_EQ(call(d, label, "stop_system_audio", "{}"), missing("stop_system_audio", "sessionId"));
    }
    h.audio_state->captures.poison_for_test();
    const Json unavailable{{"err", "audio_state_unavailable"}};
    EXPECT_EQ(call(d, "main", "start_system_audio", args(live, "5")), unavailable);
    EXPECT_EQ(call(d, "main", "next_system_audio", args(live, "5")), unavailable);
    // The argument object also carries `leaseMs`, which this command does not need; the answer
    // shows that the additional key is ignored.
    EXPECT_EQ(call(d, "main", "stop_system_audio", args(live, "5")), unavailable);
    EXPECT_EQ(call(d, "main", "start_system_audio", args(live, "0")), lease_invalid);  // checked before the lock
    EXPECT_EQ(call(d, "main", "service_audio_tick", "{sessionId: 'x'}"), windows);  // reads no state
  });
  EXPECT_EQ(code, 7);
}

TEST(Wallpaper, NoLeaseOutlivesTheCommand) {
  Harness h;
  const std::string live = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  const std::string unknown = "33333333-2222-4333-8444-555555555555";
  auto capture = grant_capture(*h.input, live);
  // Answers false for a poisoned lock as well as for leases left behind. The lock is held just
  // until the lambda returns, so the next command can take it.
  auto leases_empty = [&] {
    auto data = h.wallpapers->data.lock();
    return data && (**data).leases.empty();
  };
  int code = h.run([&](Driver& d) {
    auto set = [&](const char* label, const std::string& id, const std::string& lease) {
      return call(d, label, "set_host_wallpaper",
                  "{sessionId: " + Json(id).dump() + ", visible: false, leaseMs: " + lease + "}");
    };
    const Json windows{{"err", "wallpaper_windows_required"}};
    const Json lease_invalid{{"err", "wallpaper_lease_invalid"}};
    const Json expired{{"err", "input_session_expired"}};
    // The lease is out of range too, so this pins the window check as the earlier of the two.
    EXPECT_EQ(set("startup", live, "0"), (Json{{"err", "wallpaper_main_window_required"}}));
    EXPECT_EQ(set("main", live, "0"), lease_invalid);
    EXPECT_EQ(set("main", live, "10001"), lease_invalid);
    EXPECT_EQ(set("main", live, "10000"), windows);
    EXPECT_TRUE(leases_empty());
    // Repeated on purpose: the first call failed after its lease had passed the range check, and
    // the second must find the same empty state and give the same answer.
    EXPECT_EQ(set("main", live, "10000"), windows);
    EXPECT_TRUE(leases_empty());
    // One millisecond passes the first check; by the time the lease is checked under
    // the lock it has normally run out.
    auto one = set("main", live, "1");
    EXPECT_TRUE(one == lease_invalid || one == windows) << one;
    EXPECT_TRUE(leases_empty());
    EXPECT_EQ(set("main", unknown, "5000"), expired);
    // `capture` shares its flag with the stored lease, so this stops the session while its 30
    // seconds are still running. A stopped session is reported as expired.
    capture.stopped->store(true);
    EXPECT_EQ(set("main", live, "5000"), expired);
    capture.stopped->store(false);
    // The shutdown flag covers host input as a whole: the capture lease is live again at this
    // point, and the command still answers expired.
    h.input->shut_down->store(true);
    EXPECT_EQ(set("main", live, "5000"), expired);
    h.input->shut_down->store(false);
    EXPECT_TRUE(leases_empty());

    // No lease exists under this id, and restoring still succeeds, so a caller need not know
    // whether a wallpaper was ever hidden.
    EXPECT_EQ(call(d, "main", "restore_host_wallpaper", "{sessionId: 'anything'}"), kNull);
    EXPECT_EQ(call(d, "startup", "restore_host_wallpaper", "{sessionId: 'anything'}"),
              (Json{{"err", "wallpaper_main_window_required"}}));
    EXPECT_EQ(call(d, "main", "set_service_host_wallpaper", "{sessionId: 'x', revision: 3, visible: true}"), windows);
    EXPECT_EQ(call(d, "startup", "set_service_host_wallpaper", "{sessionId: 'x', revision: 3, visible: true}"),
              (Json{{"err", "wallpaper_main_window_required"}}));
    for (const char* label : {"main", "startup"}) {
      EXPECT_EQ(call(d, label, "set_service_host_wallpaper", "{sessionId: 'x', visible: true}"),
                missing("set_service_host_wallpaper", "revision"));
      EXPECT_EQ(call(d, label, "set_host_wallpaper", "{sessionId: 'x', leaseMs: 5}"),
                missing("set_host_wallpaper", "visible"));
      EXPECT_EQ(call(d, label, "restore_host_wallpaper", "{}"), missing("restore_host_wallpaper", "sessionId"));
    }

    h.wallpapers->data.poison_for_test();
    const Json unavailable{{"err", "wallpaper_state_unavailable"}};
    // The session is live, so the command gets as far as the wallpaper lock and reports that it
    // cannot be read.
    EXPECT_EQ(set("main", live, "5000"), unavailable);
    EXPECT_EQ(set("main", unknown, "5000"), expired);  // asked before the wallpaper lock
    EXPECT_EQ(call(d, "main", "restore_host_wallpaper", "{sessionId: 'x'}"), unavailable);
    h.input->capture_leases->poison_for_test();
    // Both locks are poisoned now, and the answer names the host input: the capture lease is
    // looked up before the wallpaper state is touched.
    EXPECT_EQ(set("main", live, "5000"), (Json{{"err", "input_worker_unavailable"}}));
  });
  EXPECT_EQ(code, 7);
}

TEST(Wallpaper, ApplyingDropsLapsedLeasesAndRestoresWhenNoneIsLeft) {
  wallpaper::WallpaperState state;
  // `apply_wallpaper_leases` works on data that is already locked, so the test holds the lock
  // through all the direct calls and edits below.
  auto data = state.data.lock();
  ASSERT_TRUE(data);
  const auto now = wallpaper::Clock::now();
  (**data).leases["gone"] = {true, now};
  (**data).leases["live"] = {false, now + std::chrono::hours(1)};
  auto applied = wallpaper::apply_wallpaper_leases(**data);
  // "gone" has a deadline of now and is dropped; "live" has an hour left and is kept. While a
  // lease remains, the wallpaper would have to be changed, and that ends in the platform error.
  // Lapsed leases are removed even though the call fails.
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "wallpaper_windows_required");
  ASSERT_EQ((**data).leases.size(), 1u);
  EXPECT_EQ((**data).leases.count("live"), 1u);
  (**data).leases["live"].deadline = now;
  // "live" has now run out as well. With no lease left there is just restoring to do, and that
  // succeeds.
  applied = wallpaper::apply_wallpaper_leases(**data);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, "restored");
  EXPECT_TRUE((**data).leases.empty());
  (**data).leases["again"] = {true, now + std::chrono::hours(1)};
  { auto released = std::move(data).value(); }
  // The block above moved the lock guard into a local and so released it. `shutdown_wallpaper`
  // takes the lock itself and could not get it while the test held it.
  wallpaper::shutdown_wallpaper(state);
  // "again" still had an hour to run, so shutdown drops leases whatever their deadline.
  EXPECT_TRUE((**state.data.lock()).leases.empty());
  state.data.poison_for_test();
  wallpaper::shutdown_wallpaper(state);  // a poisoned lock is left alone
}

}  // namespace
}  // namespace velto::commands
