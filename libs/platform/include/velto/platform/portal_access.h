#pragma once
// What the display inventory and the desktop lock state need of the process-wide
// Wayland portal session. The default is the portal session itself; tests may install
// another access.

#include <memory>
#include <vector>

#include "velto/common/result.h"

namespace velto::platform {

struct DisplayInfo;

class PortalAccess {
 public:
  virtual ~PortalAccess() = default;
  // The live portal session (prepared on demand, with no parent window) and a copy of
  // its streams as displays; the portal codes ("linux_portal_...") pass through.
  virtual Result<std::vector<DisplayInfo>> stream_displays() = 0;
  // Whether a live portal session exists right now; never prepares one, never waits.
  virtual bool live_session() = 0;
};

std::shared_ptr<PortalAccess> portal_access();
// Replaces the process-wide access (tests); null restores the portal session.
void install_portal_access(std::shared_ptr<PortalAccess> access);

}  // namespace velto::platform
