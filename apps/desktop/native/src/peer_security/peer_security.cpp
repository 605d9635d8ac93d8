/*
 * Runs peer sessions for the page: starts a handshake, carries its messages, seals and opens
 * records over the finished channel, and keeps the keys of known peers. A session is a handle in
 * one map that the commands share under a lock, and it moves from handshake to channel to ready.
 * The calls follow that order: peer_begin, peer_exchange until a channel exists, peer_approve if
 * the key needs a decision, then peer_seal and peer_open. Once a handle is ready, its peer's key
 * is pinned in the trust store, where a later peer_begin finds it as the expected key.
 */
#include "peer_security/peer_security.h"

#include <algorithm>

#include "session_topology.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/platform/data_dir.h"

namespace velto::peer_security {
namespace {

namespace peer_channel = crypto::peer_channel;
using crypto::PeerError;
using crypto::PeerRecordKind;

constexpr const char kMainRequired[] = "peer_main_window_required";
constexpr const char kStateUnavailable[] = "peer_state_unavailable";
constexpr const char kSessionUnavailable[] = "peer_session_unavailable";
constexpr const char kRecordInvalid[] = "peer_record_invalid";
constexpr const char kContextInvalid[] = "peer_context_invalid";
// Counted in bytes of UTF-8, not characters: 256 plain ASCII letters fit, but only 128 letters of
// two bytes each.
constexpr std::size_t kMaxPeerName = 256;
// The limits on texts apply before base64 decoding. Four characters carry at most three bytes, so
// 344 characters give at most 258 bytes, and 66000 give at most 49500.
constexpr std::size_t kMaxHandshakeText = 344;
constexpr std::size_t kMaxCounterText = 20;
constexpr std::size_t kMaxDataText = 66000;

Failure<std::string> peer_fail(PeerError error) { return fail(std::string(error.code())); }

// Commands call this after decoding their arguments and before taking the lock, so a call from
// another window neither waits for the state nor changes it.
Status require_main(std::string_view window) {
  if (window != "main") return fail(kMainRequired);
  return {};
}

// The guard has to stay in scope for as long as a command uses a handle or the trust store:
// find_handle and load_trust_store return pointers into the data it protects.
Result<PoisonMutex<PeerSecurityData>::Guard> lock(PeerSecurity& security) {
  return security.state().lock_or(kStateUnavailable);
}

// Control characters of C0, DEL and C1 in UTF-8 text.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls take two bytes in UTF-8: 0xC2, then 0x80 to 0x9F. U+0085 is C2 85 and is caught,
    // while the no-break space U+00A0 is C2 A0 and passes. Looking at single bytes is enough for
    // well-formed text, because 0xC2 never occurs inside another character.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The match is exact and case-sensitive, so "Relay" is refused. Callers look up the handle first,
// which means a missing session is reported ahead of an unknown purpose.
Result<PeerRecordKind> kind_of(std::string_view purpose) {
  if (purpose == "relay") return PeerRecordKind::Relay;
  if (purpose == "rtc") return PeerRecordKind::Rtc;
  if (purpose == "files") return PeerRecordKind::Files;
  return fail(kRecordInvalid);
}

// The pointer refers to the entry in the map itself. Inserting other handles leaves it valid, but
// erasing this one does not, so purge_expired has to run before the lookup and not after it.
PeerHandle* find_handle(PeerSecurityData& data, const std::string& id) {
  auto it = data.handles.find(id);
  return it == data.handles.end() ? nullptr : &it->second;
}

// A missing response or confirmation is written as null and not left out, so an answer has the
// same four keys at each step. The order of the assignments is the order of the keys in the text
// sent out.
Json step_result(const std::string& handle, const std::optional<std::pair<std::uint8_t, std::string>>& response,
                 const std::optional<crypto::WireRecord>& confirmation, bool ready) {
  Json out = Json::object();
  out["handle"] = handle;
  if (response) {
    Json r = Json::object();
    r["step"] = response->first;
    r["data"] = response->second;
    out["response"] = std::move(r);
  } else {
    out["response"] = nullptr;
  }
  out["confirmation"] = confirmation ? to_wire_record(*confirmation) : Json(nullptr);
  out["ready"] = ready;
  return out;
}

// Checks only that the members are present and have the right types; whether their values fit the
// session is left to check_binding. Errors go through record_error, so they name the argument, and
// the failing key when the reader knows it.
Result<SessionPeerBinding> decode_binding(const commands::Args& args, const nlohmann::json& value) {
  auto reader = json::ObjectReader::open(value);
  if (!reader) return args.record_error("peerBinding", "expected an object");
  SessionPeerBinding b;
  auto field_error = [&](const Failure<std::string>& f) {
    return args.record_error("peerBinding", reader->failed_key().empty() ? f.error
                                                                         : f.error + " `" + reader->failed_key() + "`");
  };
// The inner braces give each use its own `r`. The return leaves decode_binding itself, so the
// first member that fails, in the order below, is the one reported.
#define VELTO_BINDING_FIELD(member, type, key)            \
  {                                                       \
    auto r = reader->required<type>(key);                 \
    if (!r) return field_error(std::move(r).failure());   \
    b.member = std::move(*r);                             \
  }
  VELTO_BINDING_FIELD(version, std::uint8_t, "version")
  VELTO_BINDING_FIELD(session_id, std::string, "sessionId")
  VELTO_BINDING_FIELD(host_login_id, std::string, "hostLoginId")
  VELTO_BINDING_FIELD(controller_login_id, std::string, "controllerLoginId")
  VELTO_BINDING_FIELD(host_device_id, std::string, "hostDeviceId")
  VELTO_BINDING_FIELD(controller_device_id, std::string, "controllerDeviceId")
  VELTO_BINDING_FIELD(identity_id, std::string, "identityId")
  VELTO_BINDING_FIELD(identity_epoch, std::uint64_t, "identityEpoch")
  VELTO_BINDING_FIELD(host_public_key, std::string, "hostPublicKey")
  VELTO_BINDING_FIELD(controller_public_key, std::string, "controllerPublicKey")
#undef VELTO_BINDING_FIELD
  auto finished = reader->finish();
  if (!finished) return args.record_error("peerBinding", finished.error());
  return b;
}

std::optional<crypto::noise::PublicKey> key_from_hex(std::string_view text) {
  auto bytes = hex_decode(text);
  // The length has to be checked before the copy, because std::copy would write past the
  // fixed-size array if the text held more bytes than a key.
  if (!bytes || bytes->size() != crypto::noise::kKeyLen) return std::nullopt;
  crypto::noise::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

PeerSecurity::PeerSecurity() : PeerSecurity(Options{}) {}

// Fills in only the options left empty. `now` decides when handles expire and is passed along when
// a record is opened, while `unix_seconds` supplies the time stored with a pin.
PeerSecurity::PeerSecurity(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = Clock::now;
  if (!options_.unix_seconds) {
    options_.unix_seconds = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!options_.data_dir) options_.data_dir = platform::data_dir;
}

std::filesystem::path PeerSecurity::store_dir() const { return options_.data_dir() / crypto::kTrustStoreFolder; }

// Drops the sessions and the loaded trust store from memory; the store's files are not touched
// here. With a poisoned lock it does nothing. A later command would load the store again through
// load_trust_store.
void PeerSecurity::shutdown() {
  auto guard = state_.lock();
  if (!guard) return;
  (*guard)->handles.clear();
  (*guard)->trust_store.reset();
}

// Loads the store on first use and keeps it for later calls. A failed load leaves nothing behind,
// so the next command tries again. The pointer stays good until shutdown resets the store, and
// must be used under the lock.
Result<crypto::PeerTrustStore*> load_trust_store(const PeerSecurity& security, PeerSecurityData& data) {
  if (!data.trust_store) {
    auto store = crypto::PeerTrustStore::load_or_create(security.store_dir());
    if (!store) return store.failure();
    data.trust_store.emplace(std::move(*store));
  }
  return &*data.trust_store;
}

// Ready handles are exempt, however old they are. The others go at the moment of expiry itself:
// with a lifetime of 120 s, an unready handle is kept at 119 s and removed at 120 s. No timer runs
// this; commands call it before they look at the handles.
void purge_expired(PeerSecurityData& data, Clock::time_point now) {
  std::erase_if(data.handles, [&](const auto& entry) {
    const PeerHandle& h = entry.second;
    return !h.ready() && h.expires_at <= now;
  });
}

std::size_t count_not_ready(const std::unordered_map<std::string, PeerHandle>& handles) {
  return static_cast<std::size_t>(
      std::count_if(handles.begin(), handles.end(), [](const auto& entry) { return !entry.second.ready(); }));
}

// Succeeds without doing anything when there is nothing to pin yet or the pin is already stored,
// so callers need not test for that. Relies on ready() being true only when a channel exists,
// since the remote key is read from the channel.
Status pin_peer(const PeerSecurity& security, PeerSecurityData& data, const std::string& handle_id) {
  PeerHandle* handle = find_handle(data, handle_id);
  if (handle == nullptr || handle->pin_recorded || !handle->ready()) return {};
  VELTO_TRY_ASSIGN(crypto::PeerTrustStore * store, load_trust_store(security, data));
  VELTO_TRY(store->pin(handle->remote_device_id, handle->peer_name, handle->channel->remote_static_key(),
                       security.unix_seconds()));
  // Set only after the store accepted the pin, so a failed attempt is made again on the next call.
  handle->pin_recorded = true;
  return {};
}

Json to_wire_record(const crypto::WireRecord& record) {
  Json out = Json::object();
  out["counter"] = record.counter;
  out["data"] = base64_encode(record.data);
  return out;
}

// Lengths come first, so an oversized text is refused without being decoded. The counter is passed
// on as text; nothing but its length is checked here.
Result<crypto::WireRecord> decode_wire_record(std::string_view counter, std::string_view data) {
  if (counter.size() > kMaxCounterText || data.size() > kMaxDataText) return fail(kRecordInvalid);
  auto bytes = base64_decode(data);
  if (!bytes) return fail(kRecordInvalid);
  return crypto::WireRecord{std::string(counter), std::move(*bytes)};
}

// The caller must hold the lock. The size is checked before the lookup, so an oversized message
// gets the limit error even when the handle does not exist. Only the presence of a channel is
// tested here, not whether it is ready; that is left to seal_chunked. A failure returns no records
// at all.
Result<std::vector<crypto::WireRecord>> seal_message(PeerSecurityData& data, const std::string& handle_id,
                                                     std::string_view purpose, std::string_view message) {
  if (message.size() > crypto::kMaxPeerMessage) return peer_fail(PeerError::LimitExceeded);
  PeerHandle* handle = find_handle(data, handle_id);
  if (handle == nullptr || !handle->channel) return fail(kSessionUnavailable);
  VELTO_TRY_ASSIGN(auto kind, kind_of(purpose));
  auto records = peer_channel::seal_chunked(
      *handle->channel, kind, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!records) return peer_fail(records.error());
  return std::move(*records);
}

Result<Opened> open_record(const PeerSecurity& security, PeerSecurityData& data, const std::string& handle_id,
                           std::string_view purpose, const crypto::WireRecord& record) {
  PeerHandle* handle = find_handle(data, handle_id);
  if (handle == nullptr || !handle->channel) return fail(kSessionUnavailable);
  VELTO_TRY_ASSIGN(auto kind, kind_of(purpose));
  // A ready handle is pinned before anything is taken from the record, and the
  // confirmation that makes a handle ready is given back when its pin fails: either way
  // a refused pin leaves the record to be opened again, and no message is lost.
  if (handle->ready() && !handle->pin_recorded) VELTO_TRY(pin_peer(security, data, handle_id));
  crypto::PeerChannel& channel = *handle->channel;
  // Both values must be taken before the record is opened, because opening it can itself complete
  // the confirmation and make the channel ready.
  const bool was_ready = channel.ready();
  const crypto::peer_channel::ConfirmationMark mark = peer_channel::mark_confirmations(channel);

  auto opened = peer_channel::open_record_at(channel, kind, record, security.now());
  if (!opened) return peer_fail(opened.error());
  Opened out;
  out.ready = channel.ready();
  // An empty optional is a success without text for the page. The caller then reports a null
  // message together with the new ready state.
  if (opened->has_value()) {
    const SecretBytes& bytes = **opened;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(text)) return fail(kRecordInvalid);
    out.message.emplace(text);
  }
  // A handle that was ready on entry has been pinned by the check above, so this call does nothing
  // for it. It does its work when this very record made the channel ready: if the pin then fails,
  // the confirmations go back to the mark and the same record can be opened again.
  if (auto pinned = pin_peer(security, data, handle_id); !pinned) {
    if (!was_ready) peer_channel::restore_confirmations(channel, mark);
    return pinned.failure();
  }
  return out;
}

// Ties a machine session to what the binding says about it and returns the host key to expect. The
// ids are compared as text exactly as the page sent them, so the same UUID in different letter
// case is refused. The controller's key must be this device's own, which fits because peer_begin
// calls this only for the controller.
Result<crypto::noise::PublicKey> check_binding(const SessionPeerBinding& b, std::string_view session_id,
                                               std::string_view host_login_id, std::string_view controller_login_id,
                                               std::string_view host_device_id,
                                               std::string_view controller_device_id,
                                               std::string_view local_public_key_hex,
                                               const std::optional<crypto::noise::PublicKey>& pinned_host_key) {
  if (b.version != 1 || b.session_id != session_id || b.host_login_id != host_login_id ||
      b.controller_login_id != controller_login_id || b.host_device_id != host_device_id ||
      b.controller_device_id != controller_device_id || b.controller_public_key != local_public_key_hex) {
    return fail(kContextInvalid);
  }
  // The epoch must stay below 2^53 = 9007199254740992. The largest accepted value,
  // 9007199254740991, is also the largest integer up to which a JavaScript number holds each
  // integer exactly.
  if (!Uuid::parse(b.identity_id) || b.identity_epoch >= (std::uint64_t{1} << 53)) return fail(kContextInvalid);
  auto host_key = key_from_hex(b.host_public_key);
  if (!host_key) return fail(kContextInvalid);
  // Tested last and with a code of its own, so a key that differs from the pinned one can be told
  // apart from a binding that does not match the session.
  if (pinned_host_key && *pinned_host_key != *host_key) return fail("peer_key_changed");
  return *host_key;
}

// Decodes the arguments, checks the window and the values, and only then takes the lock. The
// handle is inserted as the last step, so a refusal on the way leaves no half-made session in the
// map.
Result<Json> peer_begin(PeerSecurity& security, std::string_view window, const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto session_id, args.text("sessionId"));
  VELTO_TRY_ASSIGN(auto host_device_id, args.text("hostDeviceId"));
  VELTO_TRY_ASSIGN(auto controller_device_id, args.text("controllerDeviceId"));
  VELTO_TRY_ASSIGN(auto role, args.text("role"));
  VELTO_TRY_ASSIGN(auto mode_text, args.text("mode"));
  VELTO_TRY_ASSIGN(auto peer_name, args.text("peerName"));
  VELTO_TRY_ASSIGN(auto host_machine, args.optional_boolean("hostMachine"));
  VELTO_TRY_ASSIGN(auto binding_value, args.optional_value("peerBinding"));
  std::optional<SessionPeerBinding> binding;
  if (binding_value && !binding_value->is_null()) {
    VELTO_TRY_ASSIGN(auto decoded, decode_binding(args, *binding_value));
    binding = std::move(decoded);
  }
  VELTO_TRY_ASSIGN(auto host_login_id, args.optional_text("hostLoginId"));
  VELTO_TRY_ASSIGN(auto controller_login_id, args.optional_text("controllerLoginId"));

