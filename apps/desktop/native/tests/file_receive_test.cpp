// Receiving one file into a hidden part file: the begin checks and the part file's
// name, chunk limits and offsets, a chunk written and then refused, the digest check,
// and a part file changed behind the receiver's back before the finish.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_receive_fixture.h"

namespace velto::file_transfer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using FileReceive = ReceiveFixture;

TEST(Sha256, StreamedDigestMatchesTheStandardVectorsAndCanGoOn) {
  crypto::Sha256 h;
  EXPECT_EQ(h.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string a = "a", bc = "bc";
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
  crypto::Sha256 copy = h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(bc.data()), bc.size()));
  EXPECT_EQ(h.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(copy.hex_digest(), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
}

TEST_F(FileReceive, BeginChecksTheTransferTheBatchAndThePlan) {
  plan_one("a.txt", 5);
  struct Row {
    std::string name;
    std::uint64_t size;
    std::string transfer;
    std::optional<std::string> batch;
    std::optional<std::uint64_t> index, total;
    std::string error;
  } rows[] = {
      {"a.txt", 0, kTransfer, kBatch, 0, 1, "Invalid transfer"},
      {"a.txt", 262144001, kTransfer, kBatch, 0, 1, "Invalid transfer"},
      {"a.txt", 5, "not-a-uuid", kBatch, 0, 1, "Invalid transfer"},
      {"a/b", 5, kTransfer, kBatch, 0, 1, "Invalid file name"},
      {"a.txt", 5, kTransfer, kBatch, 0, 17, "Invalid file batch"},
      {"a.txt", 5, kTransfer, kBatch, 1, 1, "Invalid file batch"},
      {"a.txt", 5, kTransfer, "batch", 0, 1, "Invalid file batch"},
      // No batch arguments: a batch of one whose id is the transfer id.
      {"a.txt", 5, kTransfer, std::nullopt, std::nullopt, std::nullopt, "Receive plan not approved"},
      {"a.txt", 5, kTransfer, "886313E1-3B8A-5372-9B90-0C9AEE199E5D", 0, 1, "Receive plan not approved"},
      {"a.txt", 5, kTransfer, kBatch, 0, 2, "Receive plan not approved"},
      {"A.txt", 5, kTransfer, kBatch, 0, 1, "Receive manifest changed"},
      {"a.txt", 6, kTransfer, kBatch, 0, 1, "Receive manifest changed"},
  };
  for (const Row& r : rows) {
    auto answer = begin(r.name, r.size, r.transfer, r.batch, r.index, r.total);
    ASSERT_FALSE(answer) << r.error;
    EXPECT_EQ(answer.error(), r.error);
  }
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(active());

  // The plan's session in another case is another session.
  plan({ReceivePlanEntry{"a.txt", "a.txt", {}, 5, true}}, kBatch, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(begin("a.txt", 5).error(), "Receive plan not approved");
  plan({ReceivePlanEntry{"a.txt", "a.txt", {}, 5, false}});
  EXPECT_EQ(begin("a.txt", 5).error(), "Receive plan not approved");
  **state->receive_plan.lock() = std::nullopt;
  EXPECT_EQ(begin("a.txt", 5).error(), "No receive plan");

  // Defaults: the transfer id is the batch id.
  plan({ReceivePlanEntry{"a.txt", "a.txt", {}, 5, true}}, kTransfer);
  auto begun = begin("a.txt", 5, kTransfer, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ((*begun)["folder"], folder.string());
  EXPECT_EQ((*begun)["folderLabel"], "Downloads");
  EXPECT_TRUE(fs::is_regular_file(part()));
  EXPECT_EQ(begin("a.txt", 5, kTransfer, std::nullopt).error(), "Transfer already active");
  cancel_file_receive(*state, kOtherSession);
  EXPECT_TRUE(active());
  cancel_file_receive(*state, kTransfer);
  EXPECT_FALSE(active());
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
}

TEST_F(FileReceive, PartFileCarriesTheTransferIdAsGivenAndTheLargestSizePasses) {
  for (const std::string id : {"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", "6BA7B8109DAD11D180B400C04FD430C8"}) {
    plan({ReceivePlanEntry{"big.bin", "big.bin", {}, 262144000, true}});
    auto begun = begin("big.bin", 262144000, id);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(entries(folder), std::vector<std::string>{"." + id + ".part"});
    cancel_file_receive(*state, id);
    EXPECT_EQ(entries(folder), std::vector<std::string>{});
  }
}

TEST_F(FileReceive, TargetNamedLikeThePartFileIsRefused) {
  const std::string name = part_file_name(kTransfer);
  plan_one(name, 5);
  EXPECT_EQ(begin(name, 5).error(), "Invalid file name");
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
}

TEST_F(FileReceive, SessionRefusedAfterThePartFileWasCreatedLeavesNothing) {
  plan_one("a.txt", 5);
  lan_calls = 0;
  refuse_lan_call = 4;  // the claim, the size, the batch, then the last session check
  EXPECT_EQ(begin("a.txt", 5).error(), "lan_permission_denied");
  refuse_lan_call = 0;
  EXPECT_FALSE(active());
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
  ASSERT_TRUE(begin("a.txt", 5));
}

TEST_F(FileReceive, ChunkLimitsAndOffsets) {
  const auto bytes = pattern(131072 + 10);
  plan_one("a.bin", bytes.size());
  ASSERT_TRUE(begin("a.bin", bytes.size()));
  EXPECT_EQ(append_file_receive(*state, kTransfer, 0, std::string(174771, 'A')).error(), "Chunk too large");
  EXPECT_EQ(append_file_receive(*state, kTransfer, 0, "").error(), "Invalid chunk");
  EXPECT_EQ(append_file_receive(*state, kTransfer, 0, "Zm9v\n").error(), "Invalid symbol 10, offset 4.");
  EXPECT_EQ(append_file_receive(*state, kTransfer, 0, "Zh==").error(), "Invalid last symbol 104, offset 1.");
  EXPECT_EQ(append(0, pattern(131073)).error(), "Invalid chunk");
  EXPECT_EQ(append(1, {1, 2}).error(), "Unexpected chunk");
  EXPECT_EQ(append(0, {1}, kOtherSession).error(), "Unexpected chunk");
  EXPECT_EQ(finish(sha256_hex(bytes)).error(), "Incomplete transfer");
  auto first = append(0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 131072));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 131072u);
  EXPECT_EQ(append(131072, pattern(11)).error(), "Unexpected chunk");  // past the size
  EXPECT_EQ(append(131071, pattern(1)).error(), "Unexpected chunk");
  EXPECT_EQ(finish(sha256_hex(bytes)).error(), "Incomplete transfer");
  ASSERT_TRUE(append(131072, std::vector<std::uint8_t>(bytes.begin() + 131072, bytes.end())));
  auto saved = finish(sha256_hex(bytes));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_all(folder / "a.bin"), bytes);
}

