// test-env: display bus
// The sending side through the router: the checksum transfer of bytes the front end
// holds, chunk by chunk, and the digest of a staged file read to its end, each
// compared with sha256sum of the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "file_transfer/file_commands.h"
#include "file_transfer/send_commands.h"
#include "file_transfer/state.h"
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
    b.invoke_handler([&](shell::Invocation& inv) { return router.dispatch(inv); });
    int code = shell::testing::run_app(b, [&](shell::AppHandle, Driver& d) {
      ASSERT_TRUE(d.wait_for("main", "window.fixture && window.fixture.ready"));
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

}  // namespace
}  // namespace velto::file_transfer
