#pragma once
// The state of LAN mode: one primary connection record that describes this desktop's
// own LAN activity and, on a host, holds the records of the peers that connected to it
// (and on a controller those of its connect operations). Every LAN command, listener,
// driver and the "/lan" endpoint reach their connection through it.
//
// Lock order: the primary record before a peer record, at most one peer at a time and
// only while the primary is held; a connection before the session topology. No LAN
// lock is held while another subsystem's state is released. Locks poison: the primary
// or a peer found poisoned answers "lan_native_unavailable".

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "velto/common/mutex.h"
#include "velto/common/result.h"
#include "velto/common/secret.h"
#include "velto/common/uuid.h"
#include "velto/common/watch.h"
#include "velto/lan-session/lan_host_state.h"

namespace velto::local_lan {

using lan_session::Instant;
using lan_session::LanHostState;
using lan_session::LanRole;
using lan_session::LanSessionState;
using lan_session::LocalPermissions;

// Connected and approved peers (and this desktop's own outgoing connections) of a host.
inline constexpr std::size_t kMaxPeers = 4;
// Request peers whose request the host's user has not approved yet, counted apart: a
// few strangers holding requests open must not keep password logins out.
inline constexpr std::size_t kMaxPendingRequests = 4;
inline constexpr std::size_t kMaxIssuedSessions = 256;
inline constexpr std::uint16_t kRequestPort = 43898;

// A stop signal: the receiver sees it set, or its sender gone, and a waiter wakes on
// either.
class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<Watch<bool>> watch) : watch_(std::move(watch)) {}
  bool stopped() const { return watch_->get(); }
  const std::shared_ptr<Watch<bool>>& watch() const { return watch_; }

 private:
  std::shared_ptr<Watch<bool>> watch_;
};

class StopSender {
 public:
  StopSender() : watch_(std::make_shared<Watch<bool>>(false)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      drop();
      watch_ = std::move(other.watch_);
    }
    return *this;
  }
  ~StopSender() { drop(); }

  void signal() const {
    if (watch_) watch_->set(true);
  }
  StopReceiver subscribe() const { return StopReceiver(watch_); }

 private:
  // A dropped sender counts as a stop, so a listener never outlives its record.
  void drop() {
    if (!watch_) return;
    watch_->set(true);
    watch_->close();
    watch_.reset();
  }
  std::shared_ptr<Watch<bool>> watch_;
};

// The sending end of a connection's writer queue. The driver makes the queue with its
// message type when it starts the writer thread; this record only holds the end, and
// dropping it is what tells the writer that no one will queue any more.
class LanWriterEnd {
 public:
  virtual ~LanWriterEnd() = default;
};

// The data link of one session, held by the connection that runs it.
struct LanSessionLink {
  std::string connection_id;
  std::string session_id;
  std::deque<nlohmann::json> events;
  std::uint64_t event_bytes = 0;
  std::shared_ptr<LanWriterEnd> writer;
  std::shared_ptr<std::atomic<std::uint64_t>> writer_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  StopSender reader_stop;
  // Wakes a waiting poll of the "/lan" endpoint; every set() is one wake-up.
  std::shared_ptr<Watch<std::uint64_t>> notifier = std::make_shared<Watch<std::uint64_t>>(0);
  std::uint64_t last_sent_sequence = 0;
  std::uint64_t last_received_sequence = 0;
  bool attached = false;

  LanSessionLink() = default;
  LanSessionLink(LanSessionLink&&) noexcept = default;
  LanSessionLink& operator=(LanSessionLink&&) noexcept = default;
  // Dropping the link stops its reader, which shuts the socket down.
  ~LanSessionLink() { reader_stop.signal(); }
};

struct LanShareSettings {
  std::string id;
  std::string bind_address;
  SecretBytes password;
  std::uint64_t expires_at_ms = 0;
  LocalPermissions permissions;
  std::uint16_t port = 0;
};

struct LanRequestListener {
  std::string address;
  std::string share_id;
  std::string name;
  std::string login_id;
  std::string id;
  StopSender stop;
  std::uint16_t port = kRequestPort;
};

struct LanConnection;
using ConnectionCell = PoisonMutex<LanConnection>;
using SharedConnection = std::shared_ptr<ConnectionCell>;

