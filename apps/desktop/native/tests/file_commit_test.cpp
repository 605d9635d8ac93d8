// Putting a verified file in its place: a new name that must still be free, an
// approved overwrite that swaps the files and checks what it swapped out, the
// conflicts when anything else stands there, their resolution, and the recovery that
// keeps every file when the names cannot be put back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>

#include "file_transfer/file_name.h"
#include "file_transfer/part_record.h"
#include "support/file_receive_fixture.h"

namespace velto::file_transfer {
namespace {

using namespace testing;

using FileCommit = ReceiveFixture;

DestinationSnapshot snapshot(const fs::path& path) { return destination_snapshot(path).value().value(); }

std::string conflict_suggestion(const Result<Json>& answer) {
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return "";
  EXPECT_EQ((*answer)["state"], "conflict") << answer->dump();
  return (*answer)["suggestedName"].get<std::string>();
}

std::set<fs::path> received_paths(FileTransferState& state) { return **state.received_paths.lock(); }

TEST_F(FileCommit, NewFileSavedWithItsOutcomeAndPath) {
  const auto bytes = pattern(300);
  auto saved = receive("a.bin", bytes);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (Json{{"state", "saved"},
                          {"path", (folder / "a.bin").string()},
                          {"folder", folder.string()},
                          {"folderLabel", "Downloads"},
                          {"name", "a.bin"},
                          {"size", 300},
                          {"sha256", sha256_hex(bytes)},
                          {"verified", true},
                          {"clipboardSequence", nullptr}}));
  EXPECT_EQ(entries(folder), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(read_all(folder / "a.bin"), bytes);
  EXPECT_EQ(received_paths(*state), std::set<fs::path>{folder / "a.bin"});
  EXPECT_FALSE(active());
}

TEST_F(FileCommit, NameTakenAfterThePlanIsAConflictThenRenameSaves) {
  const auto bytes = pattern(10);
  plan_one("a.bin", bytes.size());
  ASSERT_TRUE(begin("a.bin", bytes.size()));
  send(bytes);
  write_all(folder / "a.bin", {9});
  write_all(folder / "a (1).bin", {8});
  EXPECT_EQ(conflict_suggestion(finish(sha256_hex(bytes))), "a (2).bin");
  EXPECT_EQ(read_all(folder / "a.bin"), std::vector<std::uint8_t>{9});
  EXPECT_EQ(read_all(part()), bytes);

  EXPECT_EQ(resolve("rename").error(), "Missing new file name");
  EXPECT_EQ(resolve("rename", "a/b").error(), "Invalid file name");
  EXPECT_EQ(resolve("rename", part_file_name(kTransfer)).error(), "Invalid file name");
  for (const char* other : {"Cancel", "OVERWRITE", "keep"}) EXPECT_EQ(resolve(other).error(), "Invalid conflict choice");
  EXPECT_EQ(resolve("cancel", {}, kOtherSession).error(), "Unverified conflict transfer");
  EXPECT_EQ(conflict_suggestion(resolve("rename", "a (1).bin")), "a (1) (1).bin");
  auto saved = resolve("rename", "a (2).bin");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["name"], "a (2).bin");
  EXPECT_EQ(read_all(folder / "a (2).bin"), bytes);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"a (1).bin", "a (2).bin", "a.bin"}));
}

TEST_F(FileCommit, DanglingLinkAtTheDestinationIsTaken) {
  const auto bytes = pattern(10);
  plan_one("a.bin", bytes.size());
  ASSERT_TRUE(begin("a.bin", bytes.size()));
  send(bytes);
  fs::create_symlink(root / "nowhere", folder / "a.bin");
  conflict_suggestion(finish(sha256_hex(bytes)));
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  auto cancelled = resolve("cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (Json{{"state", "cancelled"}}));
  EXPECT_EQ(entries(folder), std::vector<std::string>{"a.bin"});
  EXPECT_FALSE(active());
}

TEST_F(FileCommit, ResolveBeforeVerification) {
  plan_one("a.bin", 3);
  EXPECT_EQ(resolve("cancel").error(), "No active transfer");
  ASSERT_TRUE(begin("a.bin", 3));
  EXPECT_EQ(resolve("cancel").error(), "Unverified conflict transfer");
  EXPECT_TRUE(active());
}

TEST_F(FileCommit, ApprovedOverwriteReplacesTheFileAndKeepsOnePath) {
  fs::create_directories(folder);
  for (unsigned round = 0; round < 2; ++round) {
    write_all(folder / "a.bin", pattern(50, 9 + round));
    const auto bytes = pattern(40, round);
    auto saved = receive("a.bin", bytes, snapshot(folder / "a.bin"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["state"], "saved");
    EXPECT_EQ(read_all(folder / "a.bin"), bytes);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"a.bin"});
  }
  EXPECT_EQ(received_paths(*state).size(), 1u);
}

