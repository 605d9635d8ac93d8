// test-env: display bus
// The send-request commands of window "main" through the router, fed by command lines
// forwarded the way the hand-off forwards them: the pending request, its expiry on a
// clock the test moves, the selection error taken once, the copy-path poll and the
// service-session targets this platform does not have.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "file_transfer/state.h"
#include "shell_send/handoff.h"
#include "shell_send/shell_send_commands.h"
#include "shell_send/shell_send_state.h"
#include "velto/common/runtime.h"
#include "velto/test-support/temp_dir.h"
#include "velto/webview-shell/testing.h"

namespace velto::shell_send {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;
using velto::testing::TempDir;
using velto::testing::write_file;
using Args = std::vector<std::string>;

// The page's answers are compared as whole JSON values: a resolved invoke arrives as {"ok": value}
// and a rejected one as {"err": code}. ok(nullptr) therefore means the command succeeded and
// returned null, not that it gave no answer.
Json ok(const Json& v) { return Json{{"ok", v}}; }
Json err(const std::string& code) { return Json{{"err", code}}; }

// What the hand-off's command-line handler does with a forwarded command line.
Status forward(ShellSendState& state, Args args, std::optional<std::string> cwd) {
  // Decided before the call below, because args is moved into the handler and can't be read
  // afterwards.
  const bool idle_exit = args.size() >= 2 && args[1] == "--request-idle-update-exit";
  auto handled = handle_forwarded_command_line(state, std::move(args), cwd);
  // A failed command line leaves its error in the state for the page to take, except the idle-exit
  // request, whose failure goes only to the caller.
  if (!handled && !idle_exit) record_selection_error(state, handled.error());
  return handled;
}

// Pass full paths here: these lines are mostly forwarded without a working directory, and a
// relative path would then be refused.
Args send_of(const std::vector<std::filesystem::path>& paths) {
  Args a{"velto", "--shell-send"};
  for (const auto& p : paths) a.push_back(p.string());
  return a;
}

// Borrows the driver, so a Page may only be used inside the body that run() calls.
struct Page {
  Driver& d;
  Json call(const std::string& name, const Json& args = Json::object(), const std::string& label = "main") {
    // The name is dumped as JSON to get a quoted and escaped string literal, and the dumped args
    // can stand directly as an object literal in the script.
    return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
  }
  Json requests() { return call("list_shell_file_requests"); }
  Json error() { return call("take_shell_selection_error"); }
};

// The clock, the send state and the transfer state live here rather than in run(), so a body can
// change them behind the page's back and then look at what the commands answer.
struct Fixture {
  TempDir dir;
  // Time stands still at the moment of construction until a test adds to it, so a slow run can't
  // expire a request by accident.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::shared_ptr<ShellSendState> state = std::make_shared<ShellSendState>();
  std::shared_ptr<file_transfer::FileTransferState> files = std::make_shared<file_transfer::FileTransferState>();
  Fixture() {
    // The lambda holds its own share of the time point, so the clock stays valid even if the state
    // outlives this fixture.
    state->clock = [now = now] { return *now; };
  }
  // The handler refers to the local router, which holds because run_app returns only after the app
  // has ended. The body runs once both pages are ready, since commands are also invoked from
  // window "startup".
  template <class Body>
  void run(Body body) {
    Runtime rt;
    commands::Router router{rt};
    register_shell_send_commands(router);
    shell::Builder b;
    b.context(shell::testing::fixture_context("com.velto.shellsendcommandstest"));
    b.manage(state);
    b.manage(files);
    b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
    int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
      ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
      ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
      Page p{d};
      body(p);
    });
    EXPECT_EQ(code, 7);  // the runner's exit once the body returned
  }
};

