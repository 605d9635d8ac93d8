// Operation sequences of the receive road, read from the input, in a temporary folder:
// begin, chunks at chosen offsets and lengths (sometimes with a broken text), finish
// with the true or a chosen digest, cancel, conflict decisions, and files put at the
// destination meanwhile. Received never passes the announced size, and a saved file
// always holds bytes with the announced digest.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_transfer/receive.h"
#include "file_transfer/session.h"
#include "file_transfer/state.h"
#include "velto/common/encoding.h"
#include "velto/crypto/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace velto::file_transfer;

const std::string kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kReservation = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string kTransfer = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const char* const kNames[] = {"a.bin", "b.bin", "a (1).bin", ".6ba7b810-9dad-11d1-80b4-00c04fd430c8.part"};

// Time stands still, so no lease runs out during a long run.
class StillClock final : public velto::host_input::Clock {
 public:
  Instant now() const override { return Instant(std::chrono::hours(1)); }
  void sleep_for(velto::host_input::Duration) const override {}
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_file_receive: %s\n", what);
    std::abort();
  }
}

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
};

const fs::path& folder() {
  static const fs::path path = [] {
    // In memory where there is a tmpfs: the flushes of every saved file cost nothing.
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/velto-fuzz-receive-XXXXXX"
                                                    : "/tmp/velto-fuzz-receive-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    return fs::path(tmpl) / "in";
  }();
  return path;
}

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  velto::crypto::Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  fs::remove_all(folder(), ec);
  fs::create_directories(folder());
  FileTransferOptions options;
  options.clock = std::make_shared<StillClock>();
  options.lan_check = [](const std::string&, std::string_view, velto::host_input::LanUse,
                         Instant d) -> velto::Result<Instant> { return d; };
  FileTransferState state(std::move(options));
  FileSessionRequest lease{kSession, "host", true, true, 30000, 262144000};
  check(apply_file_session_request(state, lease, check_file_session_request(state, lease).value()).ok(), "lease");
  check(claim_file_transfer(state, kSession, kReservation).ok(), "claim");

  Input in{data, size};
  std::vector<std::uint8_t> accepted;  // the bytes of the active transfer, in order
  std::uint64_t expected = 0;
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.byte() % 7) {
      case 0: {  // a plan of one file, and its begin
        const std::string target = kNames[in.byte() % 4];
        expected = 1 + in.word() % 600;
        std::optional<DestinationSnapshot> approved;
        if (in.byte() % 2 == 1) {
          auto snap = destination_snapshot(folder() / target);
          if (snap && *snap) approved = **snap;
        }
        if (auto plan = state.receive_plan.lock()) {
          **plan = ReceivePlan{kSession, kTransfer, fs::canonical(folder()),
                               {ReceivePlanEntry{"sent.bin", target, approved, expected, true}}};
        }
        BeginReceiveRequest r{kTransfer, "sent.bin", expected, std::nullopt, std::nullopt, std::nullopt, kSession};
        if (begin_file_receive(state, r)) accepted.clear();
        break;
      }
      case 1: {  // a chunk
        const int delta = static_cast<int>(in.byte() % 5) - 2;
        const std::size_t length = in.word() % 700;
        std::vector<std::uint8_t> chunk;
        for (std::size_t i = 0; i < length && !in.empty(); ++i) chunk.push_back(in.byte());
        std::string text = velto::base64_encode(chunk);
        if (!text.empty() && in.byte() % 8 == 0) text[in.byte() % text.size()] = static_cast<char>(in.byte());
        const std::uint64_t offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(accepted.size()) + delta);
        auto r = append_file_receive(state, kTransfer, offset, text);
        if (r) {
          // A broken text may still be a valid one, of other bytes.
          chunk = velto::base64_decode_detailed(text).value();
          accepted.insert(accepted.end(), chunk.begin(), chunk.end());
          check(*r == accepted.size(), "received is the bytes accepted");
        }
        if (auto slot = state.active_receive.lock(); slot && **slot) {
          check((**slot)->received <= (**slot)->expected_size, "received passed the size");
        }
        break;
      }
      case 2: {  // finish with the true digest or another
        std::string digest = hex_of(accepted);
        if (in.byte() % 4 == 0) digest[in.byte() % 64] = 'f';
        auto r = finish_file_receive(state, kTransfer, digest);
        if (r && (*r)["state"] == "saved") {
          check((*r)["sha256"] == hex_of(accepted), "saved digest");
          check((*r)["size"] == accepted.size(), "saved size");
          check(hex_of(read_all((*r)["path"].get<std::string>())) == (*r)["sha256"], "saved bytes");
        }
        break;
      }
      case 3:
        cancel_file_receive(state, in.byte() % 4 == 0 ? kReservation : kTransfer);
        break;
      case 4: {  // a conflict decision
        static const char* const choices[] = {"cancel", "rename", "overwrite", "Cancel"};
        const char* choice = choices[in.byte() % 4];
        auto r = resolve_file_receive_conflict(state, kTransfer, choice, std::string(kNames[in.byte() % 4]));
        if (r && (*r)["state"] == "saved") {
          check(hex_of(read_all((*r)["path"].get<std::string>())) == (*r)["sha256"], "resolved bytes");
          check((*r)["sha256"] == hex_of(accepted), "resolved digest");
        }
        break;
      }
      case 5: {  // another program writes at a destination name
        std::ofstream(folder() / kNames[in.byte() % 3], std::ios::binary | std::ios::app) << in.byte();
        break;
      }
      default: {  // or removes one
        fs::remove(folder() / kNames[in.byte() % 3], ec);
        break;
      }
    }
  }
  return 0;
}