// The file the user chose to replace, changed after the choice.
TEST_F(FileCommit, DestinationChangedAfterTheDecision) {
  const auto bytes = pattern(40);
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* overwrite;  // the answer of "overwrite" then: saved, or an error
  } rows[] = {
      {"size", [](const fs::path& d) { std::ofstream(d, std::ios::app) << "more"; }, "saved"},
      {"time",
       [](const fs::path& d) {
         fs::last_write_time(d, fs::last_write_time(d) - std::chrono::hours(5));
       },
       "saved"},
      {"inode",
       [](const fs::path& d) {
         const auto same = read_all(d);
         fs::remove(d);
         write_all(d, same);
       },
       "saved"},
      {"deleted", [](const fs::path& d) { fs::remove(d); }, "saved"},
      {"a directory",
       [](const fs::path& d) {
         fs::remove(d);
         fs::create_directory(d);
       },
       kNotRegular},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::create_directories(folder);
    write_all(folder / "a.bin", pattern(50, 5));
    plan_one("a.bin", bytes.size(), snapshot(folder / "a.bin"));
    ASSERT_TRUE(begin("a.bin", bytes.size()));
    send(bytes);
    row.change(folder / "a.bin");
    const auto changed = fs::is_regular_file(folder / "a.bin") ? read_all(folder / "a.bin") : std::vector<std::uint8_t>{};
    conflict_suggestion(finish(sha256_hex(bytes)));
    if (fs::is_regular_file(folder / "a.bin")) {
      EXPECT_EQ(read_all(folder / "a.bin"), changed);
    }
    auto answer = resolve("overwrite");
    if (std::string(row.overwrite) == "saved") {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["state"], "saved");
      EXPECT_EQ(read_all(folder / "a.bin"), bytes);
      EXPECT_EQ(entries(folder), std::vector<std::string>{"a.bin"});
    } else {
      EXPECT_EQ(answer.error(), row.overwrite);
      EXPECT_TRUE(active());
      ASSERT_TRUE(resolve("cancel"));
    }
    fs::remove_all(folder);
  }
}

TEST_F(FileCommit, FileSystemWithoutExchangeIsAConflictEveryTime) {
  int next_error = 0;
  FileTransferOptions options;
  options.exchange = [&](int, const char*, const char*) { return next_error; };
  make_state(std::move(options));
  const auto bytes = pattern(40);
  for (int error : {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, ENOENT, EIO}) {
    SCOPED_TRACE(error);
    next_error = error;
    fs::create_directories(folder);
    write_all(folder / "a.bin", {1, 2});
    auto answer = receive("a.bin", bytes, snapshot(folder / "a.bin"));
    if (error == EIO) {
      EXPECT_EQ(answer.error(), os_error_text(EIO));
    } else {
      conflict_suggestion(answer);
      conflict_suggestion(resolve("overwrite"));
    }
    EXPECT_EQ(read_all(folder / "a.bin"), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(read_all(part()), bytes);
    auto renamed = resolve("rename", "b.bin");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(read_all(folder / "b.bin"), bytes);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"a.bin", "b.bin"}));
    fs::remove_all(folder);
  }
}