TEST(ShellSendCommands, SelectionsBecomeOneRequestOrOneError) {
  Fixture f;
  std::vector<std::filesystem::path> sixteen;
  // File i gets i + 1 bytes: f0.txt has 1 and f15.txt has 16. No file is empty, because an empty
  // one would be refused for its content rather than for the count.
  for (int i = 0; i < 17; ++i) {
    sixteen.push_back(f.dir / ("f" + std::to_string(i) + ".txt"));
    write_file(sixteen.back(), std::string(static_cast<std::size_t>(i + 1), 'x'));
  }
  std::filesystem::create_directory(f.dir / "folder");
  f.run([&](Page& p) {
    EXPECT_EQ(p.requests(), ok(Json::array()));
    EXPECT_EQ(p.error(), ok(nullptr));

    // 17 files: too many, and nothing is queued.
    EXPECT_FALSE(forward(*f.state, send_of(sixteen), std::nullopt));
    EXPECT_EQ(p.requests(), ok(Json::array()));
    EXPECT_EQ(p.error(), ok("too_many"));
    // Taking the error clears it, so the second read finds null.
    EXPECT_EQ(p.error(), ok(nullptr));

    // Drops f16.txt, which leaves exactly the 16 files that are still allowed.
    sixteen.pop_back();
    ASSERT_TRUE(forward(*f.state, send_of(sixteen), std::nullopt));
    Json listed = p.requests();
    ASSERT_TRUE(listed["ok"].is_array() && listed["ok"].size() == 1u) << listed;
    Json r = listed["ok"][0];
    EXPECT_EQ(r["count"], 16);
    EXPECT_EQ(r["fileNames"][0], "f0.txt");
    EXPECT_EQ(r["fileNames"][15], "f15.txt");
    EXPECT_EQ(r["fileSizes"][15], 16);
    EXPECT_EQ(r["totalBytes"], 136);  // 1 + 2 + ... + 16
    const std::string first = r["requestId"];
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(p.error(), ok(nullptr));

    // Keys in their documented order.
    Json text = p.d.js("main",
                       "const r = await window.__VELTO__.invoke('list_shell_file_requests', {});"
                       "return Object.keys(r[0]).join(',');");
    EXPECT_EQ(text, "requestId,fileNames,fileSizes,totalBytes,count");

    // A refused selection keeps the pending request; the error is reported once.
    struct Case {
      Args args;
      std::optional<std::string> cwd;
      std::string kind;
    };
    // The last argument is what breaks most of these lines: a folder, a missing file, a relative
    // path with no directory to resolve it, a URI that is refused even though a directory is
    // given, an empty selection, and a start option followed by something extra.
    const std::vector<Case> cases = {
        {send_of({sixteen[0], f.dir / "folder"}), std::nullopt, "unsupported"},
        {send_of({sixteen[0], f.dir / "gone.txt"}), std::nullopt, "unavailable"},
        {{"velto", "--shell-send", "f0.txt"}, std::nullopt, "invalid"},
        {{"velto", "--shell-send", "file:///etc/hosts"}, f.dir.path().string(), "invalid"},
        {{"velto", "--shell-send"}, std::nullopt, "invalid"},
        {{"velto", "--lan", "extra"}, std::nullopt, "invalid"},
    };
    for (const auto& c : cases) {
      EXPECT_FALSE(forward(*f.state, c.args, c.cwd));
      EXPECT_EQ(p.error(), ok(c.kind)) << c.args.back();
      // Read again so that an error left over from this case can't pass for the next one's.
      EXPECT_EQ(p.error(), ok(nullptr));
    }
    // The same id, not just one listed entry, shows that the request was kept and not rebuilt.
    EXPECT_EQ(p.requests()["ok"][0]["requestId"], first);

    // A relative path is taken against the sender's directory, not this process's; the
    // new request replaces the first and clears a pending error.
    record_selection_error(*f.state, "file_size_limit");
    // If both directories were the same, resolving against the wrong one would give the same paths
    // and the check would prove nothing.
    ASSERT_NE(std::filesystem::current_path(), f.dir.path());
    ASSERT_TRUE(forward(*f.state, {"velto", "--shell-send", "f3.txt", "./f4.txt"}, f.dir.path().string()));
    EXPECT_EQ(p.error(), ok(nullptr));
    listed = p.requests();
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    EXPECT_NE(listed["ok"][0]["requestId"], first);
    EXPECT_EQ(listed["ok"][0]["fileNames"], Json::array({"f3.txt", "f4.txt"}));
    EXPECT_EQ(listed["ok"][0]["fileSizes"], Json::array({4, 5}));
    {
      // The inner scope releases the queue before the next page call, whose command needs it too.
      // The stored paths are joined but not normalized, so "./" survives in the second one.
      auto queue = f.state->requests.lock();
      ASSERT_TRUE(queue);
      EXPECT_EQ((*queue)->front().paths, (Args{(f.dir / "f3.txt").string(), (f.dir / "./f4.txt").string()}));
    }
    const std::string second = listed["ok"][0]["requestId"];

    // Dismiss: an unknown id, or the id in upper case, changes nothing.
    std::string upper = second;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(p.call("dismiss_shell_file_request", {{"requestId", "nothing"}}), ok(nullptr));
    EXPECT_EQ(p.call("dismiss_shell_file_request", {{"requestId", upper}}), ok(nullptr));
    EXPECT_EQ(p.requests()["ok"].size(), 1u);
    EXPECT_EQ(p.call("dismiss_shell_file_request", {{"requestId", second}}), ok(nullptr));
    EXPECT_EQ(p.requests(), ok(Json::array()));
    // A number where the id should be is rejected as a bad argument, unlike an unknown string,
    // which is accepted and ignored.
    Json mistyped = p.call("dismiss_shell_file_request", {{"requestId", 7}});
    EXPECT_TRUE(mistyped.contains("err")) << mistyped;

    // Expiry: still listed just before 300 s, gone at 300 s.
    ASSERT_TRUE(forward(*f.state, send_of({sixteen[1]}), std::nullopt));
    *f.now += 299s;
    // Listing doesn't renew the request: its age still counts from queueing, so one more second
    // after this read makes 300 and drops it.
    EXPECT_EQ(p.requests()["ok"].size(), 1u);
    *f.now += 1s;
    EXPECT_EQ(p.requests(), ok(Json::array()));
  });
}