  VELTO_TRY(require_main(window));
  if (peer_name.size() > kMaxPeerName || has_control_character(peer_name)) return fail(kContextInvalid);
  VELTO_TRY_ASSIGN(auto host_canonical, session_topology::canonical_device_id(host_device_id));
  VELTO_TRY_ASSIGN(auto controller_canonical, session_topology::canonical_device_id(controller_device_id));
  // Dereferenced without a test: this depends on canonical_device_id returning, on success, a text
  // that Uuid::parse accepts.
  const Uuid host_uuid = *Uuid::parse(host_canonical);
  const Uuid controller_uuid = *Uuid::parse(controller_canonical);
  if (role != "controller" && role != "host") return fail(kContextInvalid);
  const bool initiator = role == "controller";
  if (mode_text != "lan" && mode_text != "online") return fail(kContextInvalid);
  const crypto::PeerMode mode = mode_text == "lan" ? crypto::PeerMode::Lan : crypto::PeerMode::Online;
  auto session_uuid = Uuid::parse(session_id);
  if (!session_uuid) return fail(kContextInvalid);

  VELTO_TRY_ASSIGN(auto guard, lock(security));
  PeerSecurityData& data = *guard;
  purge_expired(data, security.now());
  // Counted after the purge, so expired handshakes do not use up places. Ready sessions are not
  // counted towards this limit.
  if (count_not_ready(data.handles) >= kMaxNotReady) return peer_fail(PeerError::LimitExceeded);
  VELTO_TRY_ASSIGN(crypto::PeerTrustStore * store, load_trust_store(security, data));
  const Uuid remote = initiator ? host_uuid : controller_uuid;
  VELTO_TRY_ASSIGN(auto expected, store->find_pin(remote));

