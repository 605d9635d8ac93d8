// test-env: display bus
// The sending side through the router: the checksum transfer of bytes the front end
// holds, chunk by chunk, and the digest of a staged file read to its end, each
// compared with sha256sum of the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "file_transfer/file_commands.h"
#include "file_transfer/send_commands.h"
#include "file_transfer/staging.h"
#include "file_transfer/state.h"
#include "shell_send/selection.h"
#include "shell_send/shell_send_state.h"
#include "support/host_input_fakes.h"
#include "velto/common/encoding.h"
#include "velto/common/runtime.h"
#include "velto/test-support/temp_dir.h"
#include "velto/webview-shell/testing.h"

namespace velto::file_transfer {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::testing::Driver;
using velto::testing::TempDir;

const std::string kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kReservation = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string kTransfer = "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}";
const std::string kOtherTransfer = "886313e1-3b8a-5372-9b90-0c9aee199e5d";

Json ok(const Json& v) { return Json{{"ok", v}}; }
Json err(const std::string& code) { return Json{{"err", code}}; }

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
  return out;
}

// sha256sum's digest of the bytes, written to a file first.
std::string sha256sum_of(const TempDir& dir, const std::vector<std::uint8_t>& bytes) {
  const auto path = dir / "sum.bin";
  velto::testing::write_file(path, std::string(bytes.begin(), bytes.end()));
  std::string cmd = "sha256sum '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[65] = {};
  std::size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

struct Fixture {
  std::shared_ptr<host_input::testing::FakeClock> clock = std::make_shared<host_input::testing::FakeClock>();
  std::shared_ptr<FileTransferState> state;
  std::shared_ptr<shell_send::ShellSendState> shell = std::make_shared<shell_send::ShellSendState>();
  TempDir dir;
  Fixture() {
    FileTransferOptions options;
    options.clock = clock;
    options.lan_check = [](const std::string&, std::string_view, host_input::LanUse, Instant d) -> Result<Instant> {
      return d;
    };
    state = std::make_shared<FileTransferState>(std::move(options));
  }
  template <class Body>
  void run(Body body) {
    Runtime rt;
    commands::Router router{rt};
    register_file_transfer_commands(router);
    register_file_send_commands(router);
    shell::Builder b;
    b.context(shell::testing::fixture_context("com.velto.filesendtest"));
    b.manage(state);
    b.manage(shell);
    b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
    int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
      ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
      ASSERT_TRUE(d.wait_for("startup", "window.fixture && window.fixture.ready"));
      body(d);
    });
    EXPECT_EQ(code, 7);  // the runner's exit once the body returned
  }
};

struct Page {
  Driver& d;
  Json call(const std::string& name, const Json& args) {
    return d.invoke("main", "__VELTO__.invoke(" + Json(name).dump() + ", " + args.dump() + ")");
  }
  Json open(const std::string& id, std::uint64_t max_bytes = 157286400) {
    return call("set_file_transfer_session", {{"sessionId", id}, {"role", "controller"}, {"active", true},
                                              {"fileAllowed", true}, {"leaseMs", 10000}, {"maxFileBytes", max_bytes}});
  }
  Json claim(const std::string& id) { return call("claim_file_transfer", {{"sessionId", id}, {"reservationId", kReservation}}); }
  Json begin(const std::string& transfer, const std::string& session, Json size) {
    return call("begin_file_send_hash", {{"transferId", transfer}, {"sessionId", session}, {"size", size}});
  }
  Json append(const std::string& transfer, std::uint64_t offset, const std::string& data) {
    return call("append_file_send_hash", {{"transferId", transfer}, {"offset", offset}, {"data", data}});
  }
  Json chunk(const std::string& transfer, std::uint64_t offset, const std::vector<std::uint8_t>& all, std::size_t n) {
    return append(transfer, offset, base64_encode(std::span(all).subspan(offset, n)));
  }
  Json read(const std::string& transfer, std::uint64_t offset, Json chunk = nullptr) {
    Json args = {{"transferId", transfer}, {"offset", offset}};
    if (!chunk.is_null()) args["chunkSize"] = chunk;
    return call("read_staged_file_chunk", args);
  }
  Json stage(const std::string& session, const std::string& request) {
    return call("stage_shell_file", {{"sessionId", session}, {"requestId", request}, {"reservationId", kReservation}});
  }
  Json next(const std::string& session, Json batch) {
    return call("stage_next_clipboard_file", {{"sessionId", session}, {"expectedBatchId", batch}});
  }
  Json clear(const std::string& transfer) { return call("clear_staged_file", {{"transferId", transfer}}); }
  Json finish(const std::string& transfer) { return call("finish_file_send_hash", {{"transferId", transfer}}); }
  Json cancel(const std::string& transfer) { return call("cancel_file_send_hash", {{"transferId", transfer}}); }
};

