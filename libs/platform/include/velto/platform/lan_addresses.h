#pragma once
// This machine's private IPv4 addresses, for LAN mode.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velto/common/result.h"

namespace velto::platform {

// Runs `ip -j -4 address show up` (found through PATH; blocks until it exits) and
// returns its addresses in 10/8, 172.16/12, 192.168/16 and 169.254/16 as dotted quads,
// best first: interfaces with a device entry before virtual ones, link-local after
// the rest, then ascending; each address once. Fails with "lan_addresses_unavailable"
// when the tool fails or its output (at most 1 MiB) is not a JSON array; no usable
// address is an empty list.
Result<std::vector<std::string>> lan_ipv4_addresses();

// The same with the folder of network interfaces given ("/sys/class/net" above); an
// interface is physical when `sys_class_net / name / "device"` exists.
Result<std::vector<std::string>> lan_ipv4_addresses(const std::filesystem::path& sys_class_net);

// The step after the tool ran: its standard output to the address list.
Result<std::vector<std::string>> lan_ipv4_addresses_from_output(
    std::string_view output, const std::filesystem::path& sys_class_net);

}  // namespace velto::platform
