#include "peer_record_bridge.h"

#include <array>
#include <chrono>
#include <cstring>

#include "clipboard_text.h"
#include "commands.h"
#include "velto/common/encoding.h"
#include "velto/common/runtime.h"
#include "velto/common/json.h"
#include "velto/common/json_body.h"
#include "velto/platform/x11_clipboard.h"
#include "velto/webview-shell/shell.h"

namespace velto::peer_record_bridge {
namespace {

namespace peer_channel = crypto::peer_channel;
using peer_security::PeerHandle;
using peer_security::PeerSecurityData;

constexpr const char kSessionUnavailable[] = "peer_session_unavailable";
constexpr const char kStateUnavailable[] = "peer_state_unavailable";
constexpr const char kLimitExceeded[] = "peer_limit_exceeded";
constexpr const char kRecordInvalid[] = "peer_record_invalid";
constexpr const char kVerificationRequired[] = "peer_verification_required";
constexpr const char kClipboardUnavailable[] = "peer_clipboard_unavailable";

bool flag_set(const PeerBridgeHandle& bridge) { return bridge.live && bridge.live->load(std::memory_order_acquire); }

PeerHandle* find(PeerSecurityData& data, const std::string& id) {
  auto it = data.handles.find(id);
  return it == data.handles.end() ? nullptr : &it->second;
}

// The handle under the lock when the flag is set and the handle has a channel and no
// error: what the direct-file operations work on.
Result<crypto::PeerChannel*> usable_channel(const PeerBridgeHandle& bridge, PeerSecurityData& data) {
  if (!flag_set(bridge)) return fail(kSessionUnavailable);
  PeerHandle* handle = find(data, bridge.handle_id);
  if (handle == nullptr || handle->last_error || !handle->channel) return fail(kSessionUnavailable);
  return &*handle->channel;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<PeerBridgeHandle> attach(std::shared_ptr<peer_security::PeerSecurity> security, std::string handle_id) {
  PeerBridgeHandle bridge{std::move(handle_id), std::move(security), std::make_shared<std::atomic<bool>>(true)};
  {
    VELTO_TRY_ASSIGN(auto guard, bridge.security->state().lock_or(kStateUnavailable));
    peer_security::purge_expired(*guard, bridge.security->now());
    PeerHandle* handle = find(*guard, bridge.handle_id);
    if (handle == nullptr) return fail(kSessionUnavailable);
    std::shared_ptr<std::atomic<bool>> earlier = std::exchange(handle->bridge_live, bridge.live);
    if (earlier) earlier->store(false, std::memory_order_release);
  }
  if (!is_live(bridge)) return fail(kSessionUnavailable);
  return bridge;
}

bool is_live(const PeerBridgeHandle& bridge) {
  if (!flag_set(bridge)) return false;
  auto guard = bridge.security->state().lock();
  if (!guard) return false;
  const PeerHandle* handle = find(**guard, bridge.handle_id);
  if (handle == nullptr || handle->last_error) return false;
  if (bridge.security->now() < handle->expires_at) return true;
  return handle->ready();
}

bool is_ready(const PeerBridgeHandle& bridge) {
  if (!is_live(bridge)) return false;
  auto guard = bridge.security->state().lock();
  if (!guard) return false;
  const PeerHandle* handle = find(**guard, bridge.handle_id);
  return handle != nullptr && handle->ready();
}

Result<std::vector<crypto::WireRecord>> seal(const PeerBridgeHandle& bridge, std::string_view purpose_name,
                                             std::string_view data) {
  if (!is_live(bridge)) return fail(kSessionUnavailable);
  VELTO_TRY_ASSIGN(auto guard, bridge.security->state().lock_or(kStateUnavailable));
  if (!flag_set(bridge)) return fail(kSessionUnavailable);
  return peer_security::seal_message(*guard, bridge.handle_id, purpose_name, data);
}

Result<peer_security::Opened> open(const PeerBridgeHandle& bridge, std::string_view purpose_name,
                                   const WireRecordText& record) {
  if (!is_live(bridge)) return fail(kSessionUnavailable);
  VELTO_TRY_ASSIGN(auto guard, bridge.security->state().lock_or(kStateUnavailable));
  if (!flag_set(bridge)) return fail(kSessionUnavailable);
  VELTO_TRY_ASSIGN(auto decoded, peer_security::decode_wire_record(record.counter, record.data));
  return peer_security::open_record(*bridge.security, *guard, bridge.handle_id, purpose_name, decoded);
}

Result<std::vector<crypto::WireRecord>> seal_direct(const PeerBridgeHandle& bridge, std::string_view data) {
  if (data.size() > kMaxDirectDataText) return fail(kLimitExceeded);
  auto message = base64_decode(data);
  if (!message) return fail(kRecordInvalid);
  VELTO_TRY_ASSIGN(auto guard, bridge.security->state().lock_or(kStateUnavailable));
  VELTO_TRY_ASSIGN(crypto::PeerChannel * channel, usable_channel(bridge, *guard));
  if (message->size() < kMinDirectMessage || message->size() > kMaxDirectMessage) return fail(kLimitExceeded);
  auto records = peer_channel::seal_chunked(*channel, crypto::PeerRecordKind::DirectFile, *message);
  if (!records) return fail(std::string(records.error().code()));
  return std::move(*records);
}

Result<std::string> open_direct(const PeerBridgeHandle& bridge, std::span<const WireRecordText> records) {
  if (records.empty() || records.size() > kMaxDirectRecords) return fail(kLimitExceeded);
  std::vector<crypto::WireRecord> decoded;
  decoded.reserve(records.size());
  for (const WireRecordText& record : records) {
    auto one = peer_security::decode_wire_record(record.counter, record.data);
    if (!one) return fail(kRecordInvalid);
    decoded.push_back(std::move(*one));
  }
  VELTO_TRY_ASSIGN(auto guard, bridge.security->state().lock_or(kStateUnavailable));
  VELTO_TRY_ASSIGN(crypto::PeerChannel * channel, usable_channel(bridge, *guard));
  auto message = peer_channel::open_chunked(*channel, decoded);
  if (!message) return fail(std::string(message.error().code()));
  return base64_encode(std::span<const std::uint8_t>(message->data(), message->size()));
}

Status close(const PeerBridgeHandle& bridge) {
  VELTO_TRY_ASSIGN(auto guard, bridge.security->state().lock_or(kStateUnavailable));
  if (!flag_set(bridge)) return fail(kSessionUnavailable);
  guard->handles.erase(bridge.handle_id);
  return {};
}

namespace {

Result<WireRecordText> read_wire_record(const nlohmann::json& value) {
  VELTO_TRY_ASSIGN(auto reader, json::ObjectReader::open(value));
  WireRecordText record;
  VELTO_TRY_ASSIGN(record.counter, reader.required<std::string>("counter"));
  VELTO_TRY_ASSIGN(record.data, reader.required<std::string>("data"));
  VELTO_TRY(reader.finish());
  return record;
}

// A required string field moved out of the document: payloads of megabytes are not
// copied once more. The checks are those of required<std::string>.
Result<std::string> take_string(json::ObjectReader& reader, nlohmann::json& object, const char* key) {
  if (reader.raw(key) == nullptr) return fail("json_missing_field");
  nlohmann::json& field = object[key];
  if (!field.is_string()) return fail("json_wrong_type");
  return std::move(field.get_ref<std::string&>());
}

// The same, left in the body where the reader took it as a view.
Result<BodyText> take_text(json::ObjectReader& reader, nlohmann::json& object, const json::BodyViews& views,
                           const char* key) {
  VELTO_TRY_ASSIGN(auto text, take_string(reader, object, key));
  if (text.empty()) {
    if (const std::string_view* viewed = views.find(key)) return BodyText(*viewed);
  }
  return BodyText(std::move(text));
}

Result<PeerBridgeAction> read_action(nlohmann::json& value, const json::BodyViews& views) {
  VELTO_TRY_ASSIGN(auto reader, json::ObjectReader::open(value));
  VELTO_TRY_ASSIGN(auto name, reader.required<std::string>("action"));
  PeerBridgeAction action;
  if (name == "seal") {
    SealAction a;
    VELTO_TRY_ASSIGN(a.purpose_name, reader.required<std::string>("purposeName"));
    VELTO_TRY_ASSIGN(a.data, take_text(reader, value, views, "data"));
    action = std::move(a);
  } else if (name == "open") {
    OpenAction a;
    VELTO_TRY_ASSIGN(a.purpose_name, reader.required<std::string>("purposeName"));
    const nlohmann::json* record = reader.raw("record");
    if (record == nullptr) return fail("json_missing_field");
    VELTO_TRY_ASSIGN(a.record, read_wire_record(*record));
    action = std::move(a);
  } else if (name == "seal_direct_file") {
    SealDirectFileAction a;
    VELTO_TRY_ASSIGN(a.data, take_text(reader, value, views, "data"));
    action = std::move(a);
  } else if (name == "open_direct_file") {
    OpenDirectFileAction a;
    VELTO_TRY_ASSIGN(const nlohmann::json* records, reader.array("records"));
    a.records.reserve(records->size());
    for (const auto& item : *records) {
      VELTO_TRY_ASSIGN(auto record, read_wire_record(item));
      a.records.push_back(std::move(record));
    }
    action = std::move(a);
  } else if (name == "close") {
    action = CloseAction{};
  } else if (name == "clipboard_read") {
    action = ClipboardReadAction{};
  } else if (name == "clipboard_write") {
    ClipboardWriteAction a;
    VELTO_TRY_ASSIGN(a.text, take_string(reader, value, "text"));
    action = std::move(a);
  } else {
    return fail("json_unknown_action");
  }
  VELTO_TRY(reader.finish());
  return action;
}

// The codes a page acts on keep their text; anything else says only that the record
// did not authenticate, so no detail of the channel leaks.
std::string_view reply_code(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kept = {
      "peer_record_invalid",      "peer_limit_exceeded",        "peer_record_replayed",
      "peer_state_unavailable",   "peer_session_unavailable",   "peer_verification_required",
      "peer_clipboard_unavailable"};
  for (std::string_view k : kept) {
    if (k == code) return k;
  }
  return "peer_authentication_failed";
}

std::string error_body(std::string_view code) {
  std::string body = "{\"error\":\"";
  body.append(code);
  body += "\"}";
  return body;
}

// What an action answered before the final liveness check.
using Outcome = Result<std::string>;

// The records of a seal action; nothing for the other actions.
std::optional<Result<std::vector<crypto::WireRecord>>> run_seal(const PeerBridgeHandle& bridge,
                                                                const PeerBridgeAction& action) {
  if (auto* a = std::get_if<SealAction>(&action)) return seal(bridge, a->purpose_name, a->data.view());
  if (auto* a = std::get_if<SealDirectFileAction>(&action)) return seal_direct(bridge, a->data.view());
  return std::nullopt;
}

bool clipboard_text_fits(std::string_view text) {
  return text.size() <= kMaxClipboardBytes && utf16_units(text) <= kMaxClipboardUnits;
}

// Every action but the seals (run_seal).
boost::asio::awaitable<Outcome> run(const PeerBridgeHandle& bridge, PeerBridgeAction& action,
                                    const ClipboardAccess& clipboard) {
  if (auto* a = std::get_if<OpenAction>(&action)) {
    auto opened = open(bridge, a->purpose_name, a->record);
    if (!opened) co_return opened.failure();
    peer_security::Json out = peer_security::Json::object();
    out["data"] = opened->message ? peer_security::Json(*opened->message) : peer_security::Json(nullptr);
    out["ready"] = opened->ready;
    co_return json::write_ordered(out);
  }
  if (auto* a = std::get_if<OpenDirectFileAction>(&action)) {
    auto message = open_direct(bridge, a->records);
    if (!message) co_return message.failure();
    co_return "\"" + *message + "\"";  // base64 needs no escaping
  }
  if (std::holds_alternative<CloseAction>(action)) {
    auto closed = close(bridge);
    if (!closed) co_return closed.failure();
    co_return std::string("{}");
  }
  if (std::holds_alternative<ClipboardReadAction>(action)) {
    if (!is_ready(bridge)) co_return fail(kVerificationRequired);
    auto text = co_await clipboard.read();
    peer_security::Json out = peer_security::Json::object();
    if (text) {
      out["text"] = clipboard_text_fits(*text) ? peer_security::Json(*text) : peer_security::Json(nullptr);
    } else if (text.error() == platform::x11_clipboard::kContentNotAvailable) {
      out["text"] = nullptr;  // a clipboard without text is no failure here
    } else {
      co_return fail(kClipboardUnavailable);
    }
    co_return json::write_ordered(out);
  }
  auto& write = std::get<ClipboardWriteAction>(action);
  if (!is_ready(bridge)) co_return fail(kVerificationRequired);
  if (!clipboard_text_fits(write.text)) co_return fail(kLimitExceeded);
  // Called in a statement of its own: GCC 12 destroys a non-trivial temporary of a
  // co_await's full expression (here the text argument) twice.
  auto writing = clipboard.write(std::move(write.text));
  auto written = co_await std::move(writing);
  if (!written) co_return fail(kClipboardUnavailable);
  co_return std::string("{}");
}

}  // namespace

Result<nlohmann::json> read_body_json(std::string_view body) {
  auto value = json::parse_body(body);
  if (!value) return fail(kRecordInvalid);
  return std::move(*value);
}

Result<PeerBridgeAction> parse_action(std::string_view body) {
  json::BodyViews views;
  views.keys = {"data"};
  auto value = json::parse_body(body, 8, &views);
  if (!value) return fail(kRecordInvalid);
  auto action = read_action(*value, views);
  if (!action) return fail(kRecordInvalid);
  return std::move(*action);
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) == 0x80) continue;  // continuation byte
    units += c >= 0xf0 ? 2 : 1;
  }
  return units;
}