TEST(FileSendChecksum, ChunksLimitsAndTheDigest) {
  Fixture f;
  const auto bytes = pattern(131072 + 131072 + 1234, 7);
  const std::string expected = sha256sum_of(f.dir, bytes);
  ASSERT_EQ(expected.size(), 64u);
  f.run([&](Driver& d) {
    Page p{d};
    EXPECT_EQ(p.finish(kTransfer), err("No staged file"));
    EXPECT_EQ(p.append(kTransfer, 0, "AAAA"), err("No checksum transfer"));
    ASSERT_EQ(p.open(kA), ok(nullptr));
    EXPECT_TRUE(p.begin(kTransfer, kA, 10).contains("err"));  // no claim yet
    ASSERT_EQ(p.claim(kA), ok(nullptr));
    ASSERT_EQ(p.open(kB), ok(nullptr));

    struct Case {
      std::string transfer;
      std::string session;
      std::uint64_t size;
      std::string code;
    };
    const std::vector<Case> refused = {
        {kTransfer, kA, 0, "Invalid checksum transfer"},
        {kTransfer, kA, 262144001, "Invalid checksum transfer"},
        {"not-a-uuid", kA, 10, "Invalid checksum transfer"},
        {kTransfer, kA, 262144000, "file_size_limit"},  // the session allows 157286400
        {kTransfer, kB, 10, "file_transfer_busy"},      // the claim is another session's
    };
    for (const auto& c : refused) EXPECT_EQ(p.begin(c.transfer, c.session, c.size), err(c.code)) << c.size;

    ASSERT_EQ(p.begin(kTransfer, kA, bytes.size()), ok(nullptr));
    EXPECT_EQ(p.begin(kTransfer, kA, bytes.size()), err("Checksum already active"));
    EXPECT_EQ(p.begin(kOtherTransfer, kA, 5), err("Checksum already active"));

    // The text's length is tested before it is decoded; the decoder's own texts.
    EXPECT_EQ(p.append(kTransfer, 0, std::string(174771, 'A')), err("Checksum chunk too large"));
    EXPECT_EQ(p.append(kTransfer, 0, std::string(174770, 'A')), err("Invalid padding"));
    EXPECT_EQ(p.append(kTransfer, 0, std::string(174768, 'A')), err("Unexpected checksum chunk"));  // 131076 bytes
    EXPECT_EQ(p.append(kTransfer, 0, "AB$D"), err("Invalid symbol 36, offset 2."));
    EXPECT_EQ(p.append(kTransfer, 0, ""), err("Unexpected checksum chunk"));
    EXPECT_EQ(p.chunk(kTransfer, 0, bytes, 131073), err("Unexpected checksum chunk"));
    EXPECT_EQ(p.chunk(kOtherTransfer, 0, bytes, 100), err("Invalid checksum transfer"));
    EXPECT_EQ(p.chunk(kTransfer, 1, bytes, 100), err("Unexpected checksum chunk"));

    EXPECT_EQ(p.chunk(kTransfer, 0, bytes, 131072), ok(nullptr));
    EXPECT_EQ(p.chunk(kTransfer, 0, bytes, 131072), err("Unexpected checksum chunk"));  // repeated
    EXPECT_EQ(p.finish(kTransfer), err("Incomplete checksum transfer"));
    EXPECT_EQ(p.chunk(kTransfer, 131072, bytes, 131072), ok(nullptr));
    // Past the size is refused; the exact rest completes it.
    EXPECT_EQ(p.append(kTransfer, 262144, base64_encode(std::vector<std::uint8_t>(1235, 0))),
              err("Unexpected checksum chunk"));
    EXPECT_EQ(p.cancel(kOtherTransfer), ok(nullptr));  // not ours: nothing changes
    EXPECT_EQ(p.chunk(kTransfer, 262144, bytes, 1234), ok(nullptr));
    EXPECT_EQ(p.finish(kOtherTransfer), err("Incomplete checksum transfer"));
    EXPECT_EQ(p.finish(kTransfer), ok(expected));
    EXPECT_EQ(p.finish(kTransfer), err("No staged file"));  // the record is gone

    // A lease that ran out refuses chunks and the finish; the record stays until the
    // session is released, and cancel empties it.
    const auto small = pattern(10, 1);
    ASSERT_EQ(p.begin(kOtherTransfer, kA, small.size()), ok(nullptr));
    f.clock->advance(11s);
    EXPECT_EQ(p.chunk(kOtherTransfer, 0, small, 10), err(kSessionUnavailable));
    EXPECT_EQ(p.finish(kOtherTransfer), err(kSessionUnavailable));
    EXPECT_TRUE((*f.state->checksum_transfer.lock())->has_value());
    EXPECT_EQ(p.cancel(kOtherTransfer), ok(nullptr));
    EXPECT_FALSE((*f.state->checksum_transfer.lock())->has_value());
  });
}