TEST_F(FileReceive, ChunkRefusedAfterItsWriteIsWrittenOnceWhenSentAgain) {
  FileTransferOptions options;
  bool expire = false;
  options.receive_step = [&](std::string_view step) {
    if (step == "append-write" && expire) clock->advance(31s);
  };
  make_state(std::move(options));
  const auto bytes = pattern(3000, 7);
  plan_one("a.bin", bytes.size());
  ASSERT_TRUE(begin("a.bin", bytes.size()));
  ASSERT_TRUE(append(0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 1000)));
  expire = true;
  const std::vector<std::uint8_t> second(bytes.begin() + 1000, bytes.begin() + 2000);
  EXPECT_EQ(append(1000, second).error(), kSessionUnavailable);
  expire = false;
  renew();
  EXPECT_EQ(append(2000, second).error(), "Unexpected chunk");
  ASSERT_EQ(append(1000, second).value(), 2000u);
  ASSERT_EQ(append(2000, std::vector<std::uint8_t>(bytes.begin() + 2000, bytes.end())).value(), 3000u);
  auto saved = finish(sha256_hex(bytes));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_all(folder / "a.bin"), bytes);
}

TEST_F(FileReceive, DigestInEitherCaseAndRefusedDigests) {
  const auto bytes = pattern(100);
  std::string upper = sha256_hex(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto saved = receive("a.bin", bytes);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["sha256"], sha256_hex(bytes));

  for (const std::string& wrong : {sha256_hex(pattern(100, 2)), sha256_hex(bytes).substr(0, 63),
                                  sha256_hex(bytes) + "0", std::string(64, 'g')}) {
    plan_one("b.bin", bytes.size());
    ASSERT_TRUE(begin("b.bin", bytes.size()));
    send(bytes);
    EXPECT_EQ(finish(wrong).error(), "File checksum mismatch");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(finish(sha256_hex(bytes)).error(), "No active transfer");
  }
  plan_one("c.bin", bytes.size());
  ASSERT_TRUE(begin("c.bin", bytes.size()));
  send(bytes);
  ASSERT_TRUE(finish(upper));
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"a.bin", "c.bin"}));
}

