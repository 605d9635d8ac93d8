#include "local_lan/lan_error.h"

#include <array>

namespace velto::local_lan {
namespace {

constexpr std::array<std::string_view, 27> kCodes = {
    // LAN mode and the LAN channel
    "lan_busy", "lan_queue_full", "lan_share_expired", "lan_message_invalid", "lan_session_invalid",
    "lan_session_expired", "lan_permission_denied", "lan_native_unavailable", "lan_record_too_large",
    "lan_connection_closed", "lan_connection_failed", "lan_counter_exhausted", "lan_connection_timeout",
    "lan_authentication_failed",
    // session topology
    "permission_denied", "connection_cycle",
    // connect operation
    "self_connection",
    // the peer channel and the front end, accepted as reasons
    "host_busy", "peer_limit_exceeded", "peer_record_invalid", "peer_transport_failed", "peer_session_unavailable",
    "peer_encryption_required", "peer_verification_timeout", "peer_authentication_failed",
    "peer_verification_rejected", "peer_verification_required"};

constexpr std::array<std::string_view, 2> kEndReasons = {"lan_user_closed", "lan_connection_rejected"};

template <std::size_t N>
const std::string_view* find_in(const std::array<std::string_view, N>& list, std::string_view text) {
  for (const std::string_view& code : list) {
    if (code.size() == text.size() && code == text) return &code;
  }
  return nullptr;
}

}  // namespace

std::string_view LanError::code(std::string_view text) noexcept {
  if (const auto* found = find_in(kCodes, text)) return *found;
  return "lan_pairing_failed";
}

std::string_view LanError::end_reason(std::string_view text) noexcept {
  if (const auto* found = find_in(kEndReasons, text)) return *found;
  return code(text);
}

}  // namespace velto::local_lan