  // The flag has effect only for the controller. With role "host" and hostMachine true, `machine`
  // is false, and a binding sent along is then refused below instead of being ignored.
  const bool machine = host_machine.value_or(false) && initiator;
  if (machine) {
    if (mode != crypto::PeerMode::Online) return fail(kContextInvalid);
    if (!binding) return fail("peer_binding_required");
    if (!host_login_id || !controller_login_id) return fail(kContextInvalid);
    VELTO_TRY_ASSIGN(auto host_key, check_binding(*binding, session_id, *host_login_id, *controller_login_id,
                                                  host_device_id, controller_device_id, store->public_key_hex(),
                                                  expected));
    // From here the handshake expects the key named in the binding, even if this peer has never
    // been pinned. If there was a pin, check_binding has already found it equal.
    expected = host_key;
  } else if (binding) {
    return fail(kContextInvalid);
  }

  // The ids go in as UUID bytes and not as text, so letter case in the page's ids makes no
  // difference to the context.
  crypto::PeerChannelContext context;
  context.mode = mode;
  context.session_id = session_uuid->bytes();
  context.host_device_id = host_uuid.bytes();
  context.controller_device_id = controller_uuid.bytes();
  auto handshake = peer_channel::start(context, store->private_key().span(), initiator, expected);
  if (!handshake) return peer_fail(handshake.error());
  std::optional<std::pair<std::uint8_t, std::string>> response;
  // The controller speaks first, so its answer already carries message 1. The host gets a null
  // response and waits for that message in peer_exchange.
  if (initiator) {
    auto message = peer_channel::write_handshake(*handshake);
    if (!message) return peer_fail(message.error());
    response.emplace(1, base64_encode(*message));
  }