TEST(FileSendChecksum, StagedFileDigestOnceReadToItsEnd) {
  Fixture f;
  const auto bytes = pattern(100000, 3);
  const std::string expected = sha256sum_of(f.dir, bytes);
  f.run([&](Driver& d) {
    Page p{d};
    ASSERT_EQ(p.open(kA), ok(nullptr));
    {
      StagedFile staged;
      staged.session_id = kA;
      staged.transfer_id = kOtherTransfer;
      staged.size = bytes.size();
      staged.bytes_read = 49152;
      staged.hasher.update(std::span(bytes).first(49152));
      **f.state->staged_file.lock() = std::move(staged);
    }
    EXPECT_EQ(p.finish(kOtherTransfer), err("Incomplete checksum transfer"));
    {
      auto slot = f.state->staged_file.lock();
      (**slot)->hasher.update(std::span(bytes).subspan(49152));
      (**slot)->bytes_read = bytes.size();
    }
    EXPECT_EQ(p.finish(kTransfer), err("Incomplete checksum transfer"));
    EXPECT_EQ(p.finish(kOtherTransfer), ok(expected));
    EXPECT_EQ(p.finish(kOtherTransfer), ok(expected));  // asked twice, still staged
    EXPECT_EQ(p.cancel(kOtherTransfer), ok(nullptr));   // never touches a staged file
    EXPECT_TRUE((*f.state->staged_file.lock())->has_value());
    f.clock->advance(11s);
    EXPECT_EQ(p.finish(kOtherTransfer), err(kSessionUnavailable));
  });
}

// Queues a send request for the paths the way the hand-off does; its id.
std::string queue(Fixture& f, const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> p;
  for (const auto& x : paths) p.push_back(x.string());
  EXPECT_TRUE(shell_send::queue_shell_file_request(*f.shell, p));
  auto q = f.shell->requests.lock();
  return (*q)->empty() ? std::string() : (*q)->back().request_id;
}

