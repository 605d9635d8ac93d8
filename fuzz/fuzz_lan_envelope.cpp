// JSON as a LAN peer or the front end could send it, through the data gate: as an
// envelope checked in both directions on a host's and a controller's session, as the
// payload of a well-formed envelope, and as a payload under all 16 permission sets.
// Properties: nothing crashes; fewer permissions never allow more; a passing envelope
// has a payload that passes with every permission; a refused envelope leaves the
// sequence counter as it was, and only an accepted one moves it, to its sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "local_lan/connection.h"
#include "local_lan/envelope.h"
#include "velto/common/json.h"

namespace {

using namespace velto;
using namespace velto::local_lan;

// The seeds use this session id.
const std::string kSession = "3c2b1a09-8f7e-4d6c-b5a4-938271605f4e";

void require(bool holds) {
  if (!holds) std::abort();
}

LocalPermissions permissions_of(int mask) {
  return {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0};
}

void check_payload(const nlohmann::json& payload) {
  for (bool by_controller : {false, true}) {
    bool allowed[16];
    for (int mask = 0; mask < 16; ++mask) allowed[mask] = payload_allowed(payload, by_controller, permissions_of(mask));
    for (int mask = 0; mask < 16; ++mask) {
      if (!allowed[mask]) continue;
      for (int more = 0; more < 16; ++more) {
        if ((more & mask) == mask) require(allowed[more]);
      }
    }
  }
}

void check_envelope_both_ways(const nlohmann::json& envelope, LanRole role, int mask, Instant now) {
  LanConnection record;
  lan_session::LanSessionRecord s;
  s.session_id = kSession;
  s.connection_id = kSession;
  s.deadline = now + std::chrono::seconds(8);
  s.hard_limit = now + std::chrono::seconds(7200);
  s.permissions = permissions_of(mask);
  s.role = role;
  s.state = LanSessionState::Active;
  record.host_state.session = s;
  record.link.emplace();
  record.link->last_sent_sequence = 3;
  record.link->last_received_sequence = 3;
  for (Direction d : {Direction::outgoing, Direction::incoming}) {
    std::uint64_t& counter =
        d == Direction::outgoing ? record.link->last_sent_sequence : record.link->last_received_sequence;
    const std::uint64_t before = counter;
    auto verdict = check_envelope(record, envelope, d, now);
    if (!verdict) {
      require(counter == before);
      require(verdict.error() == "lan_message_invalid" || verdict.error() == "lan_session_expired" ||
              verdict.error() == "lan_permission_denied");
      continue;
    }
    require(counter > before);
    require(counter == envelope.at("sequence").get<std::uint64_t>());
    const bool by_controller = (d == Direction::outgoing) == (role == LanRole::Controller);
    require(payload_allowed(envelope.at("payload"), by_controller, {true, true, true, true}));
    if (*verdict) require(payload_allowed(envelope.at("payload"), by_controller, permissions_of(mask)));
    // The same number again is a repeat.
    auto again = check_envelope(record, envelope, d, now);
    require(!again && again.error() == "lan_message_invalid");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_strict(text, json::Limits{32, 1 << 20});
  if (!value) return 0;
  const Instant now = lan_session::Clock::now();
  check_payload(*value);
  const int mask = size > 0 ? data[0] & 15 : 15;
  for (LanRole role : {LanRole::Host, LanRole::Controller}) {
    check_envelope_both_ways(*value, role, mask, now);
    const nlohmann::json wrapped = {{"sessionId", kSession}, {"sequence", 4 + (size % 7)}, {"payload", *value}};
    check_envelope_both_ways(wrapped, role, mask, now);
  }
  return 0;
}