  const std::string id = Uuid::random_v4().to_string();
  PeerHandle handle;
  handle.session_id = session_id;
  handle.peer_name = peer_name;
  handle.remote_device_id = remote;
  handle.initiator = initiator;
  handle.machine = machine;
  // Copied into the handle, so peer_exchange decides by the policy in force when the session
  // began; a change made during the handshake affects only later sessions.
  handle.require_first_use_code = store->require_first_use_code();
  handle.handshake.emplace(std::move(*handshake));
  handle.expires_at = security.now() + kHandleLifetime;
  data.handles.insert_or_assign(id, std::move(handle));
  return step_result(id, response, std::nullopt, false);
}

// Takes one handshake message and returns the next. The controller passes in step 2 and gets 3
// back; the host passes in step 1 and gets 2, then passes in step 3 and gets no response. Each
// side has its channel after its last step.
Result<Json> peer_exchange(PeerSecurity& security, std::string_view window,
                           const std::function<void()>& bring_main_forward, const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto handle_id, args.text("handle"));
  VELTO_TRY_ASSIGN(auto step, args.unsigned_int<std::uint8_t>("step"));
  VELTO_TRY_ASSIGN(auto data_text, args.text("data"));

  VELTO_TRY(require_main(window));
  if (data_text.size() > kMaxHandshakeText) return fail(kRecordInvalid);
  auto message = base64_decode(data_text);
  if (!message) return fail(kRecordInvalid);