// What the exchange swaps out is not the approved file: a program replaced it between
// the look and the exchange.
TEST_F(FileCommit, DisplacedFileThatIsNotTheApprovedOne) {
  int exchanges = 0;
  bool fail_undo = false;
  FileTransferOptions options;
  options.receive_step = [&](std::string_view step) {
    if (step != "commit-exchange") return;
    const fs::path d = folder / "a.bin";
    fs::remove(d);
    write_all(d, {7, 7, 7});
  };
  options.exchange = [&](int dir, const char* a, const char* b) {
    if (++exchanges == 2 && fail_undo) return EIO;
    return ::renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
  };
  make_state(std::move(options));
  const auto bytes = pattern(40);
  fs::create_directories(folder);
  write_all(folder / "a.bin", {1, 2});

  // The undo puts both back: a conflict, the intruder at D.
  conflict_suggestion(receive("a.bin", bytes, snapshot(folder / "a.bin")));
  EXPECT_EQ(exchanges, 2);
  EXPECT_EQ(read_all(folder / "a.bin"), (std::vector<std::uint8_t>{7, 7, 7}));
  EXPECT_EQ(read_all(part()), bytes);
  ASSERT_TRUE(resolve("cancel"));

  // The undo fails: every file is kept, the received one under a backup name too.
  exchanges = 0;
  fail_undo = true;
  write_all(folder / "a.bin", {1, 2});
  EXPECT_EQ(receive("a.bin", bytes, snapshot(folder / "a.bin")).error(), kRecoveryBackup);
  auto names = entries(folder);
  ASSERT_EQ(names.size(), 3u);
  const std::string backup = names[0] == part_file_name(kTransfer) ? names[1] : names[0];
  EXPECT_TRUE(backup.ends_with(".approved-backup")) << backup;
  EXPECT_TRUE(fs::exists(part()));
  EXPECT_EQ(read_all(folder / "a.bin"), bytes);
  EXPECT_EQ(read_all(part()), (std::vector<std::uint8_t>{7, 7, 7}));
  EXPECT_EQ(read_all(folder / backup), bytes);
  EXPECT_EQ(resolve("cancel").error(), "Unverified conflict transfer");
  EXPECT_EQ(finish(sha256_hex(bytes)).error(), kSecurityBlocked);
  EXPECT_FALSE(active());
  EXPECT_EQ(entries(folder), names);
}

TEST_F(FileCommit, FailedExchangeThatChangedThePartFileKeepsABackup) {
  FileTransferOptions options;
  options.exchange = [&](int, const char*, const char*) {
    fs::rename(part(), folder / "moved.bin");
    write_all(part(), {5});
    return EIO;
  };
  make_state(std::move(options));
  const auto bytes = pattern(40);
  fs::create_directories(folder);
  write_all(folder / "a.bin", {1, 2});
  EXPECT_EQ(receive("a.bin", bytes, snapshot(folder / "a.bin")).error(), kRecoveryBackup);
  cancel_file_receive(*state, kTransfer);
  EXPECT_FALSE(active());
  auto names = entries(folder);
  ASSERT_EQ(names.size(), 4u);
  auto backup = std::find_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.ends_with(".approved-backup"); });
  ASSERT_NE(backup, names.end());
  EXPECT_EQ(read_all(folder / *backup), bytes);
  EXPECT_EQ(read_all(part()), std::vector<std::uint8_t>{5});
  EXPECT_EQ(read_all(folder / "a.bin"), (std::vector<std::uint8_t>{1, 2}));
}

// Runs `act` in a child process as the unprivileged user 65534 and waits for it.
void as_other_user(const std::function<void()>& act) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    act();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct FileState {
  ino_t inode;
  mode_t mode;
  std::vector<std::uint8_t> bytes;
  bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> tree(const fs::path& dir) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = {st.st_ino, st.st_mode, S_ISREG(st.st_mode) ? read_all(e.path()) : std::vector<std::uint8_t>{}};
  }
  return out;
}

