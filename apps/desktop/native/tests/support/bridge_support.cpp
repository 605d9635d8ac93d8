#include "support/bridge_support.h"

#include <chrono>
#include <thread>

namespace velto::host_input_bridge {

void wait_for_bridges_to_end(HostInputBridgeState& bridges) {
  auto map = bridges.bridges.lock();
  if (!map) return;
  for (auto& [id, endpoint] : **map) endpoint->stop();
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& [id, endpoint] : **map) {
    while (!endpoint->finished() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  (*map)->clear();
}

}  // namespace velto::host_input_bridge