  VELTO_TRY_ASSIGN(auto guard, lock(security));
  PeerSecurityData& data = *guard;
  purge_expired(data, security.now());
  PeerHandle* handle = find_handle(data, handle_id);
  if (handle == nullptr) return fail(kSessionUnavailable);

  // A repeat of the last message gets the stored answer again without touching the handshake. This
  // has to come before the test for a handshake: after step 2 or 3 the handshake is gone, and the
  // repeat would be answered with "peer_session_unavailable".
  if (handle->last_exchange && handle->last_exchange->step == step && handle->last_exchange->message == *message) {
    const ExchangeCache& cache = *handle->last_exchange;
    std::optional<std::pair<std::uint8_t, std::string>> response;
    if (cache.answer) response.emplace(cache.answer_step, *cache.answer);
    return step_result(handle_id, response, std::nullopt, handle->ready());
  }
  const bool step_allowed = handle->initiator ? step == 2 : (step == 1 || step == 3);
  if (!step_allowed) return fail(kRecordInvalid);
  if (!handle->handshake) return fail(kSessionUnavailable);

  if (auto read = peer_channel::read_handshake(*handle->handshake, *message); !read) return peer_fail(read.error());

  std::optional<std::pair<std::uint8_t, std::string>> response;
  std::optional<crypto::WireRecord> confirmation;
  if (step == 1 || step == 2) {
    auto next = peer_channel::write_handshake(*handle->handshake);
    if (!next) return peer_fail(next.error());
    response.emplace(static_cast<std::uint8_t>(step + 1), base64_encode(*next));
  }
  // Step 2 completes the controller, which has just written message 3, and step 3 completes the
  // host. Only step 1 leaves the handshake open.
  if (step != 1) {
    crypto::PeerHandshake handshake = std::move(*handle->handshake);
    handle->handshake.reset();
    auto channel = peer_channel::finish(std::move(handshake));
    if (!channel) {
      // The handshake is already used up, so the session cannot continue. The stored code keeps
      // the handle visible in peer_pending, with its error, until it is closed or purged.
      handle->last_error = std::string(channel.error().code());
      return peer_fail(channel.error());
    }
    // VerificationRequired is not a failure here but means that no pin vouches for the key. Then
    // either the policy or a machine session calls for peer_approve and no confirmation goes out
    // yet, or the confirmation is sent at once without a code. Other errors end the call.
    auto pinned = peer_channel::confirm_if_pinned(*channel);
    if (pinned) {
      confirmation = std::move(*pinned);
    } else if (pinned.error() != PeerError::VerificationRequired) {
      return peer_fail(pinned.error());
    } else if (handle->require_first_use_code || handle->machine) {
      // Runs while the lock is held, so the callback must not wait for anything that needs this
      // state.
      if (bring_main_forward) bring_main_forward();
    } else {
      auto sent = peer_channel::send_confirmation(*channel);
      if (!sent) return peer_fail(sent.error());
      confirmation = std::move(*sent);
    }
    handle->channel.emplace(std::move(*channel));
  }
  // Remembered only once the step has succeeded. Just the latest step is kept, so an older message
  // is not recognised as a repeat.
  ExchangeCache cache;
  cache.step = step;
  cache.message = std::move(*message);
  if (response) {
    cache.answer = response->second;
    cache.answer_step = response->first;
  }
  handle->last_exchange = std::move(cache);
  // Not ready yet even when a confirmation goes out with this answer: the peer's own confirmation
  // still has to arrive and be opened.
  return step_result(handle_id, response, confirmation, false);
}