std::string wire_records_body(std::span<const crypto::WireRecord> records) {
  std::size_t size = 2;
  for (const auto& r : records) size += r.counter.size() + base64_encoded_size(r.data.size()) + 30;
  std::string body;
  body.reserve(size);
  body += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) body += ',';
    // Counters are canonical decimal and base64 needs no escaping, so the text is the
    // one the JSON writer would give.
    body += "{\"counter\":\"";
    body += records[i].counter;
    body += "\",\"data\":\"";
    // Straight into the reply: no text of its own per record.
    const std::size_t at = body.size();
    body.resize(at + base64_encoded_size(records[i].data.size()));
    base64_encode_to(records[i].data, body.data() + at);
    body += "\"}";
  }
  body += ']';
  return body;
}

namespace {

// wire_records_body's text, made into the rooms the connection hands out: the
// punctuation and counter of each record, then its data as base64 in whole groups of
// four characters (the last group padded), then the closing of the array.
class WireRecordsParts final : public loopback_http::BodyParts {
 public:
  explicit WireRecordsParts(std::vector<crypto::WireRecord> records) : records_(std::move(records)) {
    size_ = 2;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      size_ += (i != 0 ? 1 : 0) + opening(i).size() + base64_encoded_size(records_[i].data.size()) + kClosing.size();
    }
  }

