// The file-name rule, stems and numbered alternatives, the descriptors' strict reading,
// and the destination checks in a temporary folder: free names, snapshots of links,
// pipes and replaced files, and the display text of a path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_transfer/descriptor.h"
#include "file_transfer/destination.h"
#include "file_transfer/file_name.h"
#include "velto/common/json.h"
#include "velto/platform/file_helpers.h"

namespace velto::file_transfer {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

TEST(FileNameRule, EdgeCases) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two units
  struct Row {
    std::string name;
    bool passes;
  };
  const Row rows[] = {
      {"", false},
      {repeat("a", 160), true},
      {repeat("a", 161), false},
      {repeat(astral, 80), true},
      {repeat(astral, 81), false},
      {".", false},
      {"..", false},
      {"...", false},
      {".a", true},
      {"a.b", true},
      {"inner space.txt", true},
      {"trailing ", false},
      {"trailing.", false},
      {"a\xC2\x85" "b", false},   // U+0085
      {"a\x7F" "b", false},
      {"a\xC2\xA0" "b", true},    // U+00A0
      {"a\tb", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a?b", false},
      {"a*b", false},
      {"a|b", false},
      {"a<b", false},
      {"a\"b", false},
      {"aux.txt", false},
      {"AUX", false},
      {"Aux.tar.gz", false},
      {"auxiliary.txt", true},
      {"aux1", true},
      {"COM\xC2\xB9", false},  // COM¹
      {"lpt3.log", false},
      {"LPT\xC2\xB2", false},
      {"COM0", true},
      {"COM10", true},
      {"CONSOLE", true},
      {".con", true},
      {"con.txt", false},
      {"Nul", false},
      {"com1.tar.gz", false},
      {"\xFF" "bad", false},
  };
  for (const Row& row : rows) {
    auto outcome = validate_file_name(row.name);
    EXPECT_EQ(static_cast<bool>(outcome), row.passes) << row.name;
    if (outcome) {
      EXPECT_EQ(*outcome, row.name);
    } else {
      EXPECT_EQ(outcome.error(), "Invalid file name");
    }
  }
}

TEST(FileNameRule, StemsAndNumberedAlternatives) {
  struct Split {
    std::string name, stem;
    std::optional<std::string> extension;
  };
  const Split splits[] = {
      {"archive.tar.gz", "archive.tar", "gz"},
      {".profile", ".profile", std::nullopt},
      {"notes", "notes", std::nullopt},
      {"..", "..", std::nullopt},
      {"report.pdf", "report", "pdf"},
  };
  for (const Split& s : splits) {
    auto split = stem_and_extension(s.name);
    ASSERT_TRUE(split) << s.name;
    EXPECT_EQ(split->stem, s.stem);
    EXPECT_EQ(split->extension, s.extension);
  }
  EXPECT_FALSE(stem_and_extension(""));
  EXPECT_FALSE(stem_and_extension("a/b"));

  EXPECT_EQ(numbered_name(*stem_and_extension("report.pdf"), 2), "report (2).pdf");
  EXPECT_EQ(numbered_name(*stem_and_extension("notes"), 1), "notes (1)");
  // A long name's alternative is shortened by whole characters until it passes the rule
  // (160 units for these one-byte characters) ...
  const std::string long_name = repeat("n", 155) + ".txt";  // 159 units
  ASSERT_TRUE(validate_file_name(long_name));
  for (unsigned n : {1u, 999u, 9999u}) {
    auto alternative = numbered_name(*stem_and_extension(long_name), n);
    ASSERT_TRUE(alternative);
    EXPECT_TRUE(validate_file_name(*alternative)) << *alternative;
    EXPECT_EQ(utf16_units(*alternative), 160u);
    EXPECT_TRUE(alternative->ends_with(" (" + std::to_string(n) + ").txt"));
  }
  // ... and fits 255 bytes (for these two-byte ones, long before 160 units).
  const std::string accented = repeat("\xC3\xA9", 155) + ".txt";  // 159 units, 314 bytes
  ASSERT_TRUE(validate_file_name(accented));
  for (unsigned n : {1u, 999u, 9999u}) {
    auto alternative = numbered_name(*stem_and_extension(accented), n);
    ASSERT_TRUE(alternative);
    EXPECT_TRUE(validate_file_name(*alternative)) << *alternative;
    EXPECT_LE(alternative->size(), kMaxNameBytes);
    EXPECT_GE(alternative->size(), kMaxNameBytes - 1);  // cut by whole two-byte characters
    EXPECT_TRUE(alternative->ends_with(" (" + std::to_string(n) + ").txt"));
  }
  // Within the unit rule but past 255 bytes: cut until it fits both.
  const std::string wide = repeat("\xE6\x96\x87", 84) + ".txt";  // 256 bytes
  for (unsigned n : {1u, 10u, 999u}) {
    auto alternative = numbered_name(*stem_and_extension(wide), n);
    ASSERT_TRUE(alternative);
    EXPECT_LE(alternative->size(), kMaxNameBytes) << n;
    EXPECT_GT(alternative->size(), kMaxNameBytes - 3) << n;
    EXPECT_TRUE(alternative->ends_with(" (" + std::to_string(n) + ").txt"));
  }
  const std::string astral_stem = repeat("\xF0\x9F\x98\x80", 79) + "x";  // 159 units, 317 bytes, no extension
  auto astral = numbered_name(*stem_and_extension(astral_stem), 7);
  ASSERT_TRUE(astral);
  EXPECT_TRUE(validate_file_name(*astral));
  EXPECT_EQ(*astral, repeat("\xF0\x9F\x98\x80", 62) + " (7)");  // 252 bytes
}

TEST(FileNameRule, LowerCaseIsTheFullMappingOfTheRootLocale) {
  EXPECT_EQ(lower_case("A.TXT"), "a.txt");
  EXPECT_EQ(lower_case("\xC4\xB0.txt"), "i\xCC\x87.txt");  // İ gives i and a combining dot
  EXPECT_EQ(lower_case("I"), "i");
  EXPECT_EQ(lower_case("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ
}

TEST(FileDescriptors, ReadStrictly) {
  auto parse = [](std::string_view text) { return json::parse_strict(text).value(); };
  auto ok = read_file_descriptor(parse(R"({"size":5,"folder":"Docs","name":"a.txt","extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (FileDescriptor{"a.txt", "Docs", 5, std::nullopt}));
  auto timed = read_file_descriptor(parse(R"({"name":"a","folder":"","size":18446744073709551615,"modifiedAt":1700000000123})"));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->size, UINT64_MAX);
  EXPECT_EQ(timed->modified_at, 1700000000123u);
  EXPECT_TRUE(read_file_descriptor(parse(R"({"name":"a","folder":"","size":1,"modifiedAt":null})")));
  for (const char* bad : {R"({"name":"a","folder":"","size":5.0})", R"({"name":"a","folder":"","size":-1})",
                          R"({"name":"a","folder":"","size":"5"})", R"({"name":"a","size":5})",
                          R"({"folder":"","size":5})", R"({"name":"a","folder":""})",
                          R"({"name":"a","folder":"","size":1,"modifiedAt":5.0})",
                          R"({"name":"a","folder":"","size":1,"modifiedAt":-5})", R"({"name":1,"folder":"","size":1})",
                          R"([])"}) {
    EXPECT_FALSE(read_file_descriptor(parse(bad))) << bad;
  }
  EXPECT_FALSE(read_file_descriptors(parse(R"({"name":"a"})")));
  const FileDescriptor d{"a.txt", "Docs", 5, 7};
  EXPECT_EQ(write_file_descriptor(d).dump(), R"({"name":"a.txt","folder":"Docs","size":5,"modifiedAt":7})");
  EXPECT_EQ(read_file_descriptor(nlohmann::json::parse(write_file_descriptor(d).dump())).value(), d);
}

class Destination : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-destination-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, std::string_view content = "x") {
    std::ofstream(dir / name) << content;
  }
  fs::path dir;
};

TEST_F(Destination, FreeNames) {
  EXPECT_EQ(free_destination_name(dir, "report.pdf").value(), dir / "report.pdf");
  // A dangling link is taken, as the commit sees it, and so is a name the file system
  // refuses as too long (86 three-byte characters pass the unit rule).
  fs::create_symlink(dir / "missing", dir / "dangling.txt");
  EXPECT_EQ(free_destination_name(dir, "dangling.txt").value(), dir / "dangling (1).txt");
  const std::string cjk = repeat("\xE6\x96\x87", 86);
  EXPECT_EQ(free_destination_name(dir, cjk).value(), dir / (repeat("\xE6\x96\x87", 83) + " (1)"));
  write("report.pdf");
  write("report (1).pdf");
  EXPECT_EQ(free_destination_name(dir, "report.pdf").value(), dir / "report (2).pdf");
  fs::create_directory(dir / "notes");
  EXPECT_EQ(free_destination_name(dir, "notes").value(), dir / "notes (1)");
  // A 159-unit name: the suggestion passes the rule that a later rename applies.
  const std::string long_name = repeat("b", 155) + ".txt";
  write(long_name);
  auto suggested = free_destination_name(dir, long_name);
  ASSERT_TRUE(suggested);
  EXPECT_TRUE(validate_file_name(suggested->filename().string())) << suggested->filename();
  EXPECT_EQ(suggested->filename(), repeat("b", 152) + " (1).txt");
  // All 999 taken.
  write("full");
  for (int n = 1; n <= 999; ++n) write("full (" + std::to_string(n) + ")");
  EXPECT_EQ(free_destination_name(dir, "full").error(), kNoFreeName);
}

TEST_F(Destination, SnapshotsOfWhatStandsThere) {
  EXPECT_EQ(destination_snapshot(dir / "missing").value(), std::nullopt);
  write("a.txt", "hello");
  auto first = destination_snapshot(dir / "a.txt");
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->size, 5u);
  EXPECT_TRUE((*first)->modified);
  EXPECT_EQ(destination_snapshot(dir / "a.txt").value(), *first);

  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  fs::create_symlink(dir / "missing", dir / "dangling.txt");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* name : {"link.txt", "dangling.txt", "folder", "pipe"}) {
    auto outcome = destination_snapshot(dir / name);
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error(), kNotRegular) << name;
  }
  auto denied = destination_snapshot(dir / "a.txt" / "below");
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().find("(os error 20)"), std::string::npos) << denied.error();

  // Another file at the same name with the same size and time: a different inode.
  write("b.txt", "HELLO");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "b.txt").c_str(), times, 0), 0);
  fs::rename(dir / "b.txt", dir / "a.txt");
  auto replaced = destination_snapshot(dir / "a.txt");
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->size, (*first)->size);
  EXPECT_EQ((*replaced)->modified, (*first)->modified);
  EXPECT_NE(**replaced, **first);
}

