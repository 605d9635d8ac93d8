// Receive plans in a temporary folder with a temporary XDG_CONFIG_HOME: the folder,
// name checks, lower-case duplicates, suggestions and the decision table, one plan per
// process across sessions, and the download directory's lookup.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unicode/locid.h>

#include "file_transfer/file_name.h"
#include "file_transfer/receive_plan.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"
#include "support/host_input_fakes.h"

namespace velto::file_transfer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kResA = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string kResB = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
const std::string kBatch = "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}";

class ReceivePlans : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-plan-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    downloads = root / "Downloads";
    fs::create_directories(root / "config");
    write_user_dirs("XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    FileTransferOptions options;
    options.clock = clock;
    options.lan_check = [](const std::string&, std::string_view, host_input::LanUse, Instant d) -> Result<Instant> {
      return d;
    };
    state = std::make_shared<FileTransferState>(std::move(options));
    open(kA);
    open(kB);
    ASSERT_TRUE(claim_file_transfer(*state, kA, kResA));
  }
  void TearDown() override { fs::remove_all(root); }

  void write_user_dirs(const std::string& text) { std::ofstream(root / "config" / "user-dirs.dirs") << text; }
  void open(const std::string& id, std::uint64_t max_bytes = 262144000) {
    FileSessionRequest r{id, "host", true, true, 30000, max_bytes};
    auto deadline = check_file_session_request(*state, r);
    ASSERT_TRUE(deadline);
    ASSERT_TRUE(apply_file_session_request(*state, r, *deadline));
  }
  void touch(const fs::path& path) { std::ofstream(path) << "old"; }
  Result<Json> prepare(std::vector<FileDescriptor> files, const std::string& session = kA,
                       const std::string& reservation = kResA, const std::string& batch = kBatch) {
    return prepare_file_receive_plan(*state, PrepareRequest{session, reservation, batch, std::move(files)});
  }
  Result<Json> resolve(std::uint64_t index, const std::string& choice, std::optional<std::string> name = std::nullopt,
                       const std::string& batch = kBatch) {
    return resolve_file_receive_plan(*state, ResolveRequest{kA, batch, index, choice, std::move(name)});
  }
  static std::vector<FileDescriptor> named(std::initializer_list<std::string> names) {
    std::vector<FileDescriptor> files;
    for (const auto& n : names) files.push_back({n, "", 10, std::nullopt});
    return files;
  }

  std::shared_ptr<host_input::testing::FakeClock> clock = std::make_shared<host_input::testing::FakeClock>();
  std::shared_ptr<FileTransferState> state;
  fs::path root, downloads;
};

TEST_F(ReceivePlans, CaseDuplicatesAndCrowdedNames) {
  auto view = prepare(named({"a.txt", "A.TXT"}));
  ASSERT_TRUE(view) << view.error();
  const std::string folder = fs::canonical(downloads).string();
  EXPECT_EQ(view->dump(),
            Json::parse(R"({"batchId":")" + kBatch + R"(","folder":")" + folder + R"(","ready":false,"files":[)"
                        R"({"index":0,"name":"a.txt","targetName":"a.txt","size":10,"needsDecision":false,"canOverwrite":false,"suggestedName":"a.txt"},)"
                        R"({"index":1,"name":"A.TXT","targetName":"A.TXT","size":10,"needsDecision":true,"canOverwrite":false,"suggestedName":"A (1).TXT"}]})")
                .dump());

  touch(downloads / "report.pdf");
  touch(downloads / "report (1).pdf");
  auto crowded = prepare(named({"report.pdf"}));
  ASSERT_TRUE(crowded) << crowded.error();
  const Json& file = (*crowded)["files"][0];
  EXPECT_TRUE(file["needsDecision"]);
  EXPECT_TRUE(file["canOverwrite"]);
  EXPECT_EQ(file["suggestedName"], "report (2).pdf");

  // Full Unicode lower-casing: İ and i + combining dot are one name.
  auto dotted = prepare(named({"\xC4\xB0.txt", "i\xCC\x87.txt"}));
  ASSERT_TRUE(dotted) << dotted.error();
  EXPECT_FALSE((*dotted)["files"][0]["needsDecision"]);
  EXPECT_TRUE((*dotted)["files"][1]["needsDecision"]);

  // The process locale does not change the mapping.
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  (void)std::setlocale(LC_ALL, "tr_TR.UTF-8");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  auto turkish = prepare(named({"I.txt", "i.txt"}));
  icu::Locale::setDefault(before, status);
  (void)std::setlocale(LC_ALL, "C");
  ::unsetenv("LANG");
  ASSERT_TRUE(turkish) << turkish.error();
  EXPECT_TRUE((*turkish)["files"][1]["needsDecision"]);
  EXPECT_EQ((*turkish)["files"][1]["suggestedName"], "i (1).txt");

  // A 159-unit name beside itself: the suggestion passes the rule.
  const std::string long_name = std::string(155, 'n') + ".txt";
  touch(downloads / long_name);
  auto long_view = prepare(named({long_name}));
  ASSERT_TRUE(long_view) << long_view.error();
  const std::string suggested = (*long_view)["files"][0]["suggestedName"];
  EXPECT_EQ(suggested, std::string(152, 'n') + " (1).txt");
  EXPECT_TRUE(validate_file_name(suggested));
}

