// Names the receiving file system refuses or already holds under another kind of
// entry, taken through the whole receive road (plan, decision, receive, commit) in a
// real folder: a name too long for the file system, a numbered alternative that would
// become too long, and dangling links where a name looks free.
#include <gtest/gtest.h>

#include <unistd.h>

#include "file_transfer/file_name.h"
#include "file_transfer/receive_plan.h"
#include "support/file_receive_fixture.h"

namespace velto::file_transfer {
namespace {

using namespace testing;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string kCjk = "\xE6\x96\x87";  // one character, three bytes

class ReceiveNames : public ReceiveFixture {
 protected:
  void SetUp() override {
    ReceiveFixture::SetUp();
    fs::create_directories(folder);
    **state->folder_choice.lock() = ReceiveFolderChoice{kSession, fs::canonical(folder)};
  }
  Result<Json> prepare(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    std::vector<FileDescriptor> descriptors;
    for (const auto& [name, size] : files) descriptors.push_back({name, "", size, std::nullopt});
    return prepare_file_receive_plan(*state, PrepareRequest{kSession, kReservation, kBatch, std::move(descriptors)});
  }
  Result<Json> decide(std::uint64_t index, const std::string& choice, std::optional<std::string> name = {}) {
    return resolve_file_receive_plan(*state, ResolveRequest{kSession, kBatch, index, choice, std::move(name)});
  }
  // One file of the ready plan, received whole; the answer of finish.
  Result<Json> receive_entry(const std::string& transfer, const std::string& name,
                             const std::vector<std::uint8_t>& bytes, std::uint64_t index, std::uint64_t total) {
    auto begun = begin(name, bytes.size(), transfer, kBatch, index, total);
    if (!begun) return fail(begun.error());
    send(bytes, kMaxChunkBytes, transfer);
    return finish(sha256_hex(bytes), transfer);
  }
};

TEST_F(ReceiveNames, NamesTooLongForTheFileSystemAskForADecisionWhoseSuggestionSaves) {
  // 86 characters pass the unit rule but are 258 bytes, more than a name may hold;
  // 84 characters (252 bytes) fit, but their first alternative "… (1)" would not.
  const std::string too_long = repeat(kCjk, 86);
  const std::string existing = repeat(kCjk, 84);
  ASSERT_TRUE(validate_file_name(too_long));
  const std::vector<std::uint8_t> old_bytes = {1, 2, 3};
  write_all(folder / existing, old_bytes);
  const auto first = pattern(5000, 1);
  const auto second = pattern(7000, 2);

  auto view = prepare({{too_long, first.size()}, {existing, second.size()}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE((*view)["ready"]);
  const Json& a = (*view)["files"][0];
  const Json& b = (*view)["files"][1];
  EXPECT_TRUE(a["needsDecision"]);
  EXPECT_FALSE(a["canOverwrite"]);
  EXPECT_TRUE(b["needsDecision"]);
  EXPECT_TRUE(b["canOverwrite"]);
  const std::string cut = repeat(kCjk, 83) + " (1)";  // 253 bytes
  EXPECT_EQ(a["suggestedName"], cut);
  EXPECT_EQ(b["suggestedName"], cut);

  auto renamed = decide(0, "rename", a["suggestedName"].get<std::string>());
  ASSERT_TRUE(renamed) << renamed.error();
  // The first entry now holds that name: the second is offered the next one.
  const std::string next = (*renamed)["files"][1]["suggestedName"];
  EXPECT_EQ(next, repeat(kCjk, 83) + " (2)");
  auto ready = decide(1, "rename", next);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE((*ready)["ready"]);

  const std::string t1 = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string t2 = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";
  auto saved1 = receive_entry(t1, too_long, first, 0, 2);
  ASSERT_TRUE(saved1) << saved1.error();
  EXPECT_EQ((*saved1)["state"], "saved");
  EXPECT_EQ((*saved1)["name"], cut);
  auto saved2 = receive_entry(t2, existing, second, 1, 2);
  ASSERT_TRUE(saved2) << saved2.error();
  EXPECT_EQ((*saved2)["name"], next);
  EXPECT_EQ(read_all(folder / cut), first);
  EXPECT_EQ(read_all(folder / next), second);
  EXPECT_EQ(read_all(folder / existing), old_bytes);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{cut, next, existing}));
}

TEST_F(ReceiveNames, ConflictAtCommitOffersAnAlternativeThatFits) {
  // The name was free when planned; the same name appears before the commit.
  const std::string name = repeat(kCjk, 84);
  const auto bytes = pattern(300);
  auto view = prepare({{name, bytes.size()}});
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE((*view)["ready"]);
  auto begun = begin(name, bytes.size());
  ASSERT_TRUE(begun) << begun.error();
  send(bytes);
  write_all(folder / name, {7});
  auto conflict = finish(sha256_hex(bytes));
  ASSERT_TRUE(conflict) << conflict.error();
  ASSERT_EQ((*conflict)["state"], "conflict");
  const std::string suggested = (*conflict)["suggestedName"];
  EXPECT_EQ(suggested, repeat(kCjk, 83) + " (1)");
  auto saved = resolve("rename", suggested);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["state"], "saved");
  EXPECT_EQ(read_all(folder / suggested), bytes);
}

TEST_F(ReceiveNames, DanglingLinksAreTakenNamesAndTheSuggestionIsReallyFree) {
  // Links into nowhere at the name and at its first alternative: neither is offered.
  fs::create_symlink(root / "nowhere", folder / "a.bin");
  fs::create_symlink(root / "nowhere", folder / "a (1).bin");
  const auto bytes = pattern(4000);
  auto view = prepare({{"a.bin", bytes.size()}});
  ASSERT_TRUE(view) << view.error();
  const Json& file = (*view)["files"][0];
  EXPECT_TRUE(file["needsDecision"]);
  EXPECT_FALSE(file["canOverwrite"]);
  EXPECT_EQ(file["suggestedName"], "a (2).bin");
  EXPECT_EQ(decide(0, "overwrite").error(), kNotRegular);
  EXPECT_EQ(decide(0, "rename", "a (1).bin").error(), kNotRegular);
  auto ready = decide(0, "rename", "a (2).bin");
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE((*ready)["ready"]);

  // A dangling link planted at the approved name before the commit: the conflict's
  // suggestion passes it by, and the save under it succeeds.
  auto begun = begin("a.bin", bytes.size());
  ASSERT_TRUE(begun) << begun.error();
  send(bytes);
  fs::create_symlink(root / "nowhere", folder / "a (2).bin");
  auto conflict = finish(sha256_hex(bytes));
  ASSERT_TRUE(conflict) << conflict.error();
  ASSERT_EQ((*conflict)["state"], "conflict");
  EXPECT_EQ((*conflict)["suggestedName"], "a (2) (1).bin");
  auto saved = resolve("rename", "a (2) (1).bin");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["state"], "saved");
  EXPECT_EQ(read_all(folder / "a (2) (1).bin"), bytes);
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  for (const char* link : {"a.bin", "a (1).bin", "a (2).bin"}) {
    EXPECT_TRUE(fs::is_symlink(folder / link)) << link;
  }
}

}  // namespace
}  // namespace velto::file_transfer
