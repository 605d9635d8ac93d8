// fuzz-deps: velto_outside_texts
// The texts the privileged installer and the network probe take from outside: the
// requesting user's id (PKEXEC_UID), curl's "%{http_code}" output and the probe's host
// names. Each input goes to all three; the readers must agree with their plain rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network_probe.h"
#include "updater/installer.h"

namespace {

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view unsigned_part = text;
  if (!unsigned_part.empty() && unsigned_part.front() == '+') unsigned_part.remove_prefix(1);

  const auto uid = velto::updater::parse_uid(text);
  if (uid) {
    if (!digits_only(unsigned_part)) std::abort();
    if (std::strtoull(std::string(unsigned_part).c_str(), nullptr, 10) != *uid) std::abort();
  } else if (digits_only(unsigned_part) && unsigned_part.size() < 10) {
    std::abort();  // every number of up to nine digits is a user id
  }

  const auto status = velto::commands::parse_probe_http_status(text);
  if (status && (*status < 100 || *status > 599 || !digits_only(unsigned_part))) std::abort();

  if (velto::commands::is_probe_host_name(text)) {
    if (text.size() > 253 || text.find('.') == std::string_view::npos || text.front() == '.' ||
        text.back() == '.' || text.find("..") != std::string_view::npos) {
      std::abort();
    }
    for (char c : text) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      if (!ok) std::abort();
    }
  }
  return 0;
}
