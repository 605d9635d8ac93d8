#pragma once
// The end-to-end peer channel as the front end drives it: one handle per channel,
// addressed by a random id, under the one PeerSecurity lock. Handles that are not
// ready live 120 s; at most 16 of them at a time. The peer's key is pinned in the trust
// store once a channel is ready.
//
// Every operation below that takes PeerSecurityData runs with the lock held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_args.h"
#include "velto/common/mutex.h"
#include "velto/common/result.h"
#include "velto/common/uuid.h"
#include "velto/crypto/peer_channel.h"
#include "velto/crypto/peer_trust_store.h"
#include "velto/loopback-http/server.h"

namespace velto::peer_security {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

inline constexpr std::chrono::seconds kHandleLifetime{120};
inline constexpr std::size_t kMaxNotReady = 16;
inline constexpr std::size_t kBridgePermits = 64;

struct ExchangeCache {
  std::uint8_t step = 0;
  std::vector<std::uint8_t> message;
  std::optional<std::string> answer;
  std::uint8_t answer_step = 0;
};

struct PeerHandle {
  std::string session_id;
  std::string peer_name;
  Uuid remote_device_id;
  bool initiator = false;
  bool machine = false;
  bool require_first_use_code = false;
  std::optional<crypto::PeerHandshake> handshake;
  std::optional<crypto::PeerChannel> channel;
  std::optional<ExchangeCache> last_exchange;
  std::optional<std::string> last_error;
  Clock::time_point expires_at;
  std::shared_ptr<std::atomic<bool>> bridge_live;
  bool pin_recorded = false;

  bool ready() const { return channel && channel->ready(); }
};

struct PeerSecurityData {
  std::optional<crypto::PeerTrustStore> trust_store;
  std::unordered_map<std::string, PeerHandle> handles;
};

class PeerSecurity {
 public:
  struct Options {
    std::function<Clock::time_point()> now = Clock::now;
    std::function<std::int64_t()> unix_seconds;  // default: the system clock
    std::function<std::filesystem::path()> data_dir;  // default: platform::data_dir()
  };
  PeerSecurity();
  explicit PeerSecurity(Options options);

  PoisonMutex<PeerSecurityData>& state() { return state_; }
  // Shared by every peer record endpoint of the process.
  const std::shared_ptr<loopback_http::PermitPool>& bridge_permits() const { return bridge_permits_; }
  Clock::time_point now() const { return options_.now(); }
  std::int64_t unix_seconds() const { return options_.unix_seconds(); }
  std::filesystem::path store_dir() const;

  // Host-service stop: drops every handle and the loaded store, unless poisoned.
  void shutdown();

 private:
  Options options_;
  PoisonMutex<PeerSecurityData> state_;
  std::shared_ptr<loopback_http::PermitPool> bridge_permits_ = loopback_http::PermitPool::make(kBridgePermits);
};

// Operations shared with the record endpoint.
Result<crypto::PeerTrustStore*> load_trust_store(const PeerSecurity& security, PeerSecurityData& data);
void purge_expired(PeerSecurityData& data, Clock::time_point now);
std::size_t count_not_ready(const std::unordered_map<std::string, PeerHandle>& handles);
Status pin_peer(const PeerSecurity& security, PeerSecurityData& data, const std::string& handle_id);
Json to_wire_record(const crypto::WireRecord& record);
// The record's two texts within their limits, the data canonical base64; else
// "peer_record_invalid". The counter's decimal form is the channel's to check.
Result<crypto::WireRecord> decode_wire_record(std::string_view counter, std::string_view data);
Result<std::vector<crypto::WireRecord>> seal_message(PeerSecurityData& data, const std::string& handle_id,
                                                     std::string_view purpose, std::string_view message);
struct Opened {
  std::optional<std::string> message;
  bool ready = false;
};
Result<Opened> open_record(const PeerSecurity& security, PeerSecurityData& data, const std::string& handle_id,
                           std::string_view purpose, const crypto::WireRecord& record);

struct SessionPeerBinding {
  std::uint8_t version = 0;
  std::string session_id, host_login_id, controller_login_id, host_device_id, controller_device_id;
  std::string identity_id;
  std::uint64_t identity_epoch = 0;
  std::string host_public_key, controller_public_key;
};
Result<crypto::noise::PublicKey> check_binding(const SessionPeerBinding& binding, std::string_view session_id,
                                               std::string_view host_login_id, std::string_view controller_login_id,
                                               std::string_view host_device_id,
                                               std::string_view controller_device_id,
                                               std::string_view local_public_key_hex,
                                               const std::optional<crypto::noise::PublicKey>& pinned_host_key);

// The commands, arguments decoded from `args` first. `window` is the calling window's
// label; `bring_main_forward` shows, restores and focuses window "main".
Result<Json> peer_begin(PeerSecurity& security, std::string_view window, const commands::Args& args);
Result<Json> peer_exchange(PeerSecurity& security, std::string_view window,
                           const std::function<void()>& bring_main_forward, const commands::Args& args);
Result<Json> peer_seal(PeerSecurity& security, std::string_view window, const commands::Args& args);
Result<Json> peer_open(PeerSecurity& security, std::string_view window, const commands::Args& args);
Result<Json> peer_approve(PeerSecurity& security, std::string_view window, const commands::Args& args);
Result<Json> peer_pending(PeerSecurity& security, std::string_view window, const commands::Args& args);
Result<Json> peer_close(PeerSecurity& security, std::string_view window, const commands::Args& args);
Result<Json> peer_trust_list(PeerSecurity& security, std::string_view window, const commands::Args& args);
Result<Json> peer_forget(PeerSecurity& security, std::string_view window, const commands::Args& args);
Result<Json> peer_set_verification_policy(PeerSecurity& security, std::string_view window,
                                          const commands::Args& args);
Result<Json> machine_peer_trust(std::string_view window, const commands::Args& args);

}  // namespace velto::peer_security
