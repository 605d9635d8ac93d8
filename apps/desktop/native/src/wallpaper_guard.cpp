/*
 * Reads newline-separated JSON requests from a descriptor, checks each one strictly and sends it
 * through the channel. The first line that is too long or does not parse ends the reading, so
 * nothing after it is delivered.
 */
#include "wallpaper_guard.h"

#include "velto/common/json.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace velto::wallpaper {
namespace {

constexpr std::size_t kMaxLine = 256;  // newline included

Result<std::optional<bool>> read_visible(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<bool>();
  if (v.is_boolean()) return std::optional<bool>(v.get<bool>());
  return fail("guard_request_invalid");
}

}  // namespace

Result<GuardRequest> parse_guard_request(std::string_view line) {
  auto doc = json::parse_strict(line);
  if (!doc) return fail("guard_request_invalid");
  GuardRequest request;
  const nlohmann::json& v = *doc;
  // The positions are fixed here: [true,5000,false] means visible, 5000 ms and no restore. Only
  // the first element may be null.
  if (v.is_array()) {
    if (v.size() != 3) return fail("guard_request_invalid");
    auto visible = read_visible(v[0]);
    auto lease = json::read_as<std::uint64_t>(v[1]);
    if (!visible || !lease || !v[2].is_boolean()) return fail("guard_request_invalid");
    return GuardRequest{*visible, *lease, v[2].get<bool>()};
  }
  if (!v.is_object()) return fail("guard_request_invalid");
  // The defaults 0 and false are also valid input, so these flags tell a missing key from a given
  // one. "visible" needs none, since absent and null mean the same.
  bool have_lease = false;
  bool have_restore = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "visible") {
      auto visible = read_visible(it.value());
      if (!visible) return fail("guard_request_invalid");
      request.visible = *visible;
    } else if (it.key() == "leaseMs") {
      auto lease = json::read_as<std::uint64_t>(it.value());
      if (!lease) return fail("guard_request_invalid");
      request.lease_ms = *lease;
      have_lease = true;
    } else if (it.key() == "restore") {
      if (!it.value().is_boolean()) return fail("guard_request_invalid");
      request.restore = it.value().get<bool>();
      have_restore = true;
    } else {
      return fail("guard_request_invalid");
    }
  }
  if (!have_lease || !have_restore) return fail("guard_request_invalid");
  return request;
}

void read_guard_requests(OneshotSender<GuardRequest> sender, int fd) {
  for (;;) {
    std::string line;
    bool newline = false;
    // Lets the line grow to 257 bytes, one over the limit, so the check below can tell an overlong
    // line from a full one. 255 characters and a newline make 256 and pass.
    while (line.size() <= kMaxLine) {
      char c = 0;
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) break;
      line.push_back(c);
      if (c == '\n') {
        newline = true;
        break;
      }
    }
    // A blank line does not end here, because it still holds its newline at this point.
    if (line.empty()) return;  // end of input
    if (line.size() > kMaxLine) return;
    if (newline) line.pop_back();
    auto request = parse_guard_request(line);
    if (!request) return;
    if (!sender.send(std::move(*request))) return;
    // Input that ends without a newline still has its last text parsed and sent before the reader
    // stops.
    if (!newline) return;  // that was the last line
  }
}

}  // namespace velto::wallpaper
