// test-env: display bus
// The receive folder chooser against the stand-in FileChooser portal on the private
// session bus, and the opening of a received file's folder with a recording xdg-open
// first on PATH, both through the router from the shell's windows.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "file_transfer/folder_choice.h"
#include "file_transfer/folder_commands.h"
#include "file_transfer/received_folder.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"
#include "support/fake_file_chooser.h"
#include "support/host_input_fakes.h"
#include "velto/common/runtime.h"
#include "velto/platform/portal_request.h"
#include "velto/webview-shell/testing.h"

namespace velto::file_transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;
using shell::testing::fixture_context;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kReservation = "16fd2706-8baf-433b-82eb-8c7fada847da";

Json ok_null() { return Json{{"ok", nullptr}}; }
Json err(const std::string& code) { return Json{{"err", code}}; }

using velto::testing::ChooserAnswer;
using velto::testing::FakeFileChooser;
using velto::testing::OpenCall;

std::string uri_of(const fs::path& p) { return velto::testing::uri_of_path(p.string()); }

std::string nul_terminated(const fs::path& p) { return p.string() + std::string(1, '\0'); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A state with one live lease holding the claim, a temporary home with a download
// folder, and a recording xdg-open first on PATH.
struct Fixture {
  std::shared_ptr<host_input::testing::FakeClock> clock = std::make_shared<host_input::testing::FakeClock>();
  std::shared_ptr<FileTransferState> state;
  fs::path root, downloads, bin, record;
  std::string old_path;

  Fixture() {
    char tmpl[] = "/tmp/velto-folder-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl));
    downloads = root / "Downloads";
    bin = root / "bin";
    record = root / "xdg-open.args";
    fs::create_directories(downloads);
    fs::create_directories(bin);
    fs::create_directories(root / "config");
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    install_xdg_open();
    old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    FileTransferOptions options;
    options.clock = clock;
    options.lan_check = [](const std::string&, std::string_view, host_input::LanUse, Instant d) -> Result<Instant> {
      return d;
    };
    options.part_record_dir = root / "records";
    state = std::make_shared<FileTransferState>(std::move(options));
    FileSessionRequest r{kSession, "host", true, true, 30000, 262144000};
    auto deadline = check_file_session_request(*state, r);
    EXPECT_TRUE(deadline);
    EXPECT_TRUE(apply_file_session_request(*state, r, *deadline));
    EXPECT_TRUE(claim_file_transfer(*state, kSession, kReservation));
  }
  ~Fixture() {
    ::setenv("PATH", old_path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void install_xdg_open() {
    const fs::path script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::optional<ReceiveFolderChoice> choice() { return **state->folder_choice.lock(); }
  void received(const fs::path& p) { (*state->received_paths.lock())->insert(p); }
};

struct Page {
  Driver& d;
  Json call(const std::string& name, const Json& args, const std::string& label = "main") {
    return d.invoke(label, "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
  }
  Json choose(const std::string& title = "Save files to", const std::string& label = "main",
              const std::string& session = kSession) {
    return call("choose_file_receive_folder",
                {{"sessionId", session}, {"reservationId", kReservation}, {"title", title}}, label);
  }
  Json open(const fs::path& p) { return call("open_received_folder", {{"path", p.string()}}, "startup"); }
};

// Children of this process named xdg-open, zombies included.
int xdg_open_children() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && text.substr(open + 1, close - open - 1) == "xdg-open") ++n;
  }
  return n;
}

template <class F>
void run_page(Fixture& f, F scenario) {
  Runtime rt;
  commands::Router router{rt};
  register_folder_commands(router);
  shell::Builder b;
  b.context(fixture_context("com.velto.receivefoldertest"));
  b.manage(f.state);
  b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
  int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
    ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
    ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
    Page p{d};
    scenario(p);
  });
  EXPECT_EQ(code, 7);
}

