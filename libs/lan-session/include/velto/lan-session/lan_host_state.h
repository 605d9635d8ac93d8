#pragma once
// The share this desktop offers and the one LAN session of a connection record, with
// the permissions the host granted. A plain value: its owner serialises the calls under
// its own lock and passes the time into every operation, so the windows below are all
// this type decides. Ids are compared byte for byte; only their syntax is checked.
//
// Windows: a share lives 900 s, a pending session 30 s, an approved one 120 s, an
// active one lives on 8 s heartbeats and never past 7200 s from activation.
//
// Errors: "lan_share_expired", "lan_busy", "lan_session_invalid", "lan_session_expired",
// "lan_permission_denied". A refused operation changes nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velto/common/result.h"

namespace velto::lan_session {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::seconds kShareWindow{900};
inline constexpr std::chrono::seconds kPendingWindow{30};
inline constexpr std::chrono::seconds kApprovedWindow{120};
inline constexpr std::chrono::seconds kHeartbeatWindow{8};
inline constexpr std::chrono::seconds kHardLimit{7200};

struct LocalPermissions {
  bool input = false;
  bool text = false;
  bool image = false;
  bool file = false;
  friend bool operator==(const LocalPermissions&, const LocalPermissions&) = default;
};

enum class LanRole : std::uint8_t { Host = 0, Controller = 1 };
enum class LanSessionState : std::uint8_t { Pending = 2, Approved = 3, Active = 4, Ended = 5 };
enum class LanUseKind : std::uint8_t { Session = 0, HostLease = 1, Input = 2, Text = 3, Image = 4, File = 5 };

struct LanShare {
  std::string id;
  Instant expires_at;
};

struct LanSessionRecord {
  std::string session_id;
  std::string connection_id;
  std::string host_login_id;
  std::string controller_login_id;
  Instant deadline;
  Instant hard_limit;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  LocalPermissions permissions;
  LanRole role = LanRole::Host;
  LanSessionState state = LanSessionState::Pending;
};

class LanHostState {
 public:
  std::optional<LanShare> share;
  std::optional<LanSessionRecord> session;

  // A new share replacing any earlier one; clears a session that is not live.
  Result<std::string> new_share(Instant now);
  bool share_valid(std::string_view share_id, Instant now) const;
  bool session_live(Instant now) const;

  // Host side: a pending session under the current share with fresh session and
  // connection ids.
  Result<LanSessionRecord> accept_session(std::string_view share_id, std::string_view host_login_id,
                                          std::string_view controller_login_id, Instant now,
                                          std::uint64_t now_ms);
  // Controller side: the ids come from the host's pending message.
  Result<LanSessionRecord> join_session(std::string_view session_id, std::string_view connection_id,
                                        std::string_view host_login_id, std::string_view controller_login_id,
                                        Instant now, std::uint64_t now_ms);

  Status approve(std::string_view connection_id, LocalPermissions permissions, Instant now, std::uint64_t now_ms);
  Status record_approval(std::string_view connection_id, LocalPermissions permissions, Instant now,
                         std::uint64_t now_ms);
  Status activate(std::string_view connection_id, Instant now, std::uint64_t now_ms);
  Status keepalive(std::string_view connection_id, Instant now);
  Status set_permission(std::string_view connection_id, LocalPermissions permissions, LanRole role, Instant now);

  // Until when `role` may make this use of the session: the earliest of now + 8 s, the
  // session's deadline and its hard limit. The caller asks again before then.
  Result<Instant> check_permission(std::string_view session_id, LanRole role, LanUseKind use, Instant now) const;

  // Ends the session (times not checked) and answers its id; nothing when there is no
  // session or it has another connection id.
  std::optional<std::string> end_session(std::optional<std::string_view> connection_id = std::nullopt);

 private:
  Result<LanSessionRecord> store_session(std::string_view session_id, std::string_view connection_id,
                                         std::string_view host_login_id, std::string_view controller_login_id,
                                         LanRole role, Instant now, std::uint64_t now_ms);
  // The session this connection id names while it is live, else nullptr.
  LanSessionRecord* live_session_of(std::string_view connection_id, Instant now);
  Status approve_as(LanRole role, std::string_view connection_id, LocalPermissions permissions, Instant now,
                    std::uint64_t now_ms);
};

// Display times: Unix milliseconds never pass 2^53 - 1, so they survive a JSON double.
inline constexpr std::uint64_t kMaxDisplayMs = 9007199254740991ULL;
std::uint64_t add_display_ms(std::uint64_t now_ms, std::uint64_t window_ms);

}  // namespace velto::lan_session