TEST_F(ReceivePlans, DecisionTable) {
  fs::create_directories(downloads);
  touch(downloads / "x.txt");
  ASSERT_TRUE(prepare(named({"x.txt", "y.txt", "Y.txt"})));
  struct Row {
    std::uint64_t index;
    std::string choice;
    std::optional<std::string> name;
    std::string error;  // "" for success
  };
  const Row rows[] = {
      {3, "rename", "n.txt", "Invalid plan index"},
      {0, "Overwrite", std::nullopt, "Invalid receive decision"},
      {2, "Overwrite", std::nullopt, "Name already selected in this batch"},
      {2, "rename", std::nullopt, "Missing new name"},
      {2, "rename", "bad/name", "Invalid file name"},
      {2, "rename", "Y.TXT", "Name already selected in this batch"},
      {2, "rename", "X.txt", ""},  // x.txt is not approved yet, and X.txt is free
      {0, "overwrite", std::nullopt, "Name already selected in this batch"},
      {2, "rename", "z.txt", ""},
      {0, "rename", "x.txt", "Destination already exists"},
  };
  for (const Row& row : rows) {
    auto outcome = resolve(row.index, row.choice, row.name);
    if (row.error.empty()) {
      EXPECT_TRUE(outcome) << row.choice << " " << outcome.error();
    } else {
      ASSERT_FALSE(outcome) << row.choice << " " << row.index;
      EXPECT_EQ(outcome.error(), row.error) << row.index;
    }
  }
  EXPECT_EQ(resolve(0, "overwrite", std::nullopt, "{00000000-0000-4000-8000-000000000000}").error(),
            "Invalid receive plan session");
  fs::remove(downloads / "x.txt");
  EXPECT_EQ(resolve(0, "overwrite").error(), "Destination changed; choose again");
  touch(downloads / "x.txt");
  auto ready = resolve(0, "overwrite");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE((*ready)["ready"]);
  EXPECT_EQ((*ready)["files"][2]["targetName"], "z.txt");
  auto plan = state->receive_plan.lock();
  ASSERT_TRUE(plan && **plan);
  EXPECT_TRUE((**plan)->entries[0].snapshot);
  EXPECT_FALSE((**plan)->entries[2].snapshot);
}

TEST_F(ReceivePlans, BatchLimitsAndIds) {
  const std::vector<FileDescriptor> empty;
  EXPECT_EQ(prepare(empty).error(), kSizeLimit);
  EXPECT_EQ(prepare(std::vector<FileDescriptor>(17, FileDescriptor{"a", "", 1, std::nullopt})).error(), kSizeLimit);
  EXPECT_EQ(prepare({{"a", "", 0, std::nullopt}}).error(), kSizeLimit);
  EXPECT_EQ(prepare({{"a", "", 262144000, std::nullopt}, {"b", "", 1, std::nullopt}}).error(), kSizeLimit);
  EXPECT_TRUE(prepare({{"a", "", 262143999, std::nullopt}, {"b", "", 1, std::nullopt}}));
  EXPECT_EQ(prepare({{"a", "", 1, std::nullopt}}, kA, kResB).error(), kTransferBusy);
  EXPECT_EQ(prepare({{"bad:name", "", 1, std::nullopt}}).error(), "Invalid file name");
  fs::remove_all(downloads);
  EXPECT_EQ(prepare(named({"a"}), kA, kResA, "batch").error(), "Invalid receive plan");
  EXPECT_TRUE(fs::is_directory(downloads));
  // A session whose limit is lower.
  open(kA, 20971520);
  EXPECT_EQ(prepare({{"a", "", 20971521, std::nullopt}}).error(), kSizeLimit);
}

