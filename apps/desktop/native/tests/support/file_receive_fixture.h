#pragma once
// A receive folder in a temporary directory, one live file session holding the claim
// on a clock the test moves, and short calls for the receive commands' bodies.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "file_transfer/receive.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"
#include "support/host_input_fakes.h"
#include "velto/common/encoding.h"
#include "velto/crypto/sha256.h"

namespace velto::file_transfer::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kOtherSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string kReservation = "16fd2706-8baf-433b-82eb-8c7fada847da";
inline const std::string kTransfer = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
inline const std::string kBatch = "886313e1-3b8a-5372-9b90-0c9aee199e5d";

inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed = 1) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

inline std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  crypto::Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

inline std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

// The entries of a folder, sorted.
inline std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReceiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-receive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = fs::canonical(tmpl);
    folder = root / "Downloads";
    make_state();
  }
  void TearDown() override {
    state.reset();
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  void make_state(FileTransferOptions options = {}) {
    state.reset();
    options.clock = clock;
    if (options.part_record_dir.empty()) options.part_record_dir = records();
    options.lan_check = [this](const std::string&, std::string_view, host_input::LanUse, Instant d) -> Result<Instant> {
      if (refuse_lan_call > 0 && ++lan_calls == refuse_lan_call) return fail("lan_permission_denied");
      return d;
    };
    state = std::make_shared<FileTransferState>(std::move(options));
    renew();
    ASSERT_TRUE(claim_file_transfer(*state, kSession, kReservation));
  }
  void renew() {
    FileSessionRequest r{kSession, "host", true, true, 30000, 262144000};
    auto deadline = check_file_session_request(*state, r);
    ASSERT_TRUE(deadline);
    ASSERT_TRUE(apply_file_session_request(*state, r, *deadline));
  }

  // An approved plan of one file per entry; a snapshot makes it an overwrite.
  void plan(std::vector<ReceivePlanEntry> files, const std::string& batch = kBatch,
            const std::string& session = kSession) {
    fs::create_directories(folder);
    **state->receive_plan.lock() = ReceivePlan{session, batch, fs::canonical(folder), std::move(files)};
  }
  void plan_one(const std::string& name, std::uint64_t size, std::optional<DestinationSnapshot> snapshot = {}) {
    plan({ReceivePlanEntry{name, name, snapshot, size, true}});
  }

  Result<Json> begin(const std::string& name, std::uint64_t size, const std::string& transfer = kTransfer,
                     std::optional<std::string> batch = kBatch, std::optional<std::uint64_t> index = 0,
                     std::optional<std::uint64_t> total = 1) {
    return begin_file_receive(*state, BeginReceiveRequest{transfer, name, size, batch, index, total, kSession});
  }
  Result<std::uint64_t> append(std::uint64_t offset, const std::vector<std::uint8_t>& bytes,
                               const std::string& transfer = kTransfer) {
    return append_file_receive(*state, transfer, offset, base64_encode(bytes));
  }
  // Every byte of `bytes` in chunks of `chunk`.
  void send(const std::vector<std::uint8_t>& bytes, std::size_t chunk = kMaxChunkBytes,
            const std::string& transfer = kTransfer) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::size_t n = std::min(chunk, bytes.size() - at);
      auto r = append(at, std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + n), transfer);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(*r, at + n);
    }
  }
  Result<Json> finish(const std::string& digest, const std::string& transfer = kTransfer) {
    return finish_file_receive(*state, transfer, digest);
  }
  Result<Json> resolve(const std::string& choice, std::optional<std::string> name = {},
                       const std::string& transfer = kTransfer) {
    return resolve_file_receive_conflict(*state, transfer, choice, name);
  }
  // A file received whole into `name`; the answer of finish.
  Result<Json> receive(const std::string& name, const std::vector<std::uint8_t>& bytes,
                       std::optional<DestinationSnapshot> snapshot = {}) {
    plan_one(name, bytes.size(), snapshot);
    auto begun = begin(name, bytes.size());
    if (!begun) return fail(begun.error());
    send(bytes);
    return finish(sha256_hex(bytes));
  }
  bool active() { return static_cast<bool>(**state->active_receive.lock()); }
  fs::path part() const { return folder / part_file_name(kTransfer); }
  // The record of part files, in the test's own folder.
  fs::path records() const { return root / "records"; }

  std::shared_ptr<host_input::testing::FakeClock> clock = std::make_shared<host_input::testing::FakeClock>();
  std::shared_ptr<FileTransferState> state;
  std::atomic<int> lan_calls{0};
  int refuse_lan_call = 0;  // the n-th LAN check from now refuses
  fs::path root, folder;
};

}  // namespace velto::file_transfer::testing