TEST(FileSendStaging, BatchesReadsAndDigests) {
  Fixture f;
  std::filesystem::create_directory(f.dir / "sub");
  const auto a = pattern(100000, 5);
  velto::testing::write_file(f.dir / "sub" / "a.bin", std::string(a.begin(), a.end()));
  velto::testing::write_file(f.dir / "sub" / "b.txt", "bee");
  velto::testing::write_file(f.dir / "sub" / "c.txt", "sea!");
  const std::string expected = sha256sum_of(f.dir, a);
  f.run([&](Driver& d) {
    Page p{d};
    ASSERT_EQ(p.open(kA), ok(nullptr));
    ASSERT_EQ(p.claim(kA), ok(nullptr));
    // The chunk size is refused before the slot is looked at.
    EXPECT_EQ(p.read(kTransfer, 0, 4096), err("Invalid staged chunk size"));
    EXPECT_EQ(p.read(kTransfer, 0), err("No staged file"));
    EXPECT_EQ(p.stage(kA, "no-such-request"), err("shell_send_request_unavailable"));

    const std::string request =
        queue(f, {f.dir / "sub" / "a.bin", f.dir / "sub" / "b.txt", f.dir / "sub" / "c.txt"});
    Json first = p.stage(kA, request);
    ASSERT_TRUE(first.contains("ok") && first["ok"].is_object()) << first;
    Json info = first["ok"];
    EXPECT_EQ(info["batchIndex"], 0);
    EXPECT_EQ(info["batchTotal"], 3);
    EXPECT_EQ(info["name"], "a.bin");
    EXPECT_EQ(info["size"], 100000);
    EXPECT_EQ(info["batchNames"], Json::array({"a.bin", "b.txt", "c.txt"}));
    EXPECT_EQ(info["batchFiles"][1]["folder"], "sub");
    EXPECT_EQ(info["batchFiles"][2]["size"], 4);
    EXPECT_TRUE(info["batchFiles"][0]["modifiedAt"].is_number());
    EXPECT_EQ(p.stage(kA, request), err("shell_send_request_unavailable"));  // used up
    const std::string batch = info["batchId"];
    const std::string transfer = info["transferId"];

    // 100000 bytes at 49152: 49152, 49152, 1696, then nothing more.
    std::vector<std::uint8_t> got;
    std::uint64_t offset = 0;
    for (std::size_t want : {49152u, 49152u, 1696u}) {
      Json chunk = p.read(transfer, offset, want == 1696u ? Json(49152) : Json());
      ASSERT_TRUE(chunk.contains("ok")) << chunk;
      auto bytes = base64_decode_detailed(chunk["ok"].get<std::string>());
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), want);
      got.insert(got.end(), bytes->begin(), bytes->end());
      offset += bytes->size();
      if (offset == 49152) {
        EXPECT_EQ(p.read(transfer, 0), err("Invalid staged read"));
      }
    }
    EXPECT_EQ(got, a);
    EXPECT_EQ(p.read(transfer, 100000), err("Invalid staged read"));
    EXPECT_EQ(p.finish(transfer), ok(expected));
    EXPECT_EQ(p.finish(transfer), ok(expected));
    // Staged: both staging commands answer null.
    EXPECT_EQ(p.next(kA, batch), ok(nullptr));
    EXPECT_EQ(p.clear(kOtherTransfer), ok(nullptr));
    EXPECT_EQ(p.clear(transfer), ok(nullptr));
    EXPECT_EQ(p.read(transfer, 100000), err("No staged file"));

    // The token: required, a UUID, and compared byte for byte.
    EXPECT_EQ(p.next(kA, nullptr), err("file_batch_token_required"));
    EXPECT_EQ(p.next(kA, "batch"), err("Invalid file batch token"));
    std::string upper = batch;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(p.next(kA, upper), ok(nullptr));
    EXPECT_EQ(p.next(kB, batch), err(kSessionUnavailable));  // kB holds no lease

    for (int index : {1, 2}) {
      Json n = p.next(kA, batch);
      ASSERT_TRUE(n.contains("ok") && n["ok"].is_object()) << n;
      EXPECT_EQ(n["ok"]["batchIndex"], index);
      EXPECT_EQ(n["ok"]["batchId"], batch);
      EXPECT_EQ(p.clear(n["ok"]["transferId"]), ok(nullptr));
    }
    EXPECT_EQ(p.next(kA, batch), ok(nullptr));
    EXPECT_EQ(p.next(kA, batch), ok(nullptr));
    EXPECT_FALSE((*f.state->outgoing_batch.lock())->has_value());

    // Another session's batch is busy; the same session's is replaced.
    {
      OutgoingBatch other;
      other.session_id = kB;
      **f.state->outgoing_batch.lock() = std::move(other);
    }
    EXPECT_EQ(p.stage(kA, queue(f, {f.dir / "sub" / "b.txt"})), err(kTransferBusy));
    {
      OutgoingBatch own;
      own.session_id = kA;
      own.batch_id = batch;
      **f.state->outgoing_batch.lock() = std::move(own);
    }
    Json replaced = p.stage(kA, queue(f, {f.dir / "sub" / "b.txt", f.dir / "sub" / "c.txt"}));
    ASSERT_TRUE(replaced.contains("ok") && replaced["ok"].is_object()) << replaced;
    EXPECT_NE(replaced["ok"]["batchId"], batch);
    EXPECT_EQ(p.clear(replaced["ok"]["transferId"]), ok(nullptr));

    // A staging that runs already; a batch cleared since it was made.
    f.state->staging.store(true);
    EXPECT_EQ(p.stage(kA, queue(f, {f.dir / "sub" / "b.txt"})), err("file_stage_busy"));
    f.state->staging.store(false);
    f.state->staging_generation.fetch_add(1);
    EXPECT_EQ(p.next(kA, replaced["ok"]["batchId"]), err("file_stage_cancelled"));
    EXPECT_EQ(p.call("clear_clipboard_file_queue", {{"sessionId", kA}}), ok(nullptr));
    EXPECT_FALSE((*f.state->outgoing_batch.lock())->has_value());
  });
}

