#include "session_topology.h"

#include <unordered_set>
#include <vector>

#include "velto/common/encoding.h"
#include "velto/common/uuid.h"

namespace velto::session_topology {

Result<std::string> canonical_device_id(std::string_view id) {
  if (auto uuid = Uuid::parse(id)) return uuid->to_string();
  if (id.size() == 64 && hex_decode(id)) {
    if (auto uuid = Uuid::parse(id.substr(0, 32))) return uuid->to_string();
  }
  return fail("permission_denied");
}

Status SessionTopology::set_link(std::string_view session_id, std::string_view host_device_id,
                                 std::string_view controller_device_id, Clock::time_point deadline) {
  auto host = canonical_device_id(host_device_id);
  if (!host) return host.failure();
  auto controller = canonical_device_id(controller_device_id);
  if (!controller) return controller.failure();
  if (*host == *controller) return fail("self_connection");
  if (!Uuid::parse(session_id) || !(now_() < deadline)) return fail("permission_denied");

  auto guard = links_.lock();
  if (!guard) return fail("input_worker_unavailable");
  auto& links = **guard;

  for (auto it = links.begin(); it != links.end();) {
    if (it->second.deadline <= now_()) {
      it = links.erase(it);
    } else {
      ++it;
    }
  }

  const std::string key(session_id);
  if (auto existing = links.find(key); existing != links.end()) {
    if (existing->second.host_device_id != *host || existing->second.controller_device_id != *controller) {
      return fail("permission_denied");
    }
  }

  // The new session adds "controller controls host"; a path of existing control edges
  // from host to controller would close a loop.
  std::vector<std::string> stack{*host};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string device = std::move(stack.back());
    stack.pop_back();
    if (device == *controller) return fail("connection_cycle");
    if (!visited.insert(device).second) continue;
    for (const auto& [other, link] : links) {
      if (other != key && link.controller_device_id == device) stack.push_back(link.host_device_id);
    }
  }

  links[key] = TopologyLink{std::move(*host), std::move(*controller), deadline};
  return {};
}

void SessionTopology::remove(std::string_view session_id) {
  auto guard = links_.lock();
  if (!guard) return;
  (*guard)->erase(std::string(session_id));
}

Status apply_session_topology(SessionTopology& topology, std::string_view session_id,
                              std::string_view host_device_id, std::string_view controller_device_id,
                              std::uint64_t lease_ms) {
  if (lease_ms == 0) {
    topology.remove(session_id);
    return {};
  }
  if (lease_ms > kMaxLeaseMs) return fail("permission_denied");
  return topology.set_link(session_id, host_device_id, controller_device_id,
                           topology.now() + std::chrono::milliseconds(lease_ms));
}

}  // namespace velto::session_topology
