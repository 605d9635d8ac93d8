// The file-manager send road as the primary applies it to a forwarded command line:
// path resolution, the selection rules, the file checks with the file-name rule, and
// the one pending request.
#include "file_transfer/file_name.h"
#include "shell_send/handoff.h"
#include "shell_send/selection.h"

#include "velto/test-support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velto::shell_send {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using velto::testing::TempDir;
using velto::testing::write_file;

// The length limit is 160 UTF-16 units. Reserved device names are matched without regard to case
// and up to the first dot, so "com1.tar.gz" fails while "COM10" and ".con" pass.
TEST(FileNameRule, Table) {
  const std::string max_bmp(160, 'a');
  std::string max_astral;  // 80 characters outside the BMP count 160 units
  // Each of these characters takes 4 bytes in UTF-8 and 2 units in UTF-16, so 80 of them make 320
  // bytes but exactly 160 units. A limit counted in bytes would refuse this name, and one counted
  // in characters would still accept it with an "a" added.
  for (int i = 0; i < 80; ++i) max_astral += "\xf0\x9f\x98\x80";
  struct Case {
    std::string name;
    bool ok;
  };
  // The literal with \x85 is split before the "b", because a hex escape takes in every hex digit
  // that follows it.
  const std::vector<Case> cases = {
      {"report.pdf", true},        {"", false},
      {max_bmp, true},             {max_bmp + "a", false},
      {max_astral, true},          {max_astral + "a", false},
      {".", false},                {"..", false},
      {"trailing ", false},        {"trailing.", false},
      {".profile", true},          {"a\tb", false},
      {"a\xc2\x85" "b", false},    {"a\x7f", false},
      {"a<b", false},              {"a:b", false},
      {"a/b", false},              {"a\\b", false},
      {"a|b", false},              {"a?b", false},
      {"a*b", false},              {"a\"b", false},
      {"con.txt", false},          {"Nul", false},
      {"com1.tar.gz", false},      {"LPT\xc2\xb2", false},
      {"COM0", true},              {"LPT0", true},
      {"COM10", true},             {"CONSOLE", true},
      {"COM1x", true},             {".con", true},
      {"caf\xc3\xa9.txt", true},
  };
  for (const auto& c : cases) {
    auto r = file_transfer::validate_file_name(c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "Invalid file name");
    }
  }
}

TEST(SelectionPaths, ResolutionAndRules) {
  // Absolute paths pass through as written, ".." included; only relative ones are joined to the
  // sender's directory.
  EXPECT_EQ(*resolve_selection_paths({"/a/../b", "rel/x", "y"}, std::string("/home/u")),
            (Paths{"/a/../b", "/home/u/rel/x", "/home/u/y"}));
  // Joining to the root must not double the slash.
  EXPECT_EQ(*resolve_selection_paths({"x"}, std::string("/")), (Paths{"/x"}));
  // A missing, an empty and a relative directory are equally useless for resolving "x", so each
  // refuses the selection.
  for (auto cwd : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("rel")}) {
    EXPECT_EQ(resolve_selection_paths({"x"}, cwd).error(), "shell_send_invalid_selection");
  }
  // One URI refuses the whole list, even beside a good path and with a directory it could have
  // been joined to.
  EXPECT_EQ(resolve_selection_paths({"/ok", "file:///etc/passwd"}, std::string("/")).error(),
            "shell_send_invalid_selection");

  // The same path sixteen times is accepted: duplicates are not merged and each counts toward the
  // limit. These rules work on the text of the paths, so the file need not exist.
  Paths sixteen(16, "/tmp/f");
  EXPECT_TRUE(validate_selection(sixteen));
  sixteen.push_back("/tmp/f");
  EXPECT_EQ(validate_selection(sixteen).error(), "shell_send_too_many_files");
  struct Case {
    Paths paths;
    bool ok;
  };
  // A path has to be absolute and end in a name once trailing slashes and "." parts are set aside:
  // "/a/./." still ends in "a", while "/" and "/a/.." don't. One bad path fails the list, as in
  // the last case.
  const std::vector<Case> cases = {
      {{}, false},          {{""}, false},        {{"rel"}, false},     {{"/"}, false},
      {{"//"}, false},      {{"/a/.."}, false},   {{"/a/./."}, true},   {{"/a//b/"}, true},
      {{"/a", "/"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_selection(c.paths).ok(), c.ok) << (c.paths.empty() ? "(none)" : c.paths.back());
  }
}

