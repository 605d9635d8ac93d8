/*
 * Checks mainly two filesystem operations on real files in temporary directories: exchanging two
 * paths, and clearing the execute bits of a received file. A test sets up entries and modes, makes
 * the call, then reads contents and modes back from disk. Two cases about ownership run the call
 * in a forked child that has switched to an ordinary user, so the parent needs the right to switch
 * users and change owners. The child reports its result through its exit status.
 */
#include "velto/platform/file_helpers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "velto/test-support/temp_dir.h"

namespace velto::platform {
namespace {

using velto::testing::mode_of;
using velto::testing::read_file;
using velto::testing::TempDir;
using velto::testing::write_file;

TEST(ExchangePaths, SwapsTwoEntries) {
  TempDir tmp;
  write_file(tmp / "a", "alpha");
  ASSERT_EQ(::mkdir((tmp / "b").c_str(), 0700), 0);
  write_file(tmp / "b" / "inside", "beta");
  ASSERT_TRUE(exchange_paths(tmp / "a", tmp / "b"));
  EXPECT_EQ(read_file(tmp / "b"), "alpha");
  EXPECT_EQ(read_file(tmp / "a" / "inside"), "beta");
}

TEST(ExchangePaths, PassesTheSystemErrorThroughAndChangesNothing) {
  TempDir tmp;
  write_file(tmp / "a", "alpha");
  auto r = exchange_paths(tmp / "a", tmp / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(tmp / "a"), "alpha");
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));

  // As a C string this path ends at the NUL and would name the existing "a", so the call must
  // refuse it rather than act on the shortened path.
  std::string with_nul = (tmp / "a").native();
  with_nul.push_back('\0');
  with_nul += "x";
  auto n = exchange_paths(std::filesystem::path(with_nul), tmp / "a");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), std::errc::invalid_argument);
}

TEST(HardenReceivedFile, ClearsOnlyTheExecuteBits) {
  TempDir tmp;
  const struct {
    // The expected mode is `before & ~0111`: 04755 becomes 04644 and 01777 becomes 01666, so the
    // setuid, setgid and sticky bits stay.
    unsigned before, after;
  } cases[] = {{0755, 0644}, {04755, 04644}, {02750, 02640}, {01777, 01666},
               {0600, 0600}, {0711, 0600},   {0000, 0000},  {0100, 0000}};
  ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const auto file = tmp / "received";
    write_file(file, "data");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    ASSERT_TRUE(harden_received_file(file));
    EXPECT_EQ(mode_of(file), c.after);
    EXPECT_EQ(read_file(file), "data");
    // The next case then starts from a new file instead of one that carries this case's mode.
    std::filesystem::remove(file);
  }
}

TEST(HardenReceivedFile, RefusesAnythingButARegularFile) {
  TempDir tmp;
  write_file(tmp / "target", "x");
  ASSERT_EQ(::chmod((tmp / "target").c_str(), 0755), 0);
  std::filesystem::create_symlink(tmp / "target", tmp / "link");
  ASSERT_EQ(::mkdir((tmp / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0755), 0);
  for (const char* name : {"link", "folder", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    auto r = harden_received_file(tmp / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file_security_blocked");
  }
  // An unchanged 0755 on the target shows that the link was not followed.
  EXPECT_EQ(mode_of(tmp / "target"), 0755u);
  EXPECT_EQ(mode_of(tmp / "folder"), 0755u);
  EXPECT_EQ(mode_of(tmp / "fifo"), 0755u);
}

TEST(HardenReceivedFile, WorksForAnOwnerWhoCannotReadTheFile) {
  // Run as an ordinary user in a child: the owner of a file with mode 0300, 0100 or
  // 0000 cannot open it for reading, yet may change its mode.
  TempDir tmp;
  constexpr uid_t kUser = 12345;
  ASSERT_EQ(::chown(tmp.path().c_str(), kUser, kUser), 0);
  const struct {
    unsigned before, after;
  } cases[] = {{0300, 0200}, {0100, 0000}, {0000, 0000}, {04711, 04600}};
  ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const auto file = tmp / "received";
    write_file(file, "data");
    ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because after setuid the process no longer has the right to change
      // it. Status 2 marks a failed switch, apart from 1 for a failed call.
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
      ::_exit(harden_received_file(file) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(mode_of(file), c.after);
    std::filesystem::remove(file);
  }
}

TEST(HardenReceivedFile, RefusesAnotherUsersFile) {
  TempDir tmp;
  const auto file = tmp / "received";
  write_file(file, "data");
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  // Lets the other user reach the file, so that the refusal comes from the file and not from a
  // closed directory.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(12345) != 0 || ::setuid(12345) != 0) ::_exit(2);
    auto r = harden_received_file(file);
    ::_exit(!r && r.error() == "file_security_blocked" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(mode_of(file), 0755u);
}

TEST(WindowsOnlyError, IsTheFixedText) { EXPECT_EQ(windows_only_error(), "Windows only"); }

}  // namespace
}  // namespace velto::platform
