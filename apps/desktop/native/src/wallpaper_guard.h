#pragma once
// The request reader of the wallpaper-guard role: one JSON request per line of
// standard input, handed to the role's main thread over a channel. It applies nothing.

#include "velto/common/oneshot.h"
#include "velto/common/result.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::wallpaper {

struct GuardRequest {
  std::optional<bool> visible;  // null: no wish
  std::uint64_t lease_ms = 0;
  bool restore = false;
};

// One line without its newline: {"visible","leaseMs","restore"} in any order
// ("visible" may be absent or null, no other key, no repeated key), or the array
// [visible, leaseMs, restore]; whitespace around the value only.
Result<GuardRequest> parse_guard_request(std::string_view line);

// Reads lines from the descriptor (standard input in the role) until end of input, a
// read error, a line of more than 256 bytes with its newline, a line that does not
// parse, or a receiver that is gone. Writes nothing.
void read_guard_requests(OneshotSender<GuardRequest> sender, int fd = 0);

}  // namespace velto::wallpaper