// Answers with an array even when the message fits into a single record, in the order the chunks
// were sealed.
Result<Json> peer_seal(PeerSecurity& security, std::string_view window, const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto handle_id, args.text("handle"));
  VELTO_TRY_ASSIGN(auto purpose, args.text("purposeName"));
  VELTO_TRY_ASSIGN(auto message, args.text("data"));
  VELTO_TRY(require_main(window));
  VELTO_TRY_ASSIGN(auto guard, lock(security));
  purge_expired(*guard, security.now());
  VELTO_TRY_ASSIGN(auto records, seal_message(*guard, handle_id, purpose, message));
  Json out = Json::array();
  for (const auto& record : records) out.push_back(to_wire_record(record));
  return out;
}

Result<Json> peer_open(PeerSecurity& security, std::string_view window, const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto handle_id, args.text("handle"));
  VELTO_TRY_ASSIGN(auto purpose, args.text("purposeName"));
  VELTO_TRY_ASSIGN(auto record_value, args.value("record"));
  // The texts are copied out of the reader before the window check, so a malformed record is
  // reported as an argument error whichever window sent it.
  std::string counter, data_text;
  {
    auto reader = json::ObjectReader::open(record_value);
    if (!reader) return args.record_error("record", "expected a WireRecord object");
    auto c = reader->required<std::string>("counter");
    if (!c) return args.record_error("record", c.error() + " `counter`");
    auto d = reader->required<std::string>("data");
    if (!d) return args.record_error("record", d.error() + " `data`");
    if (auto finished = reader->finish(); !finished) return args.record_error("record", finished.error());
    counter = std::move(*c);
    data_text = std::move(*d);
  }
  VELTO_TRY(require_main(window));
  VELTO_TRY_ASSIGN(auto guard, lock(security));
  purge_expired(*guard, security.now());
  // Decoded before the channel is involved, so a text that is too long or not base64 leaves the
  // session as it was.
  VELTO_TRY_ASSIGN(auto record, decode_wire_record(counter, data_text));
  VELTO_TRY_ASSIGN(auto opened, open_record(security, *guard, handle_id, purpose, record));
  Json out = Json::object();
  // An empty message comes back as "", while null means that the record carried no message.
  out["data"] = opened.message ? Json(*opened.message) : Json(nullptr);
  out["ready"] = opened.ready;
  return out;
}

