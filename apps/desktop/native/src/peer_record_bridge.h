#pragma once
// The loopback "/peer" endpoint of one peer handle: the page seals and opens that
// handle's records, direct-file records and clipboard text over HTTP instead of the
// command channel. Each endpoint holds a live flag that the handle stores as its
// `bridge_live`; opening a newer endpoint for the handle clears the older flag, and an
// endpoint whose handle is no longer live stops within one 100 ms tick.
//
// The operations below take the PeerSecurity lock themselves, one section at a time,
// and never purge expired handles.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <utility>  // boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "peer_security/peer_security.h"
#include "velto/common/result.h"
#include "velto/crypto/peer_channel.h"
#include "velto/loopback-http/server.h"

namespace velto::commands {
class Router;
}

namespace velto::peer_record_bridge {

struct PeerBridgeHandle {
  std::string handle_id;
  std::shared_ptr<peer_security::PeerSecurity> security;
  std::shared_ptr<std::atomic<bool>> live;
};

// A WireRecord as the page sent it, before its texts are checked.
struct WireRecordText {
  std::string counter;
  std::string data;
};

inline constexpr std::size_t kMaxDirectDataText = 176000;
inline constexpr std::size_t kMinDirectMessage = 33;
inline constexpr std::size_t kMaxDirectMessage = 131104;
inline constexpr std::size_t kMaxDirectRecords = 3;

// Makes a new live flag for the handle, after purging expired handles, and retires the
// flag of the handle's earlier endpoint. "peer_state_unavailable" for a poisoned lock,
// "peer_session_unavailable" when the handle is missing or not live (the new flag then
// stays installed).
Result<PeerBridgeHandle> attach(std::shared_ptr<peer_security::PeerSecurity> security, std::string handle_id);

// Never fail: a poisoned lock, a cleared flag, a missing or failed handle all answer
// false. A handle past its 120 s lifetime stays live only once it is ready.
bool is_live(const PeerBridgeHandle& bridge);
bool is_ready(const PeerBridgeHandle& bridge);

Result<std::vector<crypto::WireRecord>> seal(const PeerBridgeHandle& bridge, std::string_view purpose_name,
                                             std::string_view data);
Result<peer_security::Opened> open(const PeerBridgeHandle& bridge, std::string_view purpose_name,
                                   const WireRecordText& record);
// `data` is the message in canonical standard base64.
Result<std::vector<crypto::WireRecord>> seal_direct(const PeerBridgeHandle& bridge, std::string_view data);
// The reassembled message in standard base64.
Result<std::string> open_direct(const PeerBridgeHandle& bridge, std::span<const WireRecordText> records);
// Ends the handle for the endpoint and the commands alike.
Status close(const PeerBridgeHandle& bridge);

// A text of a request body: a view into the body where the text needed no unescaping
// (a payload of megabytes is not copied again), else a copy of its own. A view lasts
// as long as the body given to parse_action.
class BodyText {
 public:
  BodyText() = default;
  explicit BodyText(std::string owned) : owned_(std::move(owned)) {}
  explicit BodyText(std::string_view viewed) : viewed_(viewed), is_view_(true) {}
  std::string_view view() const { return is_view_ ? viewed_ : std::string_view(owned_); }

 private:
  std::string owned_;
  std::string_view viewed_;
  bool is_view_ = false;
};

// A request body.
struct SealAction {
  std::string purpose_name;
  BodyText data;
};
struct OpenAction {
  std::string purpose_name;
  WireRecordText record;
};
struct SealDirectFileAction {
  BodyText data;
};
struct OpenDirectFileAction {
  std::vector<WireRecordText> records;
};
struct CloseAction {};
struct ClipboardReadAction {};
struct ClipboardWriteAction {
  std::string text;
};
using PeerBridgeAction = std::variant<SealAction, OpenAction, SealDirectFileAction, OpenDirectFileAction,
                                      CloseAction, ClipboardReadAction, ClipboardWriteAction>;

// One JSON object, tagged by "action", with exactly the variant's members; JSON white
// space may surround it. Every refusal is "peer_record_invalid".
Result<PeerBridgeAction> parse_action(std::string_view body);
// The body's JSON value, read the way parse_action reads it: well-formed UTF-8 JSON
// whose values are objects, arrays and strings only, no key repeated in an object, at
// most 8 levels deep; "peer_record_invalid" for anything else.
Result<nlohmann::json> read_body_json(std::string_view body);

// The clipboard as the endpoint reaches it (commands::read_clipboard_text and
// write_clipboard_text in the application; stand-ins in tests).
struct ClipboardAccess {
  std::function<boost::asio::awaitable<Result<std::string>>()> read;
  std::function<boost::asio::awaitable<Status>(std::string)> write;
};

struct ActionReply {
  std::uint16_t status = 200;
  std::string body;  // compact JSON: the success body, or {"error":code}
  // In place of `body` for sealed records: the same text, made while it is written.
  std::shared_ptr<loopback_http::BodyParts> parts;
};

inline constexpr std::size_t kMaxClipboardBytes = 8192;
inline constexpr std::size_t kMaxClipboardUnits = 4096;
// UTF-16 code units of well-formed UTF-8 text (a character beyond U+FFFF counts 2).
std::size_t utf16_units(std::string_view text);

// Runs one action and builds its reply: 200 with the body, 409 with the kept code (or
// "peer_authentication_failed"), or 410 when the handle stopped being live meanwhile.
boost::asio::awaitable<ActionReply> run_action(const PeerBridgeHandle& bridge, PeerBridgeAction action,
                                               const ClipboardAccess& clipboard);

// The endpoint of one handle, on `executor`: the gate, a body of at most 4 MiB read
// within 2 s, one action per request, 6 s per request, keep-alive connections of at
// most 30 s, 64 connections shared by every peer endpoint of the process. It stops by
// itself at the first 100 ms tick at which the handle is not live. Fails with
// "peer_transport_failed" when 127.0.0.1 cannot be bound.
Result<std::shared_ptr<loopback_http::Endpoint>> serve(boost::asio::any_io_executor executor, PeerBridgeHandle bridge,
                                                        ClipboardAccess clipboard);

// The command: {"url", "token"} of a new endpoint for argument "handle", or
// "peer_main_window_required", "peer_state_unavailable", "peer_session_unavailable",
// "peer_transport_failed".
Result<peer_security::Json> open_endpoint(std::shared_ptr<peer_security::PeerSecurity> security,
                                          std::string_view window, const commands::Args& args,
                                          boost::asio::any_io_executor executor, ClipboardAccess clipboard);

// Binds the command `peer_record_bridge` on the router.
void register_peer_record_bridge(commands::Router& router);

// The success body of a seal: [{"counter":..,"data":..},..], the same text the
// command's answer has.
std::string wire_records_body(std::span<const crypto::WireRecord> records);
// The same text made part by part, base64 straight into each room: a reply of
// megabytes is never built whole.
std::shared_ptr<loopback_http::BodyParts> wire_records_parts(std::vector<crypto::WireRecord> records);

}  // namespace velto::peer_record_bridge
