#include "velto/platform/private_record.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velto/test-support/temp_dir.h"

namespace velto::platform {
namespace {

using velto::testing::mode_of;
using velto::testing::read_file;
using velto::testing::TempDir;
using velto::testing::write_file;

constexpr uid_t kOtherUid = 12345;
constexpr const char* kUnavailable = "private_record_unavailable";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class PrivateRecord : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these cases chown files to another user";
    ::umask(022);
    dir_ = tmp_ / "records";
  }
  std::filesystem::path file() const { return dir_ / "refresh-v1"; }
  void make_dir() { ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0); }
  // A valid record written by hand, to be spoiled by each case.
  void plant(std::string_view contents) {
    make_dir();
    write_file(file(), contents);
    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  }

  TempDir tmp_;
  std::filesystem::path dir_;
};

TEST_F(PrivateRecord, WriteThenReadRoundTrips) {
  ASSERT_TRUE(write_private_record(dir_, "refresh-v1", bytes_of("first")));
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  ASSERT_TRUE(write_private_record(dir_, "refresh-v1", bytes_of("second")));
  auto got = read_private_record(dir_, "refresh-v1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(text_of(**got), "second");
  // Only the record itself is left: no temporary file survives a good write.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(PrivateRecord, MissingRecordIsAbsentAndCreatesThePrivateFolders) {
  dir_ = tmp_ / "a" / "b" / "peer-security";
  auto got = read_private_record(dir_, "peer-trust-v1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "a"), 0700u);
}

struct FileState {
  const char* label;
  std::function<void(PrivateRecord&, const std::filesystem::path& file)> spoil;
  bool read_ok;
  std::string expected;  // what a good read returns
};

TEST_F(PrivateRecord, ReadRefusesEveryUnsafeFileState) {
  const std::string at_limit(kPrivateRecordReadLimit, 'x');
  const FileState states[] = {
      {"valid", [](auto&, auto&) {}, true, "secret"},
      {"mode 0640", [](auto&, auto& f) { ::chmod(f.c_str(), 0640); }, false, ""},
      {"mode 0604", [](auto&, auto& f) { ::chmod(f.c_str(), 0604); }, false, ""},
      {"two links",
       [](auto&, auto& f) { ::link(f.c_str(), (f.parent_path() / "second").c_str()); }, false, ""},
      {"another owner", [](auto&, auto& f) { ::chown(f.c_str(), kOtherUid, -1); }, false, ""},
      {"empty", [](auto&, auto& f) { write_file(f, ""); }, false, ""},
      {"at the read limit", [&](auto&, auto& f) { write_file(f, at_limit); }, true, at_limit},
      {"over the read limit", [&](auto&, auto& f) { write_file(f, at_limit + "x"); }, false, ""},
      {"link at the name to a valid record",
       [](auto&, auto& f) {
         auto real = f.parent_path() / "real";
         std::filesystem::rename(f, real);
         std::filesystem::create_symlink(real, f);
       },
       false, ""},
      {"folder at the name",
       [](auto&, auto& f) {
         std::filesystem::remove(f);
         ::mkdir(f.c_str(), 0700);
       },
       false, ""},
      {"FIFO at the name",
       [](auto&, auto& f) {
         std::filesystem::remove(f);
         ::mkfifo(f.c_str(), 0600);
       },
       false, ""},
      {"folder mode 0755", [](auto& t, auto&) { ::chmod(t.dir_.c_str(), 0755); }, false, ""},
      {"folder of another owner",
       [](auto& t, auto&) { ::chown(t.dir_.c_str(), kOtherUid, -1); }, false, ""},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.label);
    std::filesystem::remove_all(dir_);
    plant("secret");
    s.spoil(*this, file());
    const unsigned dir_mode = mode_of(dir_);
    auto got = read_private_record(dir_, "refresh-v1");
    if (s.read_ok) {
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(text_of(**got), s.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kUnavailable);
    }
    // A refused record or folder is never repaired.
    EXPECT_EQ(mode_of(dir_), dir_mode);
  }
}

TEST_F(PrivateRecord, LinkAtAnAncestorFailsBothWays) {
  ASSERT_EQ(::mkdir((tmp_ / "real").c_str(), 0700), 0);
  std::filesystem::create_symlink(tmp_ / "real", tmp_ / "home");
  dir_ = tmp_ / "home" / "velto" / "account";
  EXPECT_FALSE(write_private_record(dir_, "refresh-v1", bytes_of("x")));
  EXPECT_FALSE(read_private_record(dir_, "refresh-v1"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "real" / "velto"));
  // The folder itself a link to a private folder is refused too.
  ASSERT_EQ(::mkdir((tmp_ / "private").c_str(), 0700), 0);
  std::filesystem::create_symlink(tmp_ / "private", tmp_ / "account");
  EXPECT_FALSE(read_private_record(tmp_ / "account", "refresh-v1"));
  // So is a file where an ancestor should be.
  write_file(tmp_ / "plain", "x");
  EXPECT_FALSE(read_private_record(tmp_ / "plain" / "account", "refresh-v1"));
}

TEST_F(PrivateRecord, RefusesBadLocations) {
  struct Location {
    const char* label;
    std::filesystem::path dir;
    std::string name;
    bool ok;
  };
  const Location cases[] = {
      {"refresh-v1", dir_, "refresh-v1", true},
      {"peer-trust-v1", dir_, "peer-trust-v1", true},
      {"dotted name", dir_, "a.b-C9", true},
      {"underscore", dir_, "refresh_v1", false},
      {"slash", dir_, "a/b", false},
      {"space", dir_, "a b", false},
      {"non-ASCII", dir_, "r\xc3\xa9", false},
      {"empty name", dir_, "", false},
      {"dot-dot", dir_, "..", false},
      {"relative folder", "velto/account", "refresh-v1", false},
      {"empty folder", "", "refresh-v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(bool(ensure_private_dir(c.dir, c.name)), c.ok);
    EXPECT_EQ(bool(read_private_record(c.dir, c.name)), c.ok);
    auto w = write_private_record(c.dir, c.name, bytes_of("v"));
    EXPECT_EQ(bool(w), c.ok);
    if (!w) {
      EXPECT_EQ(w.error(), kUnavailable);
    }
  }
  EXPECT_FALSE(std::filesystem::exists("velto/account"));
}

TEST_F(PrivateRecord, WriteSizeLimitsKeepTheOldRecord) {
  ASSERT_TRUE(write_private_record(dir_, "refresh-v1", bytes_of("old")));
  const std::string over(kPrivateRecordWriteLimit + 1, 'o');
  EXPECT_FALSE(write_private_record(dir_, "refresh-v1", bytes_of("")));
  EXPECT_FALSE(write_private_record(dir_, "refresh-v1", bytes_of(over)));
  EXPECT_EQ(read_file(file()), "old");
  const std::string at(kPrivateRecordWriteLimit, 'a');
  ASSERT_TRUE(write_private_record(dir_, "refresh-v1", bytes_of(at)));
  EXPECT_EQ(read_file(file()), at);
}

TEST_F(PrivateRecord, WriteRefusesWhatIsNotARegularFileAtTheName) {
  make_dir();
  write_file(dir_ / "target", "keep");
  ::chmod((dir_ / "target").c_str(), 0600);
  std::filesystem::create_symlink(dir_ / "target", file());
  EXPECT_FALSE(write_private_record(dir_, "refresh-v1", bytes_of("new")));
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(read_file(dir_ / "target"), "keep");

  std::filesystem::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_FALSE(write_private_record(dir_, "refresh-v1", bytes_of("new")));
  std::filesystem::remove(file());
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  EXPECT_FALSE(write_private_record(dir_, "refresh-v1", bytes_of("new")));
}

std::filesystem::path temporary(const std::filesystem::path& dir, pid_t pid, int n) {
  return dir / (".refresh-v1-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp");
}

TEST_F(PrivateRecord, StaleTemporaryNamesAreSkippedNotReused) {
  make_dir();
  write_file(temporary(dir_, ::getpid(), 0), "stale");
  ASSERT_TRUE(write_private_record(dir_, "refresh-v1", bytes_of("fresh")));
  EXPECT_EQ(read_file(file()), "fresh");
  EXPECT_EQ(read_file(temporary(dir_, ::getpid(), 0)), "stale");

  for (int n = 0; n < 16; ++n) write_file(temporary(dir_, ::getpid(), n), "stale");
  auto w = write_private_record(dir_, "refresh-v1", bytes_of("newer"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kUnavailable);
  EXPECT_EQ(read_file(file()), "fresh");
}

// Kills the calling process at its first rename: a crash between the temporary file
// and the rename, exactly.
void die_at_rename() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    ::_exit(3);
  }
}

TEST_F(PrivateRecord, CrashBeforeTheRenameLeavesTheOldRecordWhole) {
  const std::string old_record(300000, 'o');
  ASSERT_TRUE(write_private_record(dir_, "refresh-v1", bytes_of(old_record)));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    die_at_rename();
    const std::string new_record(400000, 'n');
    (void)write_private_record(dir_, "refresh-v1", bytes_of(new_record));
    ::_exit(0);  // not reached: the rename kills
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

  auto got = read_private_record(dir_, "refresh-v1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(text_of(**got), old_record);
  // The crashed writer's complete temporary file stays behind, untouched.
  EXPECT_EQ(read_file(temporary(dir_, child, 0)), std::string(400000, 'n'));
  // And a later writer is not hindered by it.
  ASSERT_TRUE(write_private_record(dir_, "refresh-v1", bytes_of("after")));
  EXPECT_EQ(read_file(file()), "after");
}

TEST_F(PrivateRecord, ConcurrentWritersLeaveOneWholeRecord) {
  make_dir();
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string payload(100000 + i, static_cast<char>('a' + i));
      for (int round = 0; round < 20; ++round) {
        if (!write_private_record(dir_, "refresh-v1", bytes_of(payload))) ::_exit(1);
        auto got = read_private_record(dir_, "refresh-v1");
        if (!got || !got->has_value()) ::_exit(2);
        const std::string seen = text_of(**got);
        const std::size_t who = seen.size() - 100000;
        if (who > 3 || seen != std::string(seen.size(), static_cast<char>('a' + who))) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace velto::platform
