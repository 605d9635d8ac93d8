/*
 * Tests the saved refresh secrets of the account and of the host. The account tests save, load and
 * clear records in a temporary directory and compare the raw file text as well as the results. The
 * host test covers the argument checks and the refusal that follows them on this platform.
 */
#include "account_refresh.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace velto::account {
namespace {

namespace fs = std::filesystem;

// Each test gets its own root directory, removed afterwards. The account directory below it is
// only named here, so a test starts without it and either the store or the test creates it.
class AccountRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/velto-account-XXXXXX";
    root = mkdtemp(tmpl);
    dir = root / "velto" / "account";
  }
  void TearDown() override { fs::remove_all(root); }
  // Returns the bytes on disk without going through the loader. A missing file reads as empty
  // text.
  std::string stored() {
    std::ifstream in(dir / "refresh-v1", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root, dir;
  // Takes the second entry of the list, so the list must hold at least two.
  const std::string server = std::string(service_base_urls()[1]);
  const std::string token = std::string(43, 'A');
  // 26 letters, "_-", ten digits and five capitals make 43 characters, the same length as the
  // other token, and cover both punctuation marks.
  const std::string token2 = "abcdefghijklmnopqrstuvwxyz_-0123456789ABCDE";
};

TEST_F(AccountRefresh, RoundTripsAndClears) {
  // Nothing has been saved and the directory does not exist yet: loading succeeds with no record
  // instead of failing.
  auto empty = load_account_refresh(dir);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  ASSERT_TRUE(save_account_refresh({server, token, token2}, dir));
  auto loaded = load_account_refresh(dir);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->to_json().dump(), stored());
  EXPECT_EQ((*loaded)->next_refresh_token, token2);

  ASSERT_TRUE(save_account_refresh({server, token, std::nullopt}, dir));
  // Pins the key order and the spacing, and that an absent next token is written as null instead
  // of being left out.
  EXPECT_EQ(stored(), "{\"server\":\"" + server + "\",\"refresh_token\":\"" + token + "\",\"next_refresh_token\":null}");

  ASSERT_TRUE(clear_account_refresh(dir));
  // Clearing leaves a file holding the text "null", which then loads as no record.
  EXPECT_EQ(stored(), "null");
  auto cleared = load_account_refresh(dir);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
}

TEST_F(AccountRefresh, InvalidValuesAreRefusedAndTheOldRecordStays) {
  ASSERT_TRUE(save_account_refresh({server, token, std::nullopt}, dir));
  const std::string before = stored();
  // Each entry breaks one rule of an otherwise valid record: a token of 42 or 44 characters, a
  // plus, slash or equals sign at the right length of 43, a server with a trailing slash or
  // outside the list, and a next token that is too short.
  const AccountRefreshSecret bad[] = {
      {server, std::string(42, 'A'), std::nullopt},
      {server, std::string(44, 'A'), std::nullopt},
      {server, std::string(42, 'A') + "+", std::nullopt},
      {server, std::string(42, 'A') + "/", std::nullopt},
      {server, std::string(42, 'A') + "=", std::nullopt},
      {server + "/", token, std::nullopt},
      {"https://example.org", token, std::nullopt},
      {server, token, std::string(42, 'b')},
  };
  for (const auto& s : bad) {
    auto r = save_account_refresh(s, dir);
    ASSERT_FALSE(r) << s.refresh_token << " " << s.server;
    EXPECT_EQ(r.error(), "account_persistence_failed");
  }
  // Compared once after all the refusals, so a bad save that altered the file in any round would
  // show here.
  EXPECT_EQ(stored(), before);
}

TEST_F(AccountRefresh, EditedRecordsFailToLoad) {
  ASSERT_TRUE(save_account_refresh({server, token, std::nullopt}, dir));
  // In order: an unknown key, a missing token, text after the object, a token that is too short,
  // and an array in place of the object.
  const std::string cases[] = {
      "{\"server\":\"" + server + "\",\"refresh_token\":\"" + token + "\",\"next_refresh_token\":null,\"x\":1}",
      "{\"server\":\"" + server + "\"}",
      "{\"server\":\"" + server + "\",\"refresh_token\":\"" + token + "\"} x",
      "{\"server\":\"" + server + "\",\"refresh_token\":\"short\"}",
      "[]",
  };
  for (const auto& text : cases) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // it is loaded.
    std::ofstream(dir / "refresh-v1", std::ios::binary | std::ios::trunc) << text;
    auto r = load_account_refresh(dir);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "account_persistence_failed");
  }
  // The counterpart to the refused edits: trailing spaces and a newline are accepted, and a record
  // without the next token's key loads as having none.
  std::ofstream(dir / "refresh-v1", std::ios::binary | std::ios::trunc)
      << "{\"server\":\"" + server + "\",\"refresh_token\":\"" + token + "\"}  \n";
  auto without_next = load_account_refresh(dir);
  ASSERT_TRUE(without_next && *without_next);
  EXPECT_FALSE((*without_next)->next_refresh_token);
}

TEST_F(AccountRefresh, StoreFailuresHaveTheirOwnCodes) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));  // not private: the store refuses it
  EXPECT_EQ(save_account_refresh({server, token, std::nullopt}, dir).error(), "account_persistence_failed");
  EXPECT_EQ(load_account_refresh(dir).error(), "account_persistence_failed");
  // The same directory problem gets a different code when clearing, so a failed logout can be told
  // from a failed save or load.
  EXPECT_EQ(clear_account_refresh(dir).error(), "account_logout_failed");
}

TEST(HostRefresh, ChecksThenWindowsOnly) {
  const std::string token(20, 't');
  // Either flag being false is enough for the refusal, even though the secret itself is valid.
  EXPECT_EQ(save_host_refresh(false, true, "s", token).error(), "host_main_window_required");
  EXPECT_EQ(save_host_refresh(true, false, "s", token).error(), "host_main_window_required");
  // These lines mark the limits: a token of 19 characters is too short and a first text of 513 too
  // long. With 512 for both, the call passes the checks and reaches "Windows only".
  EXPECT_EQ(save_host_refresh(true, true, "s", std::string(19, 't')).error(), "Invalid Host refresh secret");
  EXPECT_EQ(save_host_refresh(true, true, std::string(513, 's'), token).error(), "Invalid Host refresh secret");
  EXPECT_EQ(save_host_refresh(true, true, std::string(512, 's'), std::string(512, 't')).error(), "Windows only");
  EXPECT_EQ(load_host_refresh(false, true).error(), "host_main_window_required");
  EXPECT_EQ(load_host_refresh(true, true).error(), "Windows only");
  EXPECT_EQ(clear_host_refresh(false).error(), "host_main_window_required");
  EXPECT_EQ(clear_host_refresh(true).error(), "Windows only");
}

}  // namespace
}  // namespace velto::account
