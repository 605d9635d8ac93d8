#pragma once
// Who holds the desktop's sharing permission on a Wayland session: one entry per owner
// ("internet", "lan"), pending while its request runs, granted once the portal gave it
// a session. Kept under a mutex of its own (HostInputState::sharing).

#include <cstdint>
#include <string>
#include <unordered_map>

#include "velto/platform/portal_session.h"

namespace velto::host_input {

struct SharingGrant {
  std::uint64_t serial = 0;              // the request that owns the entry
  platform::PortalSessionRef session;    // null while that request is pending
};

struct SharingPermissionState {
  std::unordered_map<std::string, SharingGrant> grants;
  std::uint64_t next_serial = 0;  // incremented before each use: the first request gets 1
};

}  // namespace velto::host_input
