#include "velto/platform/portal_access.h"

#include <mutex>

#include "velto/platform/displays.h"

namespace velto::platform {
namespace {

class NoPortal final : public PortalAccess {
 public:
  Result<std::vector<DisplayInfo>> stream_displays() override { return fail("linux_portal_unavailable"); }
  bool live_session() override { return false; }
};

std::mutex access_mutex;
std::shared_ptr<PortalAccess>& access_slot() {
  static std::shared_ptr<PortalAccess> slot = std::make_shared<NoPortal>();
  return slot;
}

}  // namespace

std::shared_ptr<PortalAccess> portal_access() {
  std::lock_guard lock(access_mutex);
  return access_slot();
}

void install_portal_access(std::shared_ptr<PortalAccess> access) {
  std::lock_guard lock(access_mutex);
  access_slot() = access ? std::move(access) : std::make_shared<NoPortal>();
}

}  // namespace velto::platform