  std::uint64_t size() const override { return size_; }

  std::size_t next(std::span<char> room) override {
    std::size_t filled = 0;
    while (filled < room.size()) {
      if (pending_at_ < pending_.size()) {
        const std::size_t n = std::min(room.size() - filled, pending_.size() - pending_at_);
        std::memcpy(room.data() + filled, pending_.data() + pending_at_, n);
        pending_at_ += n;
        filled += n;
        continue;
      }
      if (in_data_ && data_at_ < records_[record_].data.size()) {
        const auto& data = records_[record_].data;
        // Whole groups only; a group that does not fit waits for the next room.
        const std::size_t take = std::min(data.size() - data_at_, (room.size() - filled) / 4 * 3);
        if (take == 0) break;
        base64_encode_to(std::span<const std::uint8_t>(data.data() + data_at_, take), room.data() + filled);
        filled += base64_encoded_size(take);
        data_at_ += take;
        continue;
      }
      if (!advance()) break;
    }
    return filled;
  }

 private:
  static constexpr std::string_view kClosing = "\"}";

  std::string opening(std::size_t i) const { return "{\"counter\":\"" + records_[i].counter + "\",\"data\":\""; }

  // Once the pending text and the current data are out: the text that comes next.
  bool advance() {
    if (finished_) return false;
    pending_.clear();
    pending_at_ = 0;
    if (in_data_) {
      in_data_ = false;
      pending_ = kClosing;
      ++record_;
      if (record_ == records_.size()) {
        pending_ += ']';
        finished_ = true;
      }
      return true;
    }
    if (records_.empty()) {
      pending_ = "[]";
      finished_ = true;
      return true;
    }
    pending_ = started_ ? "," : "[";
    started_ = true;
    pending_ += opening(record_);
    in_data_ = true;
    data_at_ = 0;
    return true;
  }