TEST(SelectionFiles, KindsOfFiles) {
  TempDir dir;
  write_file(dir / "a.txt", "abc");
  write_file(dir / "b.bin", "12345");
  write_file(dir / "empty", "");
  write_file(dir / "con.txt", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  const std::string d = dir.path().string();

  // The sizes come back in the order of the paths, and a symlink reports its target's size, here 3
  // bytes.
  EXPECT_EQ(*check_selection_files({d + "/a.txt", d + "/b.bin", d + "/link.txt"}),
            (std::vector<std::uint64_t>{3, 5, 3}));
  struct Case {
    Paths paths;
    const char* error;
  };
  // The count is checked here as well, with this function's own error code, so 17 files give
  // "unsupported" and not "too many". The file con.txt exists and has content; its name alone gets
  // it refused.
  const std::vector<Case> cases = {
      {{}, "file_selection_unsupported"},
      {Paths(17, d + "/a.txt"), "file_selection_unsupported"},
      {{d + "/a.txt", d + "/gone.txt"}, "file_selection_unavailable"},
      {{d + "/folder"}, "file_selection_unsupported"},
      {{d + "/empty"}, "file_selection_unsupported"},
      {{d + "/con.txt"}, "file_selection_unsupported"},
  };
  for (const auto& c : cases) {
    auto r = check_selection_files(c.paths);
    ASSERT_FALSE(r) << (c.paths.empty() ? "(none)" : c.paths.back());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Copies the queue while holding its lock and releases it on return, so a test can compare the
// requests and then call functions that take the same lock.
std::vector<ShellFileRequest> pending(ShellSendState& state) {
  auto queue = state.requests.lock();
  return std::vector<ShellFileRequest>((*queue)->begin(), (*queue)->end());
}

TEST(SendRequest, OnePendingRequestReplacedByTheNext) {
  TempDir dir;
  write_file(dir / "a.txt", "abc");
  write_file(dir / "b.txt", "12345");
  const std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string();
  ShellSendState state;
  // Starts with an error set, so the 0 expected after queueing shows that it was cleared.
  state.selection_error = 1;

  ASSERT_TRUE(queue_shell_file_request(state, {a, b}));
  auto first = pending(state);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].request_id.size(), 36u);
  EXPECT_EQ(first[0].paths, (Paths{a, b}));
  EXPECT_EQ(first[0].file_sizes, (std::vector<std::optional<std::uint64_t>>{3, 5}));
  EXPECT_EQ(first[0].total_bytes, 8u);
  EXPECT_EQ(state.selection_error.load(), 0);  // a new request clears a pending error

  // the file became a directory after the checks: its size and the total are unknown
  fs::remove(b);
  fs::create_directory(b);
  // Queueing measures the files itself instead of relying on earlier checks. With b now a
  // directory, the sizes are {unknown, 3}, and one unknown size makes the total unknown rather
  // than 3.
  ASSERT_TRUE(queue_shell_file_request(state, {b, a}));
  auto second = pending(state);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].request_id, first[0].request_id);
  EXPECT_EQ(second[0].file_sizes, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 3}));
  EXPECT_EQ(second[0].total_bytes, std::nullopt);

  EXPECT_EQ(queue_shell_file_request(state, Paths(17, a)).error(), "shell_send_too_many_files");
  // Closing drops the pending request and is final: a selection that was fine before is now
  // refused as unavailable.
  state.close();
  EXPECT_TRUE(pending(state).empty());
  EXPECT_EQ(queue_shell_file_request(state, {a}).error(), "shell_send_unavailable");
}

TEST(SendRequest, ForwardedShellSendLines) {
  TempDir dir;
  write_file(dir / "a.txt", "abc");
  fs::create_directory(dir / "folder");
  const std::string cwd = dir.path().string();
  struct Case {
    Paths args;
    std::optional<std::string> cwd;
    const char* error;  // nullptr: queued
  };
  // Both accepted lines lead to the same absolute path, one through the sender's directory and one
  // without needing it. The same relative "a.txt" fails once the directory is missing.
  const std::vector<Case> cases = {
      {{"velto", "--velto-startup-id=t", "--shell-send", "a.txt"}, cwd, nullptr},
      {{"velto", "--shell-send", cwd + "/a.txt"}, std::nullopt, nullptr},
      {{"velto", "--shell-send"}, cwd, "shell_send_invalid_selection"},
      {{"velto", "--shell-send", "a.txt"}, std::nullopt, "shell_send_invalid_selection"},
      {{"velto", "--shell-send", "folder"}, cwd, "file_selection_unsupported"},
      {{"velto", "--shell-send", "missing"}, cwd, "file_selection_unavailable"},
      {{"velto", "--shell-send", "https://example.org/a"}, cwd, "shell_send_invalid_selection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // A new state for each case, so a request queued by an earlier line can't satisfy or spoil the
    // checks on a later one.
    ShellSendState state;
    auto r = handle_forwarded_command_line(state, c.args, c.cwd);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error();
      auto queued = pending(state);
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].paths, Paths{cwd + "/a.txt"});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // A refused line must leave nothing queued, whether it failed on its paths or on the files
      // behind them.
      EXPECT_TRUE(pending(state).empty());
    }
  }
}

}  // namespace
}  // namespace velto::shell_send
