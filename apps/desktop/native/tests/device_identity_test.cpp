/*
 * Tests loading or creating a device identity against real files, and reading a display name from
 * a host name file. The fixture gives each test its own temporary folder; a test lets the loader
 * create identity.json or plants chosen text there first, then checks the result and the bytes
 * left on disk. An IdentitySlot keeps a loaded identity between calls, so a test that wants the
 * file read again must pass a fresh slot.
 */
#include "device_identity.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "velto/common/encoding.h"
#include "velto/test-support/freed_memory.h"  // this program's operator new and delete

namespace velto::identity {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates only the outer folder and fills in the X characters of its writable
    // argument. The inner velto folder is left uncreated, so the loader has to make it unless a
    // test plants a file first.
    char tmpl[] = "/tmp/velto-identity-XXXXXX";
    dir = fs::path(mkdtemp(tmpl)) / "velto";
  }
  void TearDown() override { fs::remove_all(dir.parent_path()); }
  fs::path file() const { return dir / "identity.json"; }
  void plant(const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Uses a new slot on each call, so no earlier result can answer for the file. Success and
  // failure both become one string, told apart by the ERR prefix.
  std::string load(std::string_view name = "desk") {
    IdentitySlot slot;
    auto r = load_or_create_device_identity(slot, name, dir);
    return r ? r->to_json().dump() : "ERR " + r.error();
  }
  fs::path dir;
};

const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";  // RFC 8032 test 1

TEST_F(Identity, CreatedOnceThenOnlyRead) {
  IdentitySlot slot;
  auto first = load_or_create_device_identity(slot, "Work laptop", dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->display_name, "Work laptop");
  EXPECT_EQ(first->platform, "linux");
  EXPECT_EQ(first->device_id.size(), 36u);
  const std::string on_disk = slurp(file());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(on_disk.back(), '}');
  // The public key is not stored; it is derived from the private key at load, so the file cannot
  // hold a mismatching pair.
  EXPECT_EQ(on_disk.find(first->public_key_hex), std::string::npos);

  auto cached = load_or_create_device_identity(slot, "Other name", dir);
  EXPECT_EQ(cached->display_name, "Work laptop");
  // A restart: a fresh slot reads the same file, byte for byte untouched.
  IdentitySlot fresh;
  auto again = load_or_create_device_identity(fresh, "Other name", dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_json(), first->to_json());
  EXPECT_EQ(slurp(file()), on_disk);
}

// Writing and reading the file hand no memory back that still holds the seed's text.
TEST_F(Identity, NoFreedMemoryKeepsTheSeedText) {
  const std::string name(300, 'n');  // a long line: the text grows past several sizes
  plant(persisted_identity_text("6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c", name, "linux", kSeedHex));
  int hits = 0;
  {
    // The watch starts after planting, so strings freed while preparing the file are not counted.
    // The pattern is the first 24 of the seed's 64 digits, so a partial copy counts too.
    testing::FreedMemoryWatch watch(std::string_view(kSeedHex).substr(0, 24));
    IdentitySlot slot;
    auto read = load_or_create_device_identity(slot, "desk", dir);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->public_key_hex, kPublicHex);
    hits = watch.hits();
  }
  EXPECT_EQ(hits, 0) << "reading";

  {
    testing::FreedMemoryWatch watch(std::string_view(kSeedHex).substr(0, 24));
    std::string text = persisted_identity_text("6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c", name, "linux", kSeedHex);
    // The returned text holds the seed and is the caller's to wipe. Hits counted here would come
    // from copies made while the text was built.
    sodium_memzero(text.data(), text.size());
    hits = watch.hits();
  }
  EXPECT_EQ(hits, 0) << "writing";
}

TEST_F(Identity, FileLayoutAndPublicKeyOfTheStoredSeed) {
  plant(persisted_identity_text("{6F1C2A9E-3B7D-4C11-9A8E-0D5E4F3A2B1C}", "Desk \"A\"", "other", kSeedHex));
  // The braced upper-case id comes back hyphenated in lower case. Name and platform come from the
  // file, not from the load argument or the running system, and the derived public key takes the
  // place of the private one.
  EXPECT_EQ(load(), "{\"device_id\":\"6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c\",\"display_name\":\"Desk \\\"A\\\"\","
                    "\"platform\":\"other\",\"public_key_hex\":\"" + kPublicHex + "\"}");
  EXPECT_EQ(persisted_identity_text("id", "n", "linux", "k"),
            "{\n  \"device_id\": \"id\",\n  \"display_name\": \"n\",\n  \"platform\": \"linux\",\n"
            "  \"private_key_hex\": \"k\"\n}");
}

