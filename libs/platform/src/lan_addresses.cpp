// unity: own
#include "velto/platform/lan_addresses.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velto/platform/child_process.h"

namespace velto::platform {
namespace {

constexpr const char* kUnavailable = "lan_addresses_unavailable";
constexpr std::size_t kOutputLimit = 1048576;

// Strict dotted quad: four decimal parts of 0..255, no leading zeros, nothing else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (++digits > 3) return std::nullopt;
    }
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    text.remove_prefix(digits);
    out = (out << 8) | value;
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

bool in_net(std::uint32_t addr, std::uint32_t net, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == net;
}

bool is_link_local(std::uint32_t a) { return in_net(a, 0xA9FE0000u, 16); }

bool is_private(std::uint32_t a) {
  return in_net(a, 0x0A000000u, 8) || in_net(a, 0xAC100000u, 12) ||
         in_net(a, 0xC0A80000u, 16) || is_link_local(a);
}

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Runs the tool with no input and its error output discarded; its standard output when
// it exits with status 0 and printed at most the limit.
std::optional<std::string> run_ip() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  ChildStart start;
  start.program = "ip";
  start.search_path = true;
  start.args = {"-j", "-4", "address", "show", "up"};
  start.out = out[1];
  const pid_t pid = start_child(start);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  std::string text;
  bool too_long = false;
  bool read_failed = false;
  std::array<char, 65536> chunk{};
  for (;;) {
    ssize_t n = ::read(out[0], chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    if (n == 0) break;
    // Past the limit the rest is drained and dropped so the tool can finish.
    if (!too_long) {
      if (text.size() + static_cast<std::size_t>(n) > kOutputLimit) {
        too_long = true;
        text.clear();
        text.shrink_to_fit();
      } else {
        text.append(chunk.data(), static_cast<std::size_t>(n));
      }
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (read_failed || too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

struct Candidate {
  bool physical;
  std::uint32_t addr;
};

}  // namespace

Result<std::vector<std::string>> lan_ipv4_addresses() {
  return lan_ipv4_addresses("/sys/class/net");
}

Result<std::vector<std::string>> lan_ipv4_addresses(const std::filesystem::path& sys_class_net) {
  auto output = run_ip();
  if (!output) return fail(kUnavailable);
  return lan_ipv4_addresses_from_output(*output, sys_class_net);
}

Result<std::vector<std::string>> lan_ipv4_addresses_from_output(
    std::string_view output, const std::filesystem::path& sys_class_net) {
  if (output.size() > kOutputLimit) return fail(kUnavailable);
  nlohmann::json doc = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return fail(kUnavailable);

  std::vector<Candidate> found;
  for (const auto& link : doc) {
    if (!link.is_object()) continue;
    std::string name;
    if (auto it = link.find("ifname"); it != link.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    auto info = link.find("addr_info");
    if (info == link.end() || !info->is_array() || info->empty()) continue;
    std::error_code ec;
    const bool physical = std::filesystem::exists(sys_class_net / name / "device", ec);
    for (const auto& entry : *info) {
      if (!entry.is_object()) continue;
      auto local = entry.find("local");
      if (local == entry.end() || !local->is_string()) continue;
      auto addr = parse_ipv4(local->get_ref<const std::string&>());
      if (!addr || !is_private(*addr)) continue;
      found.push_back({physical, *addr});
    }
  }

  std::stable_sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
    if (x.physical != y.physical) return x.physical;
    if (is_link_local(x.addr) != is_link_local(y.addr)) return !is_link_local(x.addr);
    return x.addr < y.addr;
  });
  std::vector<std::string> result;
  std::vector<std::uint32_t> seen;
  for (const auto& c : found) {
    if (std::find(seen.begin(), seen.end(), c.addr) != seen.end()) continue;
    seen.push_back(c.addr);
    result.push_back(dotted(c.addr));
  }
  return result;
}

}  // namespace velto::platform