  std::vector<crypto::WireRecord> records_;
  std::uint64_t size_ = 0;
  std::string pending_;
  std::size_t pending_at_ = 0;
  std::size_t record_ = 0;
  std::size_t data_at_ = 0;
  bool started_ = false;
  bool in_data_ = false;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<loopback_http::BodyParts> wire_records_parts(std::vector<crypto::WireRecord> records) {
  return std::make_shared<WireRecordsParts>(std::move(records));
}

boost::asio::awaitable<ActionReply> run_action(const PeerBridgeHandle& bridge, PeerBridgeAction action,
                                               const ClipboardAccess& clipboard) {
  // A seal's records are answered part by part, so a reply of megabytes is written as
  // it is made; the checks and their order are those of every other action.
  if (auto sealed = run_seal(bridge, action)) {
    if (!is_live(bridge)) co_return ActionReply{410, error_body(kSessionUnavailable), nullptr};
    if (!*sealed) co_return ActionReply{409, error_body(reply_code(sealed->error())), nullptr};
    co_return ActionReply{200, std::string(), wire_records_parts(std::move(**sealed))};
  }
  const bool closing = std::holds_alternative<CloseAction>(action);
  Outcome outcome = co_await run(bridge, action, clipboard);
  if (!closing && !is_live(bridge)) co_return ActionReply{410, error_body(kSessionUnavailable), nullptr};
  if (!outcome) co_return ActionReply{409, error_body(reply_code(outcome.error())), nullptr};
  co_return ActionReply{200, std::move(*outcome), nullptr};
}

namespace {

constexpr std::size_t kMaxBody = 4194304;
constexpr auto kBodyTime = std::chrono::seconds(2);

loopback_http::EndpointOptions endpoint_options(const PeerBridgeHandle& bridge) {
  loopback_http::EndpointOptions o;
  o.path = "/peer";
  o.allowed_origin = std::string(shell::kAppOrigin);
  o.replies = loopback_http::standard_gate_replies("peer_permission_denied", kRecordInvalid, kSessionUnavailable);
  o.grant_private_network = true;
  o.limits.header_timeout = std::chrono::seconds(2);
  o.limits.max_header_fields = 32;
  o.limits.buffer_limit = 8192;
  o.limits.keep_alive = true;
  o.limits.lifetime = std::chrono::seconds(30);
  o.limits.lifetime_grace = std::chrono::seconds(6);
  o.live = [bridge] { return is_live(bridge); };
  o.liveness_interval = std::chrono::milliseconds(100);
  o.permits = bridge.security->bridge_permits();
  o.budget = loopback_http::RequestBudget{std::chrono::seconds(6), {504, "peer_transport_failed"}};
  return o;
}

struct RequestHandler {
  PeerBridgeHandle bridge;
  ClipboardAccess clipboard;