// Another user who can write the receive folder swaps the part file, or the folder
// itself, at each step of the receive: whatever the answer, a saved file is the one
// written, and nothing outside the folder changes.
TEST_F(FileCommit, AnotherUserSwappingNamesInAWritableFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path shared = root / "shared";
  const fs::path outside = root / "outside";
  folder = shared / "Downloads";
  fs::create_directories(outside);
  write_all(outside / "target.bin", pattern(40, 1));
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto bytes = pattern(40, 1);  // the copy outside holds the very same bytes

  std::string swap_at, attack;
  int round = 0;
  FileTransferOptions options;
  options.receive_step = [&](std::string_view step) {
    if (step != swap_at) return;
    swap_at.clear();
    const fs::path p = part();
    as_other_user([&] {
      std::error_code ec;
      if (attack == "link") {
        fs::remove(p, ec);
        fs::create_symlink(outside / "target.bin", p, ec);
      } else if (attack == "fifo") {
        fs::remove(p, ec);
        ::mkfifo(p.c_str(), 0666);
      } else if (attack == "hard link") {
        const fs::path copy = folder / "copy.bin";
        write_all(copy, bytes);
        fs::remove(p, ec);
        fs::create_hard_link(copy, p, ec);
      } else if (attack == "folder") {
        fs::rename(folder, shared / ("moved" + std::to_string(round)), ec);
        fs::create_directory_symlink(outside, folder, ec);
      }
    });
  };
  make_state(std::move(options));

  const std::map<std::string, FileState> before = tree(outside);
  std::map<std::string, int> outcomes;
  for (const char* step : {"append-write", "finish-verify", "commit-link", "commit-unlink", "commit-exchange",
                           "commit-exchanged"}) {
    for (const char* how : {"link", "fifo", "hard link", "folder"}) {
      SCOPED_TRACE(std::string(step) + ", " + how);
      ++round;
      std::error_code ec;
      fs::remove(folder, ec);  // a link left by the folder swap
      fs::create_directories(folder);
      fs::permissions(shared, fs::perms::all);
      fs::permissions(folder, fs::perms::all);
      const bool overwrite = std::string_view(step).starts_with("commit-ex");
      std::optional<DestinationSnapshot> approved;
      if (overwrite) {
        write_all(folder / "a.bin", {1, 2, 3});
        approved = snapshot(folder / "a.bin");
      }
      plan_one("a.bin", bytes.size(), approved);
      ASSERT_TRUE(begin("a.bin", bytes.size()));
      struct stat written {};
      ASSERT_EQ(::stat(part().c_str(), &written), 0);
      const fs::path real = fs::canonical(folder);
      swap_at = step;
      attack = how;
      send(bytes);
      auto answer = finish(sha256_hex(bytes));
      EXPECT_TRUE(swap_at.empty()) << "the step was not reached";
      outcomes[answer ? (*answer)["state"].get<std::string>() : answer.error()]++;
      if (answer && (*answer)["state"] == "saved") {
        const fs::path moved = shared / ("moved" + std::to_string(round));
        const fs::path saved_in = fs::exists(moved) ? moved : real;
        struct stat st {};
        ASSERT_EQ(::lstat((saved_in / "a.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, written.st_ino);
        EXPECT_EQ(read_all(saved_in / "a.bin"), bytes);
      }
      cancel_file_receive(*state, kTransfer);
      EXPECT_EQ(tree(outside), before);
      fs::remove(folder, ec);
      fs::remove_all(shared, ec);
    }
  }
  // Swaps of the part file are refused or met with a conflict; the folder swap is
  // not noticed at all, the work going on in the folder first opened.
  EXPECT_GT(outcomes["saved"], 0);
  EXPECT_GT(outcomes[kSecurityBlocked], 0);
}

// A receiving process killed (SIGKILL) at any step of an overwrite leaves the
// destination whole, old or new, and nothing but hidden part entries beside it, owner
// only. The next start deletes the unfinished part file and puts an original that was
// already exchanged out back in view: under its own name when that is free, else as
// "<name> (recovered)". No part file is left, and the user's old file reads back whole.
TEST_F(FileCommit, KilledReceiverLeavesTheDestinationWholeAndTheNextStartTidiesUp) {
  const auto old_bytes = pattern(200000, 4);
  const auto new_bytes = pattern(300000, 5);
  struct Kill {
    const char* step;
    int nth;
    bool remove_destination_before_restart;  // the user deleted the new file meanwhile
    // What the folder holds after the restart, and what the destination reads.
    std::vector<std::string> after;
    bool destination_new;
  } kills[] = {
      {"append-write", 1, false, {"a.bin"}, false},
      {"append-write", 3, false, {"a.bin"}, false},
      {"finish-verify", 1, false, {"a.bin"}, false},
      {"commit-exchange", 1, false, {"a.bin"}, false},
      {"commit-exchanged", 1, false, {"a.bin", "a.bin (recovered)"}, true},
      {"commit-exchanged", 1, true, {"a.bin"}, false},
      {"never", 1, false, {"a.bin"}, true},
  };
  for (const Kill& k : kills) {
    SCOPED_TRACE(std::string(k.step) + " " + std::to_string(k.nth) + (k.remove_destination_before_restart ? " removed" : ""));
    fs::create_directories(folder);
    write_all(folder / "a.bin", old_bytes);
    const DestinationSnapshot approved = snapshot(folder / "a.bin");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int seen = 0;
      FileTransferOptions options;
      options.receive_step = [&](std::string_view step) {
        if (step == k.step && ++seen == k.nth) ::kill(::getpid(), SIGKILL);
      };
      make_state(std::move(options));
      auto answer = receive("a.bin", new_bytes, approved);
      ::_exit(answer && (*answer)["state"] == "saved" ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = std::string_view(k.step) != "never";
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const auto d = read_all(folder / "a.bin");
    EXPECT_TRUE(d == old_bytes || d == new_bytes);
    bool hidden = false;
    for (const std::string& name : entries(folder)) {
      if (name == "a.bin") continue;
      EXPECT_TRUE(name == part_file_name(kTransfer)) << name;
      hidden = true;
      // An unverified part file is its owner's alone.
      struct stat st {};
      ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0);
      if (std::string_view(k.step) == "append-write") EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    }
    EXPECT_EQ(hidden, killed);

    // The next start.
    if (k.remove_destination_before_restart) fs::remove(folder / "a.bin");
    make_state();
    (void)recover_interrupted_receives(records());
    EXPECT_EQ(entries(folder), k.after);
    EXPECT_EQ(read_all(folder / "a.bin"), k.destination_new ? new_bytes : old_bytes);
    if (k.after.size() == 2) EXPECT_EQ(read_all(folder / "a.bin (recovered)"), old_bytes);
    // The record is forgotten: a second start changes nothing.
    (void)recover_interrupted_receives(records());
    EXPECT_EQ(entries(folder), k.after);
    fs::remove_all(folder);
  }
}

// A new file's receive killed mid-transfer: the hidden part file goes at the next start,
// and a file another put at the part name since is not touched.
TEST_F(FileCommit, NextStartDeletesOnlyThePartFileItRecorded) {
  const auto bytes = pattern(400000, 6);
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "as left");
    fs::create_directories(folder);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileTransferOptions options;
      options.receive_step = [](std::string_view step) {
        if (step == "append-write") ::kill(::getpid(), SIGKILL);
      };
      make_state(std::move(options));
      (void)receive("b.bin", bytes);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(entries(folder), std::vector<std::string>{part_file_name(kTransfer)});
    if (replaced) {
      // The part file moved away (it keeps its inode) and another file at its name.
      fs::rename(part(), root / "moved-away");
      write_all(part(), {1, 2, 3});
    }
    make_state();
    const PartRecovery done = recover_interrupted_receives(records());
    EXPECT_EQ(done.deleted, replaced ? 0 : 1);
    EXPECT_EQ(entries(folder), replaced ? std::vector<std::string>{part_file_name(kTransfer)} : std::vector<std::string>{});
    fs::remove_all(folder);
  }
}

TEST(RecoveredName, FitsTheNameLimit) {
  EXPECT_EQ(recovered_name("a.bin"), "a.bin (recovered)");
  EXPECT_EQ(recovered_name("a.bin", 2), "a.bin (recovered) (2)");
  std::string cjk;
  for (int i = 0; i < 84; ++i) cjk += "\xE6\x96\x87";
  const std::string long_one = recovered_name(cjk);
  EXPECT_LE(long_one.size(), kMaxNameBytes);
  EXPECT_TRUE(long_one.ends_with(" (recovered)"));
  EXPECT_TRUE(is_valid_utf8(long_one));
}

}  // namespace
}  // namespace velto::file_transfer
