#pragma once
// LAN connection records in a chosen phase, for the tests of LAN mode.

#include <string>

#include "local_lan/connection.h"

namespace velto::local_lan::testing {

inline constexpr const char* kPeerLogin = "0b7d6a2e-1f43-4c8e-a1d2-9e8f7a6b5c44";

enum class Phase { pending, approved, active, ended };

struct SessionIds {
  std::string session_id;
  std::string connection_id;
};

// Takes `record` (as host: a fresh share and an accepted session; as controller: a
// joined one) to `phase` at the steady clock's now, and gives it a link when active.
SessionIds open_session(LanConnection& record, Phase phase, LocalPermissions permissions = {true, true, true, true},
                        LanRole role = LanRole::Host);

// A peer record of the primary (locked by the caller) with its own session.
SharedConnection add_peer(LanConnection& primary, const SharedConnection& primary_cell, const std::string& key,
                          Phase phase, LocalPermissions permissions = {true, true, true, true});

std::string upper(std::string text);
std::string without_hyphens(std::string text);

}  // namespace velto::local_lan::testing