// Something else swapped in between the look and the open: a pipe never holds the
// snapshot (it would wait for a writer for ever), a link is never followed.
TEST_F(Destination, SwappedInPipesAndLinksAnswerAtOnce) {
  write("target", "data");
  write("elsewhere", "other");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "elsewhere", dir / "link");
  for (const char* other : {"pipe", "link"}) {
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done.load()) ASSERT_TRUE(platform::exchange_paths(dir / "target", dir / other));
    });
    int snapshots = 0;
    for (int i = 0; i < 3000; ++i) {
      auto outcome = destination_snapshot(dir / "target");
      if (outcome) {
        ASSERT_TRUE(*outcome);
        EXPECT_EQ((*outcome)->size, 4u);
        ++snapshots;
      } else {
        ASSERT_EQ(outcome.error(), kNotRegular) << other;
      }
    }
    done = true;
    swapper.join();
    // Put the regular file back at the name for the next round.
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "target").c_str(), &st), 0);
    if (!S_ISREG(st.st_mode)) ASSERT_TRUE(platform::exchange_paths(dir / "target", dir / other));
    (void)snapshots;
  }
}

TEST(DisplayPath, InvalidBytesShowAsReplacementCharacters) {
  EXPECT_EQ(display_path("/home/user/Downloads"), "/home/user/Downloads");
  EXPECT_EQ(display_path(std::string("/tmp/a\xFF" "b")), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(display_path(std::string("/tmp/\xE2\x82")), "/tmp/\xEF\xBF\xBD");
  EXPECT_EQ(display_path(std::string("\\\\?\\C:\\x")), "C:\\x");
  EXPECT_EQ(display_path("/tmp/\xC3\xA9"), "/tmp/\xC3\xA9");
}

}  // namespace
}  // namespace velto::file_transfer