TEST_F(ReceivePlans, OnePlanAcrossSessionsAndTheFolderChoice) {
  ASSERT_TRUE(prepare(named({"a.txt"})));
  // B holds the claim now; A's plan still blocks B's.
  **state->claim.lock() = TransferClaim{kB, kResB};
  EXPECT_EQ(prepare(named({"b.txt"}), kB, kResB).error(), kTransferBusy);
  EXPECT_EQ((**state->receive_plan.lock())->session_id, kA);
  **state->claim.lock() = TransferClaim{kA, kResA};
  auto replaced = prepare(named({"c.txt"}));
  ASSERT_TRUE(replaced);
  EXPECT_EQ((**state->receive_plan.lock())->entries[0].name, "c.txt");

  // Another session's folder choice is ignored and stays; A's own is used.
  const fs::path chosen = root / "chosen";
  **state->folder_choice.lock() = ReceiveFolderChoice{kB, chosen};
  auto view = prepare(named({"d.txt"}));
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["folder"], fs::canonical(downloads).string());
  EXPECT_TRUE(**state->folder_choice.lock());
  **state->folder_choice.lock() = ReceiveFolderChoice{kA, chosen};
  view = prepare(named({"d.txt"}));
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["folder"], fs::canonical(chosen).string());

  // Clear: another session's records stay, the session's go; an empty slot is no failure.
  ASSERT_TRUE(clear_file_receive_plan(*state, kB));
  EXPECT_TRUE(**state->receive_plan.lock());
  ASSERT_TRUE(clear_file_receive_plan(*state, kA));
  EXPECT_FALSE(**state->receive_plan.lock());
  EXPECT_FALSE(**state->folder_choice.lock());
  EXPECT_TRUE(clear_file_receive_plan(*state, kA));
  EXPECT_EQ(resolve(0, "rename", "e.txt").error(), "No receive plan");

  state->receive_plan.poison_for_test();
  EXPECT_EQ(clear_file_receive_plan(*state, kA).error(), kPoisoned);
  EXPECT_EQ(prepare(named({"e.txt"})).error(), kPoisoned);
}

TEST_F(ReceivePlans, DownloadDirectoryLookup) {
  const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("HOME", (root / "home").c_str(), 1);
  struct Row {
    std::string text;
    std::optional<std::string> found;
  };
  const Row rows[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", (root / "home/Downloads").string()},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/a\"\nXDG_DOWNLOAD_DIR=\"/srv/b\"\n", "/srv/b"},
      {"XDG_DOWNLOAD_DIR=\"/srv/a\"\nXDG_DOWNLOAD_DIR=\"relative\"\n", "/srv/a"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    write_user_dirs(row.text);
    auto dir = download_directory();
    if (row.found) {
      ASSERT_TRUE(dir) << row.text;
      EXPECT_EQ(dir->string(), *row.found);
    } else {
      ASSERT_FALSE(dir) << row.text;
      EXPECT_EQ(dir.error(), kUnknownPath);
    }
  }
  // Without XDG_CONFIG_HOME the file is read from ~/.config.
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(download_directory().error(), kUnknownPath);
  fs::create_directories(root / "home/.config");
  std::ofstream(root / "home/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(download_directory().value(), root / "home/Fetched");
  auto fetched = prepare(named({"a"}));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ((*fetched)["folder"], fs::canonical(root / "home/Fetched").string());
  ::setenv("XDG_CONFIG_HOME", (root / "nowhere").c_str(), 1);
  EXPECT_EQ(prepare(named({"a"})).error(), kUnknownPath);
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace velto::file_transfer
