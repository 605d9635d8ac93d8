// unity: own
// The approved receive folder swapped for a link by another local user between the
// plan and the begin: the receiver refuses, and nothing is written where the link
// points. A folder that is only gone is made again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/file_receive_fixture.h"

namespace velto::file_transfer {
namespace {

using namespace testing;

using ReceiveFolderSwap = ReceiveFixture;

// Runs a shell command as the user nobody (uid 65534); true when it succeeded.
bool as_nobody(const std::string& command) {
  const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'";
  return std::system(line.c_str()) == 0;
}

TEST_F(ReceiveFolderSwap, AFolderSwappedForALinkAfterThePlanIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // `shared` is writable by everyone, so the other user can rename what is in it.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const fs::path shared = root / "shared";
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  fs::create_directories(elsewhere / "Downloads");
  struct Case {
    const char* what;
    fs::path approved;
    fs::path swapped;  // renamed away and replaced by a link to `elsewhere`
  };
  const Case cases[] = {
      {"the folder itself", shared / "Downloads", shared / "Downloads"},
      {"one of its parents", shared / "parent" / "Downloads", shared / "parent"},
  };
  int round = 0;
  for (const auto& c : cases) {
    folder = c.approved;
    plan_one("a.txt", 5);  // creates the folder, as the plan's resolution did
    const std::string moved = c.swapped.string() + ".old" + std::to_string(round++);
    ASSERT_TRUE(as_nobody("mv " + c.swapped.string() + " " + moved + " && ln -s " + elsewhere.string() + " " +
                          c.swapped.string()))
        << c.what;
    auto begun = begin("a.txt", 5);
    ASSERT_FALSE(begun) << c.what;
    EXPECT_EQ(begun.error(), kSecurityBlocked) << c.what;
    EXPECT_FALSE(active()) << c.what;
    EXPECT_EQ(entries(elsewhere), std::vector<std::string>{"Downloads"}) << c.what;
    EXPECT_EQ(entries(elsewhere / "Downloads"), std::vector<std::string>{}) << c.what;
    fs::remove(c.swapped);
  }
}

TEST_F(ReceiveFolderSwap, AFolderRemovedAfterThePlanIsMadeAgain) {
  folder = root / "a" / "b" / "Downloads";
  plan_one("a.txt", 5);
  fs::remove_all(root / "a");
  auto begun = begin("a.txt", 5);
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ((*begun)["folder"], folder.string());
  EXPECT_EQ((*begun)["folderLabel"], "Downloads");
  send(pattern(5));
  auto finished = finish(sha256_hex(pattern(5)));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(read_all(folder / "a.txt"), pattern(5));
}

}  // namespace
}  // namespace velto::file_transfer