TEST_F(Identity, DamagedFilesAreRefusedAndLeftInPlace) {
  const std::string id = "6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c";
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  std::string g_key = kSeedHex;
  g_key[3] = 'g';
  // The seed cases separate three checks: 63 digits fail as an odd count, 62 digits decode to 31
  // bytes and fail the length check, and a g at index 3 fails as a character. Shorter prefixes
  // leave the exact wording open.
  const Case cases[] = {
      {persisted_identity_text(id, "n", "linux", kSeedHex.substr(0, 63)), "ERR crypto error: Odd number of digits"},
      {persisted_identity_text(id, "n", "linux", kSeedHex.substr(0, 62)), "ERR crypto error: expected 32 bytes"},
      {persisted_identity_text(id, "n", "linux", g_key), "ERR crypto error: Invalid character 'g' at position 3"},
      {"{\"device_id\":\"" + id + "\",\"display_name\":\"n\",\"private_key_hex\":\"" + kSeedHex + "\"}",
       "ERR serialization error: missing field `platform`"},
      {"{\"device_id\":\"nope\",\"display_name\":\"n\",\"platform\":\"linux\",\"private_key_hex\":\"" + kSeedHex + "\"}",
       "ERR serialization error: invalid device_id"},
      {"{\"device_id\":\"" + id + "\",\"device_id\":\"" + id + "\"}", "ERR serialization error: "},
      {persisted_identity_text(id, "n", "linux", kSeedHex) + " trailing", "ERR serialization error: "},
      {"{\"device_id\":\"" + id, "ERR serialization error: "},
      {"", "ERR serialization error: "},
      {"{\"device_id\":\"" + id + "\",\"display_name\":7,\"platform\":\"linux\",\"private_key_hex\":\"" + kSeedHex + "\"}",
       "ERR serialization error: invalid type for field `display_name`"},
  };
  for (const auto& c : cases) {
    plant(c.text);
    std::string got = load();
    EXPECT_EQ(got.rfind(c.error_prefix, 0), 0u) << got << " for " << c.text;
    EXPECT_EQ(slurp(file()), c.text);  // never repaired or replaced
  }
  // An extra member is ignored.
  plant("{\"device_id\":\"" + id + "\",\"display_name\":\"n\",\"platform\":\"linux\",\"extra\":1,\"private_key_hex\":\"" +
        kSeedHex + "\"}");
  EXPECT_EQ(load().rfind("{\"device_id\"", 0), 0u);
}

TEST_F(Identity, UnreadableOrLinkedFilesAreErrorsNotNewIdentities) {
  const std::string text = persisted_identity_text("6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1c", "n", "linux", kSeedHex);
  fs::create_directories(dir);
  std::ofstream(dir / "real.json") << text;
  // The link's target holds a valid identity, so the refusal is caused by the link itself and not
  // by the content.
  fs::create_symlink(dir / "real.json", file());
  EXPECT_EQ(load().rfind("ERR io error: ", 0), 0u);
  EXPECT_TRUE(fs::is_symlink(file()));
  // Removes the link only. Without this step the next write would go through it into real.json.
  fs::remove(file());
  std::ofstream(file()) << text;
  // Needs the privilege to give a file away, as root has; otherwise the assertion ends the test
  // here.
  ASSERT_EQ(::chown(file().c_str(), 12345, 12345), 0);  // another user's file
  EXPECT_EQ(load().rfind("ERR io error: ", 0), 0u);
  EXPECT_EQ(slurp(file()), text);
  fs::remove(file());
  fs::create_directory(file());  // a folder in its place
  EXPECT_EQ(load().rfind("ERR io error: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(Identity, UnwritableDataDirectoryFailsAndTheNextCallTriesAgain) {
  fs::create_directories(dir.parent_path() / "ro");
  dir = dir.parent_path() / "ro" / "velto";
  // A file where the directory should be makes creation fail even for root.
  std::ofstream(dir.parent_path() / "velto") << "x";
  // The same slot serves both calls, which shows that a failed attempt is not kept: once the
  // blocking file is gone, the second call creates the identity.
  IdentitySlot slot;
  auto r = load_or_create_device_identity(slot, "n", dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("io error: ", 0), 0u) << r.error();
  fs::remove(dir.parent_path() / "velto");
  auto retry = load_or_create_device_identity(slot, "n", dir);
  EXPECT_TRUE(retry) << retry.error();
}

TEST_F(Identity, PoisonedSlot) {
  IdentitySlot slot;
  slot.poison_for_test();
  auto r = load_or_create_device_identity(slot, "n", dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

TEST(DeviceDisplayName, TrimsAndAnswersNothingForEmptyNames) {
  char tmpl[] = "/tmp/velto-host-XXXXXX";
  fs::path d = mkdtemp(tmpl);
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // Whitespace is trimmed at the ends only, including the Unicode spaces U+00A0 and U+3000, while
  // the space inside "a b" stays. Bytes that are not UTF-8 give no name, the same answer as for
  // blank, empty or missing files.
  const Case cases[] = {
      {"\n", std::nullopt},
      {"  build-box\n", "build-box"},
      {"\xc2\xa0name\xe3\x80\x80", "name"},
      {"a b\n", "a b"},
      {"\xff\xfe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(d / "hostname", std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(device_display_name(d / "hostname"), c.expected) << c.content;
  }
  EXPECT_EQ(device_display_name(d / "missing"), std::nullopt);
  fs::remove_all(d);
}

}  // namespace
}  // namespace velto::identity
