#include "local_lan/lan_error.h"

#include <array>

namespace velto::local_lan {
namespace {

constexpr std::array<std::string_view, 27> kPublicCodes = {
    "lan_busy",
    "host_busy",
    "lan_queue_full",
    "self_connection",
    "connection_cycle",
    "lan_share_expired",
    "permission_denied",
    "lan_message_invalid",
    "lan_session_invalid",
    "lan_session_expired",
    "lan_record_too_large",
    "lan_connection_closed",
    "lan_connection_failed",
    "lan_connection_timeout",
    "lan_counter_exhausted",
    "lan_permission_denied",
    "lan_native_unavailable",
    "lan_authentication_failed",
    "peer_limit_exceeded",
    "peer_record_invalid",
    "peer_transport_failed",
    "peer_session_unavailable",
    "peer_encryption_required",
    "peer_verification_timeout",
    "peer_authentication_failed",
    "peer_verification_rejected",
    "peer_verification_required",
};

constexpr std::string_view kFallback = "lan_pairing_failed";

}  // namespace

std::string_view LanError::code(std::string_view error) noexcept {
  for (std::string_view known : kPublicCodes) {
    if (known == error) return known;
  }
  return kFallback;
}

}  // namespace velto::local_lan
