#pragma once
// A LAN shell for tests: keeps every event emitted to window "main" and hands out the
// session states it was given. Header only.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_lan/lan_shell.h"

namespace velto::local_lan::testing {

class RecordingLanShell final : public LanShell {
 public:
  explicit RecordingLanShell(SessionStates states = {}) : states_(std::move(states)) {}

  void emit_to_main(std::string_view event, const nlohmann::json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  SessionStates session_states() const override { return states_; }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of the events with this name, in order.
  std::vector<nlohmann::json> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

 private:
  SessionStates states_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace velto::local_lan::testing