Result<Json> peer_approve(PeerSecurity& security, std::string_view window, const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto handle_id, args.text("handle"));
  VELTO_TRY_ASSIGN(auto code, args.text("code"));
  VELTO_TRY(require_main(window));
  VELTO_TRY_ASSIGN(auto guard, lock(security));
  PeerSecurityData& data = *guard;
  purge_expired(data, security.now());
  PeerHandle* handle = find_handle(data, handle_id);
  if (handle == nullptr || !handle->channel) return fail(kSessionUnavailable);
  crypto::PeerChannel& channel = *handle->channel;
  // Starts empty because the two branches below produce the result by different calls; one of them
  // always fills it before it is read.
  std::optional<crypto::PeerResult<crypto::WireRecord>> approved;
  // A machine session is approved with the peer's whole key in hex, two characters per byte,
  // instead of the short code. Text of another length, or not hex, gets the same error code as a
  // failed authentication.
  if (handle->machine) {
    auto key = code.size() == 2 * crypto::noise::kKeyLen ? key_from_hex(code) : std::nullopt;
    if (!key) return peer_fail(PeerError::AuthenticationFailed);
    approved.emplace(peer_channel::approve_key(channel, *key));
  } else {
    approved.emplace(peer_channel::approve_code(channel, code));
  }
  auto& record = *approved;
  if (!record) return peer_fail(record.error());
  // A confirmation whose pin failed is given back whole, so a later approval hands out
  // these very bytes instead of finding this side confirmed without a record to send.
  if (auto pinned = pin_peer(security, data, handle_id); !pinned) {
    peer_channel::give_back_confirmation(channel, *record);
    return pinned.failure();
  }
  return to_wire_record(*record);
}