TEST(ShellSendCommands, StartOptionsAreNoSelection) {
  Fixture f;
  f.run([&](Page& p) {
    // The primary's own start and later starts with the start options only reveal
    // the window.
    for (const char* option : {"--host-only", "--lan", "--minimized"}) {
      EXPECT_TRUE(forward(*f.state, {"velto", option}, std::nullopt)) << option;
      // The startup id in front of the option must not make the line look like a selection.
      EXPECT_TRUE(forward(*f.state, {"velto", "--velto-startup-id=tok", option}, f.dir.path().string())) << option;
      EXPECT_EQ(p.error(), ok(nullptr)) << option;
    }
    EXPECT_EQ(p.requests(), ok(Json::array()));
  });
}

TEST(ShellSendCommands, OtherWindowsFixedAnswersAndThePoll) {
  Fixture f;
  f.run([&](Page& p) {
    const std::string unavailable = "shell_send_unavailable";
    EXPECT_EQ(p.call("list_shell_file_requests", Json::object(), "startup"), err(unavailable));
    EXPECT_EQ(p.call("dismiss_shell_file_request", {{"requestId", "x"}}, "startup"), err(unavailable));
    EXPECT_EQ(p.call("take_shell_selection_error", Json::object(), "startup"), err(unavailable));
    EXPECT_EQ(p.call("poll_copy_path_files", {{"enabled", true}}, "startup"), err(unavailable));
    EXPECT_EQ(p.call("list_service_shell_targets", {{"requestId", "x"}}, "startup"), err(unavailable));
    // Window "main" gets an empty list, while sending to such a target fails from both windows.
    EXPECT_EQ(p.call("list_service_shell_targets", {{"requestId", "x"}}), ok(Json::array()));
    const Json send = {{"requestId", "x"}, {"sessionId", "y"}, {"grant", "z"}};
    EXPECT_EQ(p.call("send_to_service_shell_target", send), err(unavailable));
    EXPECT_EQ(p.call("send_to_service_shell_target", send, "startup"), err(unavailable));
    // Leaving out "enabled" is an error; it has no default.
    EXPECT_TRUE(p.call("poll_copy_path_files", Json::object()).contains("err"));

    EXPECT_EQ(p.call("poll_copy_path_files", {{"enabled", true}}), ok(nullptr));
    {
      auto snap = f.state->copy_path.lock();
      ASSERT_TRUE(snap);
      // The poll still succeeds without a lease, but leaves the snapshot inactive and its sequence
      // at 0.
      EXPECT_FALSE((*snap)->active);  // no session holds a lease
      EXPECT_EQ((*snap)->sequence, 0u);
    }

    // While one refresh is held inside the lease map, every other poll is refused.
    std::optional<decltype(f.files->leases.lock())> held;
    // Kept in an optional so the lock can be released in the middle of the test, while a poll is
    // waiting for it.
    held.emplace(f.files->leases.lock());
    // The script starts both polls without awaiting them and returns at once. Awaiting here would
    // hang, because one of them can't finish until this test releases the lock.
    p.d.js("main",
           "window.polls = [];"
           "for (let i = 0; i < 2; i++) window.__VELTO__.invoke('poll_copy_path_files', {enabled: true})"
           ".then((v) => window.polls.push({ok: v}), (e) => window.polls.push({err: e}));"
           "return null;");
    // Only the refused poll can settle while the lock is held, so it is entry 0 whichever of the
    // two got in first, and the held one becomes entry 1.
    ASSERT_TRUE(p.d.wait_for("main", "window.polls.length === 1"));
    EXPECT_EQ(p.d.js("main", "return window.polls[0];"), err("Clipboard read already pending"));
    held.reset();
    ASSERT_TRUE(p.d.wait_for("main", "window.polls.length === 2"));
    EXPECT_EQ(p.d.js("main", "return window.polls[1];"), ok(nullptr));
    // A finished refresh must clear the pending mark, otherwise this poll would be refused as
    // well.
    EXPECT_EQ(p.call("poll_copy_path_files", {{"enabled", false}}), ok(nullptr));
  });
}

}  // namespace
}  // namespace velto::shell_send
