#pragma once
// The receive-side record state of a peer channel: per-type replay windows and the
// table of partially reassembled messages.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "velto/common/secret.h"

namespace velto::crypto {

inline constexpr std::size_t kPeerRecordTypes = 5;  // confirmation and four data kinds
inline constexpr std::uint64_t kReplayWindow = 4096;
inline constexpr std::size_t kChunkData = 49152;
inline constexpr std::size_t kChunkHeader = 22;
inline constexpr std::size_t kMaxChunks = 43;
inline constexpr std::size_t kMaxPeerMessage = 2097152;
inline constexpr std::size_t kMaxPartials = 64;
inline constexpr std::size_t kMaxBuffered = 8388608;

struct PartialMessage {
  std::uint8_t record_type = 0;
  // Each filled slot holds the chunk's whole plaintext; its data starts at kChunkHeader.
  std::vector<SecretBytes> slots;
  std::size_t total = 0;
  std::chrono::steady_clock::time_point created;
};

struct PeerRecordState {
  std::uint64_t send_counter = 0;
  std::array<std::optional<std::uint64_t>, kPeerRecordTypes> highest{};
  std::array<std::set<std::uint64_t>, kPeerRecordTypes> seen{};
  std::map<std::array<std::uint8_t, 16>, PartialMessage> partials;
  std::size_t buffered_bytes = 0;
};

}  // namespace velto::crypto