Result<Json> peer_pending(PeerSecurity& security, std::string_view window, const commands::Args&) {
  VELTO_TRY(require_main(window));
  VELTO_TRY_ASSIGN(auto guard, lock(security));
  purge_expired(*guard, security.now());
  Json out = Json::array();
  for (const auto& [id, handle] : guard->handles) {
    // Sessions still in their handshake are left out, since they have neither a code to show nor
    // an error to report.
    if (!handle.channel && !handle.last_error) continue;
    const bool offer = handle.channel && !handle.last_error;
    Json item = Json::object();
    item["handle"] = id;
    item["sessionId"] = handle.session_id;
    item["peerName"] = handle.peer_name;
    item["machine"] = handle.machine;
    // `code` asks for a decision and turns null once this side has confirmed, while
    // `comparisonCode` stays so that the other side can still compare. After a failed handshake
    // both are null and `error` is set.
    item["code"] = offer && !handle.channel->local_confirmed() ? Json(handle.channel->first_use_code()) : Json(nullptr);
    item["comparisonCode"] = offer ? Json(handle.channel->first_use_code()) : Json(nullptr);
    item["ready"] = handle.ready();
    item["error"] = handle.last_error ? Json(*handle.last_error) : Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

Result<Json> peer_close(PeerSecurity& security, std::string_view window, const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto handle_id, args.text("handle"));
  VELTO_TRY(require_main(window));
  VELTO_TRY_ASSIGN(auto guard, lock(security));
  // Erasing an unknown id is no error, so closing a handle twice, or after it expired, succeeds as
  // well.
  guard->handles.erase(handle_id);
  return Json(nullptr);
}

Result<Json> peer_trust_list(PeerSecurity& security, std::string_view window, const commands::Args&) {
  VELTO_TRY(require_main(window));
  VELTO_TRY_ASSIGN(auto guard, lock(security));
  // May create the store on first use, so the device's own public key can be listed before any
  // peer is pinned.
  VELTO_TRY_ASSIGN(crypto::PeerTrustStore * store, load_trust_store(security, *guard));
  Json out = Json::object();
  out["publicKey"] = store->public_key_hex();
  Json peers = Json::array();
  for (const auto& pin : store->pins()) {
    Json p = Json::object();
    p["id"] = pin.id.to_string();
    p["name"] = pin.name;
    p["publicKey"] = pin.public_key;
    p["trustedAt"] = pin.trusted_at;
    peers.push_back(std::move(p));
  }
  out["peers"] = std::move(peers);
  out["requireFirstUseCode"] = store->require_first_use_code();
  return out;
}

Result<Json> peer_forget(PeerSecurity& security, std::string_view window, const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto id_text, args.text("id"));
  VELTO_TRY(require_main(window));
  auto id = Uuid::parse(id_text);
  if (!id) return fail(kContextInvalid);
  VELTO_TRY_ASSIGN(auto guard, lock(security));
  // Sessions with this peer end first, finished or not, so they are gone even if the store then
  // fails to load or to forget the pin.
  std::erase_if(guard->handles, [&](const auto& entry) { return entry.second.remote_device_id == *id; });
  VELTO_TRY_ASSIGN(crypto::PeerTrustStore * store, load_trust_store(security, *guard));
  VELTO_TRY(store->forget(*id));
  return Json(nullptr);
}

Result<Json> peer_set_verification_policy(PeerSecurity& security, std::string_view window,
                                          const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto required, args.boolean("required"));
  VELTO_TRY(require_main(window));
  VELTO_TRY_ASSIGN(auto guard, lock(security));
  VELTO_TRY_ASSIGN(crypto::PeerTrustStore * store, load_trust_store(security, *guard));
  // Changes the store alone; the handles in the map are left as they are.
  VELTO_TRY(store->set_require_first_use_code(required));
  return Json(nullptr);
}

// The keys are checked although nothing uses them afterwards, so a malformed argument still gets
// its argument error. An absent or null list is accepted, and a well-formed call from the main
// window ends with "machine_platform_unsupported".
Result<Json> machine_peer_trust(std::string_view window, const commands::Args& args) {
  VELTO_TRY_ASSIGN(auto keys, args.optional_value("keys"));
  if (keys && !keys->is_null()) {
    if (!keys->is_array()) return args.record_error("keys", "expected a sequence");
    for (const auto& key : *keys) {
      if (!key.is_string()) return args.record_error("keys", "expected a sequence of strings");
    }
  }
  VELTO_TRY(require_main(window));
  return fail("machine_platform_unsupported");
}

}  // namespace velto::peer_security
