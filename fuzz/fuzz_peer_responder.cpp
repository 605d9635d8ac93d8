// fuzz-deps: velto_crypto
// Drives a host (Noise responder) peer channel with a mix of honest steps from an
// in-process controller and raw bytes from the input: handshake messages, WireRecords
// with any counter text and ciphertext, records sealed under the real keys with
// arbitrary plaintexts (so chunk headers are reached), confirmations, direct files and
// clock jumps for the partial-message expiry.
//
// Input: a sequence of operations, each one opcode byte followed by its operands.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../libs/crypto/tests/support/noise_test_seam.h"
#include "velto/crypto/noise.h"
#include "velto/crypto/peer_channel.h"

namespace {

using namespace velto::crypto;

// Runs a byte-coded script against a host channel and a controller in one process. Once the bytes
// run out, Input yields zeros or shorter buffers, so an operation cut off at the end still runs.
// Session holds both ends; the host channel exists only after enough honest steps have ended the
// handshake, and until then operations that need it are skipped. After each operation the limits
// and bookkeeping of the partial messages are checked.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  std::size_t u16() { return static_cast<std::size_t>(byte()) << 8 | byte(); }
  // The first byte is the most significant, and missing bytes count as zero: a lone last byte 01
  // gives 0x0100000000000000.
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    std::vector<std::uint8_t> out(rest_.begin(), rest_.begin() + n);
    rest_ = rest_.subspan(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// The sum wraps to a byte. Seeds 1, 2 and 3 give runs starting at 7, 14 and 21, so the three keys
// differ.
std::array<std::uint8_t, 32> fixed_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return k;
}

// Both ends take these same ids. The prologue enters the Noise handshake hash, so ends that
// disagreed on it could not complete the handshake.
PeerChannelContext context() {
  PeerChannelContext c;
  c.session_id.fill(0x11);
  c.host_device_id.fill(0x22);
  c.controller_device_id.fill(0x33);
  return c;
}

struct Session {
  std::optional<PeerHandshake> host_handshake;
  std::optional<PeerChannel> host;
  noise::HandshakeState controller;
  std::optional<noise::StatelessTransport> controller_transport;
  std::uint64_t controller_counter = 0;
  std::chrono::steady_clock::time_point now{};

  Session()
      : controller(noise::HandshakeState::initiator(fixed_key(1), peer_prologue(context()))) {
    // Has to precede the first write_message, which would otherwise draw a random ephemeral key.
    noise::NoiseTestSeam::preset_ephemeral(controller, fixed_key(2));
    auto started = peer_channel::start(context(), fixed_key(3), false, std::nullopt);
    if (started) host_handshake.emplace(std::move(*started));
  }

  // Each call passes one message across, in whichever direction is due, or turns a completed
  // handshake into a channel and a controller transport. Read results are dropped, since raw
  // messages from the input may already have upset the handshake.
  void honest_step() {
    if (!host_handshake) return;
    if (controller.is_my_turn()) {
      auto m = controller.write_message({});
      if (m) (void)peer_channel::read_handshake(*host_handshake, *m);
    } else if (host_handshake->noise().is_my_turn()) {
      auto m = peer_channel::write_handshake(*host_handshake);
      if (m) (void)controller.read_message(*m);
    } else if (host_handshake->noise().is_complete()) {
      auto channel = peer_channel::finish(std::move(*host_handshake));
      // A moved-from optional still holds a value, so it is emptied by hand; otherwise a later
      // step would use the spent handshake. If finish failed, the run stays without a host
      // channel.
      host_handshake.reset();
      if (channel) host.emplace(std::move(*channel));
      if (auto t = controller.into_transport()) controller_transport.emplace(*t);
    }
  }