// The part file as another program may leave it between the last chunk and the finish.
TEST_F(FileReceive, PartFileChangedBeforeTheFinish) {
  const auto bytes = pattern(5000, 3);
  const fs::path elsewhere = root / "elsewhere.bin";
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool saved;
  } rows[] = {
      {"bytes appended",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << "x";
       },
       false},
      {"a link to a copy",
       [&](const fs::path& p) {
         write_all(elsewhere, bytes);
         fs::remove(p);
         fs::create_symlink(elsewhere, p);
       },
       false},
      {"a hard link to a copy of the same bytes",
       [&](const fs::path& p) {
         write_all(elsewhere, bytes);
         fs::remove(p);
         fs::create_hard_link(elsewhere, p);
       },
       false},
      {"a directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       false},
      {"a FIFO",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       false},
      {"made executable", [](const fs::path& p) { fs::permissions(p, fs::perms::all); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    plan_one("a.bin", bytes.size());
    ASSERT_TRUE(begin("a.bin", bytes.size()));
    send(bytes);
    row.change(part());
    auto answer = finish(sha256_hex(bytes));
    if (row.saved) {
      ASSERT_TRUE(answer) << answer.error();
      struct stat st {};
      ASSERT_EQ(::stat((folder / "a.bin").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0111, 0u);
      EXPECT_EQ(read_all(folder / "a.bin"), bytes);
      fs::remove(folder / "a.bin");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), kSecurityBlocked);
      EXPECT_FALSE(active());
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "a.bin")));
      std::error_code ec;
      fs::remove_all(part(), ec);
    }
    std::error_code ec;
    fs::remove(elsewhere, ec);
    EXPECT_EQ(entries(folder), std::vector<std::string>{});
  }
}

TEST_F(FileReceive, ConflictKeepsTheVerifiedFileWhichTakesNoMoreChunks) {
  fs::create_directories(folder);
  write_all(folder / "a.bin", {1, 2, 3});
  const auto bytes = pattern(10);
  plan_one("a.bin", bytes.size());
  ASSERT_TRUE(begin("a.bin", bytes.size()));
  send(bytes);
  auto conflict = finish(sha256_hex(bytes));
  ASSERT_TRUE(conflict) << conflict.error();
  EXPECT_EQ(*conflict, (Json{{"state", "conflict"}, {"transferId", kTransfer}, {"name", "a.bin"},
                             {"folder", folder.string()}, {"suggestedName", "a (1).bin"}, {"size", 10}}));
  EXPECT_EQ(append(10, {1}).error(), "Unexpected chunk");
  EXPECT_EQ(append(0, {1}).error(), "Unexpected chunk");
  {
    auto slot = state->active_receive.lock();
    (**slot)->received = 9;  // as if one byte were still due
    (**slot)->expected_size = 10;
  }
  EXPECT_EQ(append(9, {1}).error(), "Closed transfer");
  {
    auto slot = state->active_receive.lock();
    (**slot)->received = 10;
  }
  // A second finish repeats the checks and the commit.
  EXPECT_EQ(finish(sha256_hex(bytes)).value(), *conflict);
  EXPECT_EQ(read_all(folder / "a.bin"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(read_all(part()), bytes);
}

}  // namespace
}  // namespace velto::file_transfer
