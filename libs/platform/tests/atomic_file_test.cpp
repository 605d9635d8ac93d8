/*
 * Tests the atomic file writer in a real directory under /tmp. The fixture makes a fresh directory
 * for each test and removes it with its contents afterwards. One test replaces a file
 * successfully, the other makes the rename fail, and both look for leftovers beside the target.
 */
#include "velto/platform/atomic_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-atomic-XXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array; the path copies
    // the result.
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(AtomicFile, ReplacesWholeWithTheModeAndLeavesNoTemporary) {
  // Nothing has created "sub", so the first write has to make the parent directory itself.
  const fs::path target = dir / "sub" / "identity.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("first")));
  ASSERT_TRUE(write_file_atomic(target, std::string_view("second, longer")));
  EXPECT_EQ(slurp(target), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::size_t entries = 0;
  // Counts entries other than the target, so a leftover temporary gives 1.
  for (const auto& e : fs::directory_iterator(target.parent_path())) entries += e.path() != target;
  EXPECT_EQ(entries, 0u);
}

TEST_F(AtomicFile, FailureKeepsTheOldFile) {
  const fs::path target = dir / "record";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
  // A directory at a temporary's place does not stop the next attempt number; a
  // directory where the record should go makes the rename fail.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inner");
  auto r = write_file_atomic(blocked, std::string_view("new"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(slurp(target), "old");
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace velto::platform