  std::optional<WireRecord> controller_record(Input& in) {
    if (!controller_transport) return std::nullopt;
    const std::uint8_t how = in.byte();
    // An odd byte takes the counter from the input, which allows repeats and gaps, and leaves
    // controller_counter alone; an even one uses the next in sequence.
    const std::uint64_t counter = (how & 1) ? in.u64() : controller_counter++;
    // At most 49199 bytes, fewer if the input ends: a length of 50000 becomes 800.
    const auto plaintext = in.bytes(in.u16() % 49200);
    auto sealed = controller_transport->seal(counter, {}, plaintext);
    if (!sealed) return std::nullopt;
    return WireRecord{std::to_string(counter), std::move(*sealed)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Session s;
  for (int ops = 0; !in.empty() && ops < 256; ++ops) {
    switch (in.byte() % 8) {
      case 0:
        s.honest_step();
        break;
      case 1: {  // raw handshake message
        auto message = in.bytes(in.byte() + (in.byte() & 1));
        if (s.host_handshake) (void)peer_channel::read_handshake(*s.host_handshake, message);
        break;
      }
      case 2: {  // raw WireRecord
        const auto kind = static_cast<PeerRecordKind>(in.byte() % 4);
        // Up to 23 arbitrary bytes, so the text may be empty, no number, or longer than the 20
        // digits a 64-bit value can need.
        auto counter = in.bytes(in.byte() % 24);
        WireRecord record{std::string(counter.begin(), counter.end()), in.bytes(in.u16() % 49300)};
        if (s.host) (void)peer_channel::open_record_at(*s.host, kind, record, s.now);
        break;
      }
      case 3: {  // a record sealed under the real key with any plaintext
        const auto kind = static_cast<PeerRecordKind>(in.byte() % 4);
        auto record = s.controller_record(in);
        if (s.host && record) {
          auto opened = peer_channel::open_record_at(*s.host, kind, *record, s.now);
          // An accepted record must never be taken a second time.
          if (opened && in.byte() == 0xA5) {
            auto again = peer_channel::open_record_at(*s.host, kind, *record, s.now);
            if (again) __builtin_trap();
          }
        }
        break;
      }
      case 4: {  // this side's confirmation
        if (!s.host) break;
        switch (in.byte() % 4) {
          case 0: (void)peer_channel::send_confirmation(*s.host); break;
          case 1: (void)peer_channel::confirm_if_pinned(*s.host); break;
          case 2: {
            auto code = in.bytes(in.byte() % 20);
            (void)peer_channel::approve_code(*s.host, std::string(code.begin(), code.end()));
            break;
          }
          case 3: {
            auto key = in.bytes(32);
            // Fewer than 32 bytes may be left; zeros fill the rest, as the fixed-size span below
            // needs 32 to point at.
            key.resize(32);
            (void)peer_channel::approve_key(*s.host, std::span<const std::uint8_t, 32>(key.data(), 32));
            break;
          }
        }
        break;
      }
      case 5: {  // a direct file
        if (!s.host) break;
        std::vector<WireRecord> records;
        const int n = in.byte() % 5;
        for (int i = 0; i < n; ++i) {
          if (auto r = s.controller_record(in)) records.push_back(std::move(*r));
        }
        (void)peer_channel::open_chunked(*s.host, records);
        break;
      }
      case 6:
        // Steps of 10 ms, at most 655350 ms at once, and never backwards.
        s.now += std::chrono::milliseconds(in.u16() * 10);
        break;
      case 7: {  // this side sealing, which must hold whatever state the input left
        if (!s.host) break;
        auto message = in.bytes(in.u16());
        (void)peer_channel::seal_chunked(*s.host, static_cast<PeerRecordKind>(in.byte() % 4), message);
        break;
      }
    }
    if (s.host) {
      const auto& state = s.host->record_state();
      std::size_t buffered = 0;
      // The total is recomputed to test the separately kept buffered_bytes: partials of 100 and
      // 200 need exactly 300. A partial removed without its bytes being subtracted would show
      // here.
      for (const auto& [id, partial] : state.partials) buffered += partial.total;
      if (state.partials.size() > kMaxPartials || state.buffered_bytes > kMaxBuffered ||
          buffered != state.buffered_bytes) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