  boost::asio::awaitable<loopback_http::Reply> operator()(loopback_http::Request& request) const {
    // The connection keeps the body's storage for its next request: a client sending
    // message after message on one connection reuses it.
    auto body = co_await request.read_body_view(kMaxBody, kBodyTime);
    if (!body) co_return request.error(400, kLimitExceeded);
    auto action = parse_action(*body);
    if (!action) co_return request.error(400, kRecordInvalid);
    auto running = run_action(bridge, std::move(*action), clipboard);  // see run() on GCC 12
    ActionReply reply = co_await std::move(running);
    if (reply.parts) co_return request.json(reply.status, std::move(reply.parts));
    co_return request.json(reply.status, std::move(reply.body));
  }
};

}  // namespace

Result<std::shared_ptr<loopback_http::Endpoint>> serve(boost::asio::any_io_executor executor, PeerBridgeHandle bridge,
                                                        ClipboardAccess clipboard) {
  auto endpoint = loopback_http::Endpoint::bind(std::move(executor), endpoint_options(bridge));
  if (!endpoint) return fail("peer_transport_failed");
  (*endpoint)->start(RequestHandler{std::move(bridge), std::move(clipboard)});
  return std::move(*endpoint);
}

Result<peer_security::Json> open_endpoint(std::shared_ptr<peer_security::PeerSecurity> security,
                                          std::string_view window, const commands::Args& args,
                                          boost::asio::any_io_executor executor, ClipboardAccess clipboard) {
  VELTO_TRY_ASSIGN(auto handle_id, args.text("handle"));
  if (window != "main") return fail("peer_main_window_required");
  VELTO_TRY_ASSIGN(auto bridge, attach(std::move(security), std::move(handle_id)));
  VELTO_TRY_ASSIGN(auto endpoint, serve(std::move(executor), std::move(bridge), std::move(clipboard)));
  peer_security::Json out = peer_security::Json::object();
  out["url"] = endpoint->url();
  out["token"] = std::string(endpoint->token());
  return out;
}

void register_peer_record_bridge(commands::Router& router) {
  Runtime& runtime = router.runtime();
  router.add_async("peer_record_bridge", [&runtime](shell::Invocation inv) -> boost::asio::awaitable<void> {
    auto window = inv.window();
    if (!window) {
      inv.reject(nlohmann::json(window.error()));
      co_return;
    }
    auto security = inv.state<peer_security::PeerSecurity>("peerSecurity");
    if (!security) {
      inv.reject(nlohmann::json(security.error()));
      co_return;
    }
    ClipboardAccess clipboard;
    clipboard.read = [&runtime] { return commands::read_clipboard_text(runtime); };
    clipboard.write = [&runtime](std::string text) { return commands::write_clipboard_text(runtime, std::move(text)); };
    auto opened = open_endpoint(*security, window->label(), commands::args_of(inv), runtime.get_executor(),
                                std::move(clipboard));
    if (opened) {
      inv.responder().resolve_text(json::write_ordered(*opened));
    } else {
      inv.reject(nlohmann::json(opened.error()));
    }
  });
}

}  // namespace velto::peer_record_bridge
