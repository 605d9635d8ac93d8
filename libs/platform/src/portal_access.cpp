#include "velto/platform/portal_access.h"

#include <mutex>

#include "velto/platform/displays.h"
#include "velto/platform/portal_session.h"

namespace velto::platform {
namespace {

// The process-wide portal session.
class SessionPortal final : public PortalAccess {
 public:
  Result<std::vector<DisplayInfo>> stream_displays() override {
    auto ensured = ensure_portal_session("");
    if (!ensured) return ensured.failure();
    return portal_streams(*ensured->session);
  }
  bool live_session() override { return current_portal_session() != nullptr; }
};

std::mutex access_mutex;
std::shared_ptr<PortalAccess>& access_slot() {
  static std::shared_ptr<PortalAccess> slot = std::make_shared<SessionPortal>();
  return slot;
}

}  // namespace

std::shared_ptr<PortalAccess> portal_access() {
  std::lock_guard lock(access_mutex);
  return access_slot();
}

void install_portal_access(std::shared_ptr<PortalAccess> access) {
  std::lock_guard lock(access_mutex);
  access_slot() = access ? std::move(access) : std::make_shared<SessionPortal>();
}

}  // namespace velto::platform
