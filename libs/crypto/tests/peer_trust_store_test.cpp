/*
 * Tests the trust store against real files: a test writes store text by hand or lets the store
 * create it, loads it, changes it and compares the bytes on disk. The JSON helpers build valid
 * text with single parts replaceable, so a case can differ from a good store in one place. Two
 * errors are kept apart throughout: peer_store_invalid for bad content or arguments, and
 * private_record_unavailable for a file or folder whose type, owner, mode or size is refused. The
 * last test also watches freed memory for the private key's text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "velto/common/encoding.h"
#include "velto/crypto/noise.h"
#include "velto/crypto/peer_trust_store.h"
#include "velto/test-support/freed_memory.h"  // this program's operator new and delete

namespace fs = std::filesystem;
using velto::Uuid;
using velto::crypto::PeerTrustStore;

namespace {

// Gives each test its own folder under /tmp. The store's folder inside it is named but not
// created, so a test can start from nothing or set the folder up itself.
class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velto-trust-XXXXXX";
    root_ = mkdtemp(pattern);
    ::chmod(root_.c_str(), 0700);
    dir_ = root_ / "peer-security";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file() const { return dir_ / "peer-trust-v1"; }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_file(const std::string& text, mode_t mode = 0600) {
    // Modes are set with chmod because the modes given at creation are cut down by the process
    // umask. A default that left the folder open to others would make the store refuse it for the
    // wrong reason.
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    // The unnamed stream is closed at the end of this statement, so the text is written out before
    // the mode changes.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    ::chmod(file().c_str(), mode);
  }

  fs::path root_;
  fs::path dir_;
};

// 64 hex digits, the text of a 32-byte key with every byte 0xaa.
const std::string kKey(64, 'a');
const std::string kPinKey = std::string(62, '0') + "0b";

// The arguments are pasted in unescaped: a name must already be valid JSON text, and extra has to
// begin with its own comma.
std::string pin_json(const std::string& id, const std::string& name = "Desk", const std::string& key = kPinKey,
                     const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","publicKey":")" + key + R"(","trustedAt":5)" + extra + "}";
}

// version is text so that a case can pass a quoted 1, and peers takes finished pin objects joined
// by commas.
std::string store_json(const std::string& peers = "", const std::string& key = kKey, const std::string& version = "1",
                       const std::string& extra = "") {
  return R"({"version":)" + version + R"(,"privateKey":")" + key + R"(","peers":[)" + peers +
         R"(],"requireFirstUseCode":false)" + extra + "}";
}

std::string many_pins(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char id[40];
    // The counter fills the last twelve digits, so the ids run from ...000000000001 upwards and
    // never repeat. The buffer's 40 bytes hold the 36 characters and the closing zero.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
    if (i) out += ",";
    out += pin_json(id);
  }
  return out;
}

TEST_F(TrustStoreTest, FirstLoadCreatesACompactPrivateFileAndLaterLoadsKeepTheKey) {
  auto store = PeerTrustStore::load_or_create(dir_);
  ASSERT_TRUE(store) << store.error();
  const std::string text = read_file();
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // rfind with position 0 can only match at the start, so this is a starts-with test.
  EXPECT_EQ(text.rfind(R"({"version":1,"privateKey":")", 0), 0u);
  EXPECT_NE(text.find(R"(","peers":[],"requireFirstUseCode":false})"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = PeerTrustStore::load_or_create(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key_hex(), store->public_key_hex());
  EXPECT_EQ(store->public_key_hex().size(), 64u);
  // A second load must only read: the same bytes show that no new key was made and nothing was
  // reformatted.
  EXPECT_EQ(read_file(), text);
}

TEST_F(TrustStoreTest, PublicKeyIsTheX25519KeyOfTheStoredPrivateKey) {
  write_file(store_json());
  auto store = PeerTrustStore::load_or_create(dir_);
  ASSERT_TRUE(store) << store.error();
  std::array<std::uint8_t, 32> priv{};
  // The same bytes that the stored text of 64 letters a stands for, so the expected public key is
  // worked out without the store.
  priv.fill(0xaa);
  auto pair = velto::crypto::noise::keypair_from_private(priv);
  EXPECT_EQ(store->public_key_hex(), velto::hex_encode(pair.public_key));
}

TEST_F(TrustStoreTest, InvalidContentIsRefusedAndTheFileLeftAlone) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not json", "{\"version\":1,"},
      {"trailing bytes", store_json() + "x"},
      {"duplicate key", R"({"version":1,"version":1,"privateKey":")" + kKey + R"(","peers":[],"requireFirstUseCode":false})"},
      {"duplicate pin key", store_json(R"({"id":")" + id + R"(","id":")" + id + R"(","name":"","publicKey":")" + kPinKey + R"(","trustedAt":1})")},
      {"version 2", store_json("", kKey, "2")},
      {"version as text", store_json("", kKey, "\"1\"")},
      {"129 pins", store_json(many_pins(129))},
      {"all-zero key", store_json("", std::string(64, '0'))},
      {"62-digit key", store_json("", std::string(62, 'a'))},
      {"non-hex key", store_json("", std::string(63, 'a') + "g")},
      {"same id twice", store_json(pin_json(id) + "," + pin_json(id))},
      {"nil id", store_json(pin_json("00000000-0000-0000-0000-000000000000"))},
      {"id not a uuid", store_json(pin_json("desk"))},
      {"257-byte name", store_json(pin_json(id, std::string(257, 'n')))},
      {"63-digit pin key", store_json(pin_json(id, "Desk", std::string(63, 'b')))},
      {"extra key in store", store_json("", kKey, "1", R"(,"x":1)")},
      {"extra key in pin", store_json(pin_json(id, "Desk", kPinKey, R"(,"x":1)"))},
      {"missing key", R"({"version":1,"privateKey":")" + kKey + R"(","peers":[]})"},
      {"flag as number", R"({"version":1,"privateKey":")" + kKey + R"(","peers":[],"requireFirstUseCode":0})"},
      {"trustedAt as text", store_json(R"({"id":")" + id + R"(","name":"","publicKey":")" + kPinKey + R"(","trustedAt":"1"})")},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto store = PeerTrustStore::load_or_create(dir_);
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error(), "peer_store_invalid") << c.what;
    // A refused file must stay as it was. Replacing it with a fresh one would lose the device's
    // key and its pins.
    EXPECT_EQ(read_file(), c.text) << c.what;
  }
}

TEST_F(TrustStoreTest, UnsafeFilesAreRefusedWithoutTouchingThem) {
  // The content is valid, so in the cases that use it only the state of the file or folder can
  // cause the refusal.
  const std::string good = store_json();
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"symbolic link", [&] {
         write_file(good);
         fs::rename(file(), dir_ / "target");
         fs::create_symlink(dir_ / "target", file());
       }},
      {"second hard link", [&] {
         write_file(good);
         fs::create_hard_link(file(), dir_ / "other-link");
       }},
      {"other owner", [&] {
         write_file(good);
         // Giving a file to another user needs root rights, so this case can't be set up from an
         // ordinary account.
         ASSERT_EQ(::chown(file().c_str(), 4242, 4242), 0);
       }},
      {"group readable", [&] { write_file(good, 0640); }},
      {"oversize", [&] { write_file(std::string(1048577, ' ')); }},
      {"a folder", [&] {
         fs::create_directories(file());
       }},
      {"folder open to others", [&] {
         write_file(good);
         ::chmod(dir_.c_str(), 0755);
       }},
  };
  for (const auto& c : cases) {
    // Earlier cases leave links, foreign owners or a folder in the file's place, so each one
    // starts from an empty location.
    fs::remove_all(dir_);
    c.make();
    struct stat before {};
    // lstat looks at the link itself. stat would follow it and miss a link that had been replaced.
    ASSERT_EQ(::lstat(file().c_str(), &before), 0) << c.what;
    auto store = PeerTrustStore::load_or_create(dir_);
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error(), "private_record_unavailable") << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(file().c_str(), &after), 0) << c.what;
    // A rewrite through a temporary file and a rename would change the inode even if the content
    // stayed equal.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
    EXPECT_EQ(after.st_size, before.st_size) << c.what;
  }
}

TEST_F(TrustStoreTest, UpperCaseHexReadsAndOnlyThePrivateKeyIsRewrittenInLowerCase) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const std::string upper_pin = std::string(62, 'C') + "0D";
  // The doubled backslash puts the JSON escape \t in the file, which the parser turns into a real
  // tab and saving turns back into the escape.
  write_file(store_json(pin_json(id, "Tab\\tName", upper_pin), std::string(64, 'A')));
  auto store = PeerTrustStore::load_or_create(dir_);
  ASSERT_TRUE(store) << store.error();
  auto key = store->find_pin(*Uuid::parse(id));
  // There are two layers: the outer result says whether the lookup worked, the inner optional
  // whether the id is pinned.
  ASSERT_TRUE(key && key->has_value());
  EXPECT_EQ((**key)[0], 0xcc);
  // Changing the flag forces a save. The private key is written again from its bytes, so it comes
  // out in lower case, while the pin's key keeps the letters it was read with.
  ASSERT_TRUE(store->set_require_first_use_code(true));
  EXPECT_EQ(read_file(), R"({"version":1,"privateKey":")" + std::string(64, 'a') + R"(","peers":[{"id":")" + id +
                             R"(","name":"Tab\tName","publicKey":")" + upper_pin +
                             R"(","trustedAt":5}],"requireFirstUseCode":true})");
  EXPECT_EQ(store->pins().at(0).name, "Tab\tName");
}

TEST_F(TrustStoreTest, PinningFirstUseSameKeyChangedKeyAndAFullStore) {
  // One short of the limit of 128, so the first new pin fits and the next does not.
  write_file(store_json(many_pins(127)));
  auto store = PeerTrustStore::load_or_create(dir_);
  ASSERT_TRUE(store) << store.error();
  velto::crypto::noise::PublicKey a{}, b{};
  a.fill(1);
  b.fill(2);
  const Uuid newcomer = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
  const Uuid late = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002");

  // A 256-byte name is the longest accepted, and a negative time is stored as given.
  ASSERT_TRUE(store->pin(newcomer, std::string(256, 'n'), a, -7));
  EXPECT_EQ(store->pins().size(), 128u);
  EXPECT_NE(read_file().find(R"(","publicKey":")" + velto::hex_encode(a) + R"(","trustedAt":-7})"), std::string::npos);

  EXPECT_TRUE(store->pin(newcomer, "other name", a, 9));  // same key: nothing to do
  // The store is full by now, yet the answer is the key change: a known id is compared with its
  // pin before space matters.
  auto changed = store->pin(newcomer, "Desk", b, 9);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "peer_key_changed");
  auto full = store->pin(late, "Desk", a, 9);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "peer_store_full");

  // A tab, the delete character and U+0085 written as UTF-8 are control characters, which pin
  // refuses even though a loaded file may hold an escaped tab. The store is still full, so the
  // name is checked before the space.
  for (const char* bad : {"tab\there", "del\x7f", "c1\xc2\x85"}) {
    auto r = store->pin(late, bad, a, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "peer_store_invalid") << bad;
  }
  auto nil = store->pin(Uuid(), "Desk", a, 1);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error(), "peer_store_invalid");
}

TEST_F(TrustStoreTest, ForgetRewritesAndAFailedSaveChangesNothingInMemory) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  write_file(store_json(pin_json(id)));
  auto store = PeerTrustStore::load_or_create(dir_);
  ASSERT_TRUE(store);
  const std::string before = read_file();
  // Forgetting an unknown id succeeds and leaves the file's bytes as they were.
  ASSERT_TRUE(store->forget(*Uuid::parse("99999999-2222-4333-8444-555555555555")));
  EXPECT_EQ(read_file(), before);

  ::chmod(dir_.c_str(), 0750);  // the writer refuses a folder others may enter
  auto forgot = store->forget(*Uuid::parse(id));
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error(), "private_record_unavailable");
  // The save failed, so the pin must still be there in memory. If it were gone, the running store
  // and the file would disagree until the next load.
  EXPECT_EQ(store->pins().size(), 1u);
  auto policy = store->set_require_first_use_code(true);
  ASSERT_FALSE(policy);
  EXPECT_FALSE(store->require_first_use_code());

  ::chmod(dir_.c_str(), 0700);
  // The same object works again once the folder is private, so a failed save does not leave it
  // unusable.
  ASSERT_TRUE(store->forget(*Uuid::parse(id)));
  EXPECT_TRUE(store->pins().empty());
  EXPECT_NE(read_file().find(R"("peers":[])"), std::string::npos);
}

TEST_F(TrustStoreTest, AnUnusableFolderGeneratesNoKey) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0777);
  auto store = PeerTrustStore::load_or_create(dir_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "private_record_unavailable");
  // The refusal comes before anything is written, so no key ends up in a folder that others can
  // change.
  EXPECT_FALSE(fs::exists(file()));
}

// Saving (the output grows as it is written) and loading (the parser's buffers and tree)
// hand no memory back that still holds the private key's text.
TEST_F(TrustStoreTest, NoFreedMemoryKeepsThePrivateKeyText) {
  auto store = PeerTrustStore::load_or_create(dir_);
  ASSERT_TRUE(store) << store.error();
  // Made before the watch starts and freed after it ends, so the test's own copy of the text is
  // not counted as a hit.
  const std::string key_hex = velto::hex_encode(store->private_key().span());
  velto::crypto::noise::PublicKey peer{};
  peer[0] = 7;
  int hits = 0;
  {
    // Watching for the first 24 digits, not all 64, also finds a buffer that holds only the
    // beginning of the key.
    velto::testing::FreedMemoryWatch watch(std::string_view(key_hex).substr(0, 24));
    for (int i = 0; i < 8; ++i) {
      // The names grow from 6 to 216 characters, so successive saves have different lengths and
      // the output buffer is made to grow at different points. All of them stay under the 256-byte
      // limit.
      std::string name = "Desk " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 30, 'x');
      ASSERT_TRUE(store->pin(*Uuid::parse("6f1c2a9e-3b7d-4c11-9a8e-0d5e4f3a2b1" + std::to_string(i)), name, peer, 5));
    }
    auto loaded = PeerTrustStore::load_or_create(dir_);
    ASSERT_TRUE(loaded) << loaded.error();
    // Compared as bytes: a hex text made here would itself be freed while watched.
    EXPECT_EQ(std::memcmp(loaded->private_key().data(), store->private_key().data(), 32), 0);
    EXPECT_EQ(loaded->pins().size(), 8u);
    // Read while the watch still exists and checked after the block, so the check's own
    // allocations are not watched.
    hits = watch.hits();
  }
  EXPECT_EQ(hits, 0);
  // Shows that the watched text really was what the store wrote. Without this, zero hits could
  // just mean that the key is stored in another form.
  EXPECT_NE(read_file().find(R"("privateKey":")" + key_hex + R"(","peers":[{)"), std::string::npos);
}

}  // namespace