TEST(ReceiveFolderChooser, ChoicesCancelsAndRefusals) {
  Fixture f;
  FakeFileChooser portal;
  ASSERT_TRUE(portal.owned());
  const fs::path picked = f.root / "Picked";
  fs::create_directories(picked);
  fs::create_directory_symlink(picked, f.root / "link");
  set_folder_answer_wait(400ms);
  run_page(f, [&](Page& p) {
    // Refused before any dialog: another window, a 161-character title, a bad id.
    const std::string title160(160, 'e');
    std::string title161_wide;
    for (int i = 0; i < 161; ++i) title161_wide += "\xC3\xA9";  // 161 characters, 322 bytes
    EXPECT_EQ(p.choose("t", "startup"), err(kInvalidFolderChoice));
    EXPECT_EQ(p.choose(title161_wide), err(kInvalidFolderChoice));
    EXPECT_EQ(p.choose("t", "main", "not-a-uuid"), err(kInvalidFolderChoice));
    EXPECT_TRUE(portal.opens().empty());

    // A link to a folder stores the link's target; the dialog starts in Downloads.
    portal.answer({0u, {uri_of(f.root / "link")}, {}});
    EXPECT_EQ(p.choose(title160), ok_null());
    ASSERT_TRUE(f.choice());
    EXPECT_EQ(f.choice()->session_id, kSession);
    EXPECT_EQ(f.choice()->folder, picked);
    auto opens = portal.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].title, title160);
    EXPECT_EQ(opens[0].current_folder, nul_terminated(f.downloads));
    EXPECT_TRUE(opens[0].directory);
    EXPECT_FALSE(opens[0].multiple);
    EXPECT_TRUE(opens[0].modal);
    EXPECT_EQ(opens[0].handle.rfind("/org/freedesktop/portal/desktop/request/", 0), 0u);
    EXPECT_NE(opens[0].handle.find("/velto_folder_" + std::to_string(::getpid()) + "_"), std::string::npos);

    // Cancelling keeps the earlier choice, and the second dialog started there.
    portal.answer({1u, {}, {}});
    EXPECT_EQ(p.choose(), err(kReceiveCancelled));
    EXPECT_EQ(f.choice()->folder, picked);
    EXPECT_EQ(portal.opens().back().current_folder, nul_terminated(picked));

    // Answers that name no single local folder.
    const std::string long_uri = "file://" + std::string(32769 - 7, 'a');
    struct Row {
      std::vector<std::string> uris;
    };
    const Row bad[] = {{{uri_of(picked), uri_of(f.downloads)}},
                       {{"https://example.org/folder"}},
                       {{long_uri}},
                       {{}},
                       {{uri_of(f.root / "missing")}}};
    for (const Row& row : bad) {
      portal.answer({0u, row.uris, {}});
      EXPECT_EQ(p.choose(), err(kFolderUnavailable)) << (row.uris.empty() ? "" : row.uris[0].substr(0, 40));
      EXPECT_EQ(f.choice()->folder, picked);
    }
    EXPECT_EQ(portal.closes().size(), std::size(bad));

    // No answer: the timeout, and a Close of that very request.
    portal.answer({std::nullopt, {}, {}});
    EXPECT_EQ(p.choose(), err(kFolderTimeout));
    ASSERT_FALSE(portal.closes().empty());
    EXPECT_EQ(portal.closes().back(), portal.opens().back().handle);

    // The previous folder gone, the dialog starts in Downloads again.
    fs::remove(f.root / "link");
    fs::remove(picked);
    portal.answer({1u, {}, {}});
    EXPECT_EQ(p.choose(), err(kReceiveCancelled));
    EXPECT_EQ(portal.opens().back().current_folder, nul_terminated(f.downloads));

    // The claim released while the dialog is open: the claim's code, nothing stored.
    const fs::path other = f.root / "Other";
    fs::create_directories(other);
    portal.answer({0u, {uri_of(other)}, [&] { EXPECT_TRUE(release_file_transfer(*f.state, kSession, kReservation)); }});
    EXPECT_EQ(p.choose(), err(kTransferBusy));
    EXPECT_NE(f.choice() ? f.choice()->folder : fs::path(), other);
  });
  set_folder_answer_wait(120s);
}

TEST(OpenReceivedFolder, OnlyFilesSavedInThisRun) {
  Fixture f;
  const fs::path saved = f.downloads / "a.bin";
  std::ofstream(saved) << "x";
  f.received(saved);
  const fs::path stranger = f.downloads / "b.bin";
  std::ofstream(stranger) << "y";
  fs::create_symlink(saved, f.root / "to-a");
  run_page(f, [&](Page& p) {
    struct Row {
      fs::path path;
      Json answer;
    };
    const Row rows[] = {
        {saved, ok_null()},
        {f.root / "to-a", ok_null()},
        {f.downloads / "." / "." / "a.bin", ok_null()},
        {stranger, err(kInvalidReceivedPath)},
        {f.downloads, err(kInvalidReceivedPath)},
    };
    for (const Row& row : rows) EXPECT_EQ(p.open(row.path), row.answer) << row.path;
    // Each accepted call ran xdg-open once with the canonical folder as its only argument.
    const std::string line = "1|" + f.downloads.string() + "\n";
    for (int i = 0; i < 200 && read_text(f.record) != line + line + line; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_text(f.record), line + line + line);

    fs::remove(saved);
    EXPECT_EQ(p.open(saved), err("No such file or directory (os error 2)"));
    fs::create_directory(saved);
    EXPECT_EQ(p.open(saved), err(kInvalidReceivedPath));
    fs::remove(saved);
    std::ofstream(saved) << "x";

    // Without xdg-open on PATH the start fails with the missing file's error.
    ::setenv("PATH", f.bin.c_str(), 1);
    fs::remove(f.bin / "xdg-open");
    EXPECT_EQ(p.open(saved), err("No such file or directory (os error 2)"));
    ::setenv("PATH", (f.bin.string() + ":" + f.old_path).c_str(), 1);
  });
}

TEST(OpenReceivedFolder, TheEndedChildIsReaped) {
  Fixture f;
  const fs::path saved = f.downloads / "a.bin";
  std::ofstream(saved) << "x";
  f.received(saved);
  ASSERT_TRUE(open_received_folder(*f.state, saved.string()));
  ASSERT_TRUE(open_received_folder(*f.state, saved.string()));
  // Running or ended, a child stays listed until it is collected: none may remain.
  bool none_left = false;
  for (int i = 0; i < 500 && !none_left; ++i) {
    std::this_thread::sleep_for(10ms);
    none_left = xdg_open_children() == 0;
  }
  EXPECT_TRUE(none_left);
  EXPECT_EQ(open_received_folder(*f.state, std::string("a\0b", 3)).error(),
            "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace velto::file_transfer