TEST(FileSendStaging, QueuedFilesThatChanged) {
  Fixture f;
  const auto p_ = [&](const char* n) { return f.dir / n; };
  for (const char* n : {"grew.txt", "dir.txt", "gone.txt", "fifo.txt", "touched.txt", "last.txt"}) {
    velto::testing::write_file(p_(n), "12345");
  }
  f.run([&](Driver& d) {
    Page p{d};
    ASSERT_EQ(p.open(kA), ok(nullptr));
    ASSERT_EQ(p.claim(kA), ok(nullptr));
    const std::string request = queue(f, {p_("touched.txt"), p_("grew.txt"), p_("dir.txt"), p_("gone.txt"),
                                          p_("fifo.txt"), p_("last.txt")});
    // From another window the request stays queued.
    EXPECT_EQ(d.invoke("startup", "__VELTO__.invoke('stage_shell_file', " +
                                      Json({{"sessionId", kA}, {"requestId", request}, {"reservationId", kReservation}})
                                          .dump() +
                                      ")"),
              err(kSessionUnavailable));
    Json first = p.stage(kA, request);
    ASSERT_TRUE(first.contains("ok") && first["ok"].is_object()) << first;
    const std::string batch = first["ok"]["batchId"];
    EXPECT_EQ(p.clear(first["ok"]["transferId"]), ok(nullptr));
    // A time change alone (here to before 1970) does not stop the file from staging.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p_("last.txt").c_str(), times, 0), 0);
    auto described = describe_outgoing_file(p_("last.txt").string());
    ASSERT_TRUE(described);
    EXPECT_FALSE(described->modified_at.has_value());

    // Each failure repeats until the path is put right; the path stays at the front.
    velto::testing::write_file(p_("grew.txt"), "123456");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(p.next(kA, batch), err("Queued file manifest changed"));
    velto::testing::write_file(p_("grew.txt"), "12345");
    Json grew = p.next(kA, batch);
    ASSERT_TRUE(grew.contains("ok") && grew["ok"].is_object()) << grew;
    EXPECT_EQ(grew["ok"]["batchIndex"], 1);
    EXPECT_EQ(p.clear(grew["ok"]["transferId"]), ok(nullptr));

    std::filesystem::remove(p_("dir.txt"));
    std::filesystem::create_directory(p_("dir.txt"));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(p.next(kA, batch), err("Invalid queued file"));
    std::filesystem::remove(p_("dir.txt"));
    velto::testing::write_file(p_("dir.txt"), "12345");
    Json dir = p.next(kA, batch);
    ASSERT_TRUE(dir["ok"].is_object()) << dir;
    EXPECT_EQ(p.clear(dir["ok"]["transferId"]), ok(nullptr));

    std::filesystem::remove(p_("gone.txt"));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(p.next(kA, batch), err("No such file or directory (os error 2)"));
    velto::testing::write_file(p_("gone.txt"), "12345");
    Json gone = p.next(kA, batch);
    ASSERT_TRUE(gone["ok"].is_object()) << gone;
    EXPECT_EQ(p.clear(gone["ok"]["transferId"]), ok(nullptr));

    // A pipe is answered at once, with nothing writing to it.
    std::filesystem::remove(p_("fifo.txt"));
    ASSERT_EQ(::mkfifo(p_("fifo.txt").c_str(), 0600), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(p.next(kA, batch), err("Invalid queued file"));
    EXPECT_EQ(p.call("list_file_send_targets", Json::object()), ok(Json::array({kA})));  // nothing is stuck
    std::filesystem::remove(p_("fifo.txt"));
    velto::testing::write_file(p_("fifo.txt"), "12345");
    Json fifo = p.next(kA, batch);
    ASSERT_TRUE(fifo["ok"].is_object()) << fifo;
    EXPECT_EQ(fifo["ok"]["batchIndex"], 4);
    const std::string shortened = fifo["ok"]["transferId"];
    // Shortened after staging: the read that reaches the new end fails, bytes_read kept.
    ASSERT_EQ(::truncate(p_("fifo.txt").c_str(), 3), 0);
    EXPECT_EQ(p.read(shortened, 0), err("failed to fill whole buffer"));
    EXPECT_EQ((**f.state->staged_file.lock())->bytes_read, 0u);
    EXPECT_EQ(p.clear(shortened), ok(nullptr));
    Json last = p.next(kA, batch);
    ASSERT_TRUE(last["ok"].is_object()) << last;
    EXPECT_EQ(last["ok"]["batchIndex"], 5);
    EXPECT_TRUE(last["ok"]["batchFiles"][5]["modifiedAt"].is_number());  // as it was when the batch was made
    // After the lease ran out, reads are refused and the record stays.
    f.clock->advance(11s);
    EXPECT_EQ(p.read(last["ok"]["transferId"], 0), err(kSessionUnavailable));
    EXPECT_TRUE((*f.state->staged_file.lock())->has_value());
  });
}

TEST(FileSendStaging, DescriptorFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Reports");
  velto::testing::write_file(dir / "Reports" / "q.txt", "q");
  auto in_folder = describe_outgoing_file((dir / "Reports" / "q.txt").string());
  ASSERT_TRUE(in_folder);
  EXPECT_EQ(in_folder->folder, "Reports");
  EXPECT_EQ(describe_outgoing_file((dir / "Reports" / "..").string()).error(), "Invalid file name");
  // A file directly under the root has no folder; any regular file there will do.
  for (const auto& entry : std::filesystem::directory_iterator("/")) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    auto at_root = describe_outgoing_file(entry.path().string());
    if (!at_root) continue;  // a name the file-name rule refuses
    EXPECT_EQ(at_root->folder, "") << entry.path();
    return;
  }
  GTEST_SKIP() << "no regular file directly under /";
}

}  // namespace
}  // namespace velto::file_transfer
