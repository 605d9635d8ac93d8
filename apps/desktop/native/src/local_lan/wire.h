#pragma once
// The control messages of a LAN session. Once the secure channel is up, everything the
// two ends exchange is a Wire: one JSON object, tagged by "kind", carried as the
// plaintext of exactly one sealed record.
//
// Written compact: "kind" first, then the kind's fields in a fixed order; the
// envelope of "data" with every object's keys in byte order. Read strictly: exactly
// the kind's members, each once and of its type, nesting at most 127 levels, only
// white space after the value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "velto/common/result.h"
#include "velto/lan-session/lan_host_state.h"
#include "velto/transport/lan_transport.h"

namespace velto::local_lan {

inline constexpr std::size_t kWireMaxDepth = 127;

struct WireFailure {
  std::string code;
  friend bool operator==(const WireFailure&, const WireFailure&) = default;
};
struct WireHello {
  std::string login_id;
  std::string name;
  friend bool operator==(const WireHello&, const WireHello&) = default;
};
struct WirePending {
  std::string connection_id;
  std::string session_id;
  std::string host_login_id;
  std::string controller_login_id;
  std::string host_name;
  std::string controller_name;
  friend bool operator==(const WirePending&, const WirePending&) = default;
};
struct WireApproved {
  std::string session_id;
  lan_session::LocalPermissions permissions;
  friend bool operator==(const WireApproved&, const WireApproved&) = default;
};
struct WireReady {
  std::string session_id;
  friend bool operator==(const WireReady&, const WireReady&) = default;
};
struct WireHeartbeat {
  std::string session_id;
  friend bool operator==(const WireHeartbeat&, const WireHeartbeat&) = default;
};
struct WirePermissions {
  std::string session_id;
  lan_session::LocalPermissions permissions;
  friend bool operator==(const WirePermissions&, const WirePermissions&) = default;
};
struct WireData {
  std::string session_id;
  nlohmann::json envelope;
  // Never on the wire: the envelope bytes its producer added to the connection's
  // queued-bytes counter, which the writer gives back. 0 for a decoded message.
  std::uint64_t queued_bytes = 0;
  // Never on the wire either: the message's text as write_wire gives it, when its
  // producer wrote it already to check its size, so that the writer sends these bytes
  // instead of writing the envelope again. Empty otherwise.
  std::string text;
  friend bool operator==(const WireData& a, const WireData& b) {
    return a.session_id == b.session_id && a.envelope == b.envelope;
  }
};
struct WireEnd {
  std::string session_id;
  friend bool operator==(const WireEnd&, const WireEnd&) = default;
};

struct Wire {
  using Value = std::variant<WireFailure, WireHello, WirePending, WireApproved, WireReady, WireHeartbeat,
                             WirePermissions, WireData, WireEnd>;
  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Wire(T&& message) : value(std::forward<T>(message)) {}

  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }
  template <class T>
  const T* as() const noexcept { return std::get_if<T>(&value); }
  template <class T>
  T* as() noexcept { return std::get_if<T>(&value); }

  // "failure", "hello", ... "end".
  std::string_view kind() const noexcept;
  // The message's session_id, or nullptr for "failure", "hello" (and "pending" has one).
  const std::string* session_id() const noexcept;

  friend bool operator==(const Wire&, const Wire&) = default;
};

// The compact JSON text; "lan_message_invalid" when a text field is not UTF-8.
Result<std::string> write_wire(const Wire& message);
// The same for a "data" message, without making a Wire of it (a copy of its envelope).
Result<std::string> write_wire(const WireData& message);

// One received plaintext. Every refusal is "lan_message_invalid".
Result<Wire> decode_wire(std::span<const std::uint8_t> plaintext);
Result<Wire> decode_wire(std::string_view plaintext);

// Writes the message (a "data" message that carries its text is sent as that text)
// and sends it as one sealed record before `deadline` (default now + 3 s; never later
// than that). "lan_message_invalid" when it cannot be written
// (nothing is sent), "lan_connection_closed" for every failure of the send, after
// which the half is closed and the socket shut down.
Status send_wire_now(transport::LanSendHalf& half, const Wire& message,
                     std::optional<transport::Deadline> deadline = std::nullopt);

// The wire form of permissions, {"input","text","image","file"} in that order.
void append_permissions(std::string& out, const lan_session::LocalPermissions& permissions);
nlohmann::json permissions_json(const lan_session::LocalPermissions& permissions);

}  // namespace velto::local_lan