struct LanConnection {
  std::string login_id;
  std::string name;
  LanHostState host_state;
  std::optional<LanShareSettings> share_settings;
  std::optional<LanRequestListener> request_listener;
  std::optional<std::string> request_code;
  std::optional<LanSessionLink> link;
  std::optional<std::string> peer_name;
  std::optional<std::string> local_address;
  std::optional<std::string> peer_address;
  std::optional<std::string> operation_id;
  std::unordered_map<std::string, SharedConnection> peers;
  std::unordered_set<Uuid> issued_sessions;
  std::weak_ptr<ConnectionCell> owner;
  std::optional<StopSender> share_listener_stop;
  std::uint64_t generation = 0;
  std::atomic<std::uint64_t> revision{0};
  // Set to the new revision by emit_state (with the record locked): a task waiting for
  // the record to change listens to it.
  std::shared_ptr<Watch<std::uint64_t>> changes = std::make_shared<Watch<std::uint64_t>>();
  // Always one of LanError::end_reason's static texts.
  std::optional<std::string_view> end_reason;
  bool request_mode = false;
  bool request_peer = false;
  bool busy = false;
  bool sharing = false;

  // The session's id while there is a session record (in any state).
  const std::string* session_id() const { return host_state.session ? &host_state.session->session_id : nullptr; }
  // Adds one id to issued_sessions unless the set is full or the text is no UUID.
  void note_issued(std::string_view session_id);
};

// The primary's peers in the two groups of the caps above. With the primary locked;
// takes each peer's lock in turn (a poisoned one counts as connected).
struct PeerCounts {
  std::size_t connected = 0;
  std::size_t pending_requests = 0;
};
PeerCounts count_peers(const LanConnection& primary);

class LocalLanState {
 public:
  // Makes the primary record with a fresh login id and publishes it once for the
  // lease checks, which reach LAN mode without the application.
  LocalLanState();

  const SharedConnection& primary() const noexcept { return primary_; }

  // The host peer or operation record whose operation id, session id or connection id
  // equals `id` byte for byte, else the primary record itself (the caller compares the
  // primary's ids). Returned unlocked: the caller locks it, after this has let go.
  static Result<SharedConnection> find_connection(const SharedConnection& primary, std::string_view id);
  // A connect operation's record in the primary's peers under a fresh operation id;
  // "lan_busy" at 4 peers or while the primary has a link.
  static Result<SharedConnection> begin_connect(const SharedConnection& primary, std::string login_id,
                                                std::string name);
  // The record's current session id byte for byte, or any UUID text form of an id it
  // issued in this run.
  static bool knows_session(const LanConnection& record, std::string_view id);
  // Stops the share and the request listener unless something is in progress:
  // "update_busy" while a connection is being set up, a link exists or a peer is
  // connected, and when the primary is poisoned.
  static Status stop_for_update(const SharedConnection& primary);
  // Ends everything LAN mode holds at the application's stop. Nothing is emitted.
  static void shutdown(const SharedConnection& primary);
  // With the primary locked: retires `record` from the primary's peers, keeping the ids
  // of the sessions it took part in.
  static void remember_sessions(LanConnection& primary, const SharedConnection& record,
                                const std::unordered_set<Uuid>& sessions,
                                std::optional<std::string_view> reason = std::nullopt);

  Result<SharedConnection> find_connection(std::string_view id) const { return find_connection(primary_, id); }
  Status stop_for_update() const { return stop_for_update(primary_); }
  void shutdown() const { shutdown(primary_); }

 private:
  SharedConnection primary_;
};

// The primary record published by the first LocalLanState, while it lives.
SharedConnection published_primary();

// With the primary locked: ends request mode and every request peer not yet active.
void stop_request_listener(LanConnection& primary);
// With the primary locked: ends every peer record and empties `peers`; the ids of the
// sessions ended, in the order met.
std::vector<std::string> end_peer_requests(LanConnection& primary);
// With the primary locked: ends the share `share_id` with its peers, keeping this
// desktop's own outgoing connections. "lan_session_expired" when the share or the
// connection id do not match; nothing changes then.
Status stop_share(LanConnection& primary, std::optional<std::string_view> connection_id, std::string_view share_id);

// Whether the updater must wait: a connection being set up, a link, a peer or a live
// session; a poisoned primary counts as live.
bool lan_live(const SharedConnection& primary, Instant now);

}  // namespace velto::local_lan
