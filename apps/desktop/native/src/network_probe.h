#pragma once
// The reachability probe of the service servers: one HTTPS request to a server's
// "/health", run by curl, reduced to a status class for the front end's connection
// diagnosis. One probe at a time in the whole process; a second one is refused, not
// queued.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velto::commands {
class Router;

struct ProbeAnswer {
  // "reachable", "http", "dns", "connect", "tls", "timeout" or "unknown".
  std::string status;
  // The HTTP status for "reachable" and "http", otherwise nothing.
  std::optional<std::uint16_t> http_status;
  friend bool operator==(const ProbeAnswer&, const ProbeAnswer&) = default;
};

// {"status": ..., "httpStatus": number or null}.
nlohmann::json probe_answer_json(const ProbeAnswer& answer);

// A host name curl may be pointed at: at most 253 characters with at least one dot,
// labels of 1 to 63 ASCII letters, digits and "-" that start and end with a letter or
// a digit.
bool is_probe_host_name(std::string_view host);

// curl's "%{http_code}" output read exactly: valid UTF-8, an optional "+" and decimal
// digits forming an unsigned 16-bit number from 100 to 599; nothing otherwise.
std::optional<std::uint16_t> parse_probe_http_status(std::string_view text);

// The status class of a non-zero curl exit status.
std::string_view classify_curl_exit(int exit_status);

// Runs curl against https://<host>/health (the program from the updater's path table)
// and watches it every 10 ms; after 7 s it is killed and reaped. Blocks; never fails:
// whatever goes wrong is an answer.
ProbeAnswer probe_server_reachability(const std::string& host);

// The blocking body the command runs; tests put their own in.
using ProbeRunner = std::function<ProbeAnswer(const std::string& host)>;

void register_network_probe_commands(Router& router, ProbeRunner runner);
void register_network_probe_commands(Router& router);

}  // namespace velto::commands
