/*
 * Converts LAN session messages to and from JSON text, and sends them as records. Writing builds
 * the text by hand in a fixed member order with "kind" first, choosing the members by message type
 * at compile time. Reading parses strictly within depth and size limits, picks the message by its
 * kind and accepts exactly the members that kind has. A message that cannot be written or read
 * gives one and the same error code. Sending writes the message first unless a data message
 * already carries its finished text.
 */
#include "local_lan/wire.h"

#include <array>
#include <cstring>

#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/crypto/lan_records.h"

namespace velto::local_lan {
namespace {

using nlohmann::json;
using lan_session::LocalPermissions;

constexpr const char* kInvalid = "lan_message_invalid";

// Declared without a body, so a message type that has no name below does not compile. decode_wire
// spells the same names out by hand; change both together.
template <class T>
struct KindOf;
#define VELTO_WIRE_KIND(Type, text) \
  template <>                       \
  struct KindOf<Type> {             \
    static constexpr std::string_view name = text; \
  };
VELTO_WIRE_KIND(WireFailure, "failure")
VELTO_WIRE_KIND(WireHello, "hello")
VELTO_WIRE_KIND(WirePending, "pending")
VELTO_WIRE_KIND(WireApproved, "approved")
VELTO_WIRE_KIND(WireReady, "ready")
VELTO_WIRE_KIND(WireHeartbeat, "heartbeat")
VELTO_WIRE_KIND(WirePermissions, "permissions")
VELTO_WIRE_KIND(WireData, "data")
VELTO_WIRE_KIND(WireEnd, "end")
#undef VELTO_WIRE_KIND

// Appends ,"key":"value"; false when the value is not UTF-8.
bool append_string_member(std::string& out, std::string_view key, const std::string& value) {
  // Checked before anything is appended. Members written earlier stay in `out` on failure, and
  // write_message then throws the whole text away.
  if (!is_valid_utf8(value)) return false;
  // The leading comma is right because write_message has already put "kind" in front.
  out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  // Only the value is escaped. The key goes in raw, so it must be plain text that needs no
  // escaping.
  out.append(velto::json::write_sorted(nlohmann::json(value)));
  return true;
}

void append_permissions_member(std::string& out, const LocalPermissions& permissions) {
  out.append(",\"permissions\":");
  append_permissions(out, permissions);
}

// Reads a permissions object: exactly the four booleans.
std::optional<LocalPermissions> wire_permissions(const json& value) {
  // Four members in total and four known names found leave no room for an unknown one.
  if (!value.is_object() || value.size() != 4) return std::nullopt;
  LocalPermissions out;
  const std::array<std::pair<const char*, bool*>, 4> fields = {{
      {"input", &out.input}, {"text", &out.text}, {"image", &out.image}, {"file", &out.file}}};
  for (const auto& [key, target] : fields) {
    auto it = value.find(key);
    // No conversion takes place: 1 or "true" in place of a boolean refuses the whole object.
    if (it == value.end() || !it->is_boolean()) return std::nullopt;
    *target = it->get<bool>();
  }
  return out;
}

// The members of `object` besides "kind" must be exactly `fields`.
bool exact_members(const json& object, std::initializer_list<std::string_view> fields) {
  // The extra one is "kind", which decode_wire has already found. For "ready" with its single
  // field the size must be 2, so {"kind":"ready","session_id":"s","x":1} has 3 and is refused.
  if (object.size() != fields.size() + 1) return false;
  for (std::string_view field : fields) {
    if (object.find(field) == object.end()) return false;
  }
  return true;
}

// The pointer leads into `object` and holds only while that member is neither changed nor moved.
// Null stands for a missing member as well as for one that is not a string.
const std::string* string_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string_view Wire::kind() const noexcept {
  return std::visit([](const auto& m) { return KindOf<std::decay_t<decltype(m)>>::name; }, value);
}

const std::string* Wire::session_id() const noexcept {
  return std::visit(
      [](const auto& m) -> const std::string* {
        // Tests the type for the member, so a new message with a session_id is covered without a
        // change here. The pointer leads into this Wire and must not outlive it.
        if constexpr (requires { m.session_id; }) {
          return &m.session_id;
        } else {
          return nullptr;
        }
      },
      value);
}

// Writes input, text, image, file in that order. wire_permissions looks members up by name, so
// reading does not depend on it.
void append_permissions(std::string& out, const LocalPermissions& p) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  out.append("{\"input\":");
  out.append(flag(p.input));
  out.append(",\"text\":");
  out.append(flag(p.text));
  out.append(",\"image\":");
  out.append(flag(p.image));
  out.append(",\"file\":");
  out.append(flag(p.file));
  out.push_back('}');
}

// nlohmann's default object sorts its keys, so written out this starts with "file", unlike
// append_permissions.
json permissions_json(const LocalPermissions& p) {
  return json{{"input", p.input}, {"text", p.text}, {"image", p.image}, {"file", p.file}};
}

namespace {

template <class T>
bool write_fields(std::string& out, const T& m) {
  // Each branch returns false at the first member that cannot be written, leaving partial text in
  // `out` for the caller to drop.
  if constexpr (std::is_same_v<T, WireFailure>) {
    return append_string_member(out, "code", m.code);
  } else if constexpr (std::is_same_v<T, WireHello>) {
    return append_string_member(out, "login_id", m.login_id) && append_string_member(out, "name", m.name);
  } else if constexpr (std::is_same_v<T, WirePending>) {
    return append_string_member(out, "connection_id", m.connection_id) &&
           append_string_member(out, "session_id", m.session_id) &&
           append_string_member(out, "host_login_id", m.host_login_id) &&
           append_string_member(out, "controller_login_id", m.controller_login_id) &&
           append_string_member(out, "host_name", m.host_name) &&
           append_string_member(out, "controller_name", m.controller_name);
  } else if constexpr (std::is_same_v<T, WireApproved> || std::is_same_v<T, WirePermissions>) {
    if (!append_string_member(out, "session_id", m.session_id)) return false;
    append_permissions_member(out, m.permissions);
    return true;
  } else if constexpr (std::is_same_v<T, WireData>) {
    if (!append_string_member(out, "session_id", m.session_id)) return false;
    out.append(",\"envelope\":");
    // A JSON exception from the envelope becomes the same false as a bad string, so write_message
    // has a single failure path.
    try {
      velto::json::append_sorted(out, m.envelope);
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    return true;
  } else {
    // Ready, heartbeat and end arrive here. A new type with a session_id would too, and any
    // further members it had would be left out without an error unless it gets its own branch.
    return append_string_member(out, "session_id", m.session_id);
  }
}

template <class T>
Result<std::string> write_message(const T& m) {
  std::string out;
  // The 64 has room for the fixed text of a data message, which is 43 characters with the quotes
  // round the session id. A low estimate costs another allocation, not a wrong result.
  if constexpr (std::is_same_v<T, WireData>) {
    // The envelope's own text is about as long as what its producer counted: one
    // allocation instead of a doubling that copies a megabyte frame again.
    out.reserve(m.queued_bytes + m.session_id.size() + 64);
  }
  out.append("{\"kind\":\"");
  out.append(KindOf<T>::name);
  out.push_back('"');
  if (!write_fields(out, m)) return fail(kInvalid);
  out.push_back('}');
  return out;
}

}  // namespace

Result<std::string> write_wire(const Wire& message) {
  return std::visit([](const auto& m) { return write_message(m); }, message.value);
}

// Lets a caller write a data message without first wrapping it, envelope and all, in a Wire.
Result<std::string> write_wire(const WireData& message) { return write_message(message); }

Result<Wire> decode_wire(std::string_view plaintext) {
  // The limits apply while parsing, before any member is looked at; text beyond them fails like
  // malformed JSON.
  auto parsed = velto::json::parse_strict(plaintext, {.max_depth = kWireMaxDepth, .max_bytes = crypto::kLanMaxPlaintext});
  if (!parsed) return fail(kInvalid);
  json& object = *parsed;
  if (!object.is_object()) return fail(kInvalid);
  const std::string* kind = string_member(object, "kind");
  if (kind == nullptr) return fail(kInvalid);

  // Fields and targets are paired by position, so both lists need the same length and order. A
  // failure may leave some targets filled, but the callers then drop the message.
  auto strings = [&](std::initializer_list<std::string_view> fields,
                     std::initializer_list<std::string*> targets) -> bool {
    if (!exact_members(object, fields)) return false;
    auto target = targets.begin();
    for (std::string_view field : fields) {
      const std::string* value = string_member(object, field);
      if (value == nullptr) return false;
      **target++ = *value;
    }
    return true;
  };
  // T is deduced from the empty message passed in, so one body serves each kind that has only a
  // session id.
  auto session_only = [&]<class T>(T message) -> Result<Wire> {
    if (!strings({"session_id"}, {&message.session_id})) return fail(kInvalid);
    return Wire(std::move(message));
  };
  auto with_permissions = [&]<class T>(T message) -> Result<Wire> {
    if (!exact_members(object, {"session_id", "permissions"})) return fail(kInvalid);
    const std::string* session = string_member(object, "session_id");
    // operator[] on a missing key would insert a null into the object; exact_members has already
    // shown that the key is there.
    auto permissions = wire_permissions(object["permissions"]);
    if (session == nullptr || !permissions) return fail(kInvalid);
    message.session_id = *session;
    message.permissions = *permissions;
    return Wire(std::move(message));
  };

  if (*kind == "failure") {
    WireFailure m;
    if (!strings({"code"}, {&m.code})) return fail(kInvalid);
    return Wire(std::move(m));
  }
  if (*kind == "hello") {
    WireHello m;
    if (!strings({"login_id", "name"}, {&m.login_id, &m.name})) return fail(kInvalid);
    return Wire(std::move(m));
  }
  if (*kind == "pending") {
    WirePending m;
    if (!strings({"connection_id", "session_id", "host_login_id", "controller_login_id", "host_name",
                  "controller_name"},
                 {&m.connection_id, &m.session_id, &m.host_login_id, &m.controller_login_id, &m.host_name,
                  &m.controller_name})) {
      return fail(kInvalid);
    }
    return Wire(std::move(m));
  }
  if (*kind == "approved") return with_permissions(WireApproved{});
  if (*kind == "permissions") return with_permissions(WirePermissions{});
  if (*kind == "ready") return session_only(WireReady{});
  if (*kind == "heartbeat") return session_only(WireHeartbeat{});
  if (*kind == "end") return session_only(WireEnd{});
  if (*kind == "data") {
    if (!exact_members(object, {"session_id", "envelope"})) return fail(kInvalid);
    const std::string* session = string_member(object, "session_id");
    if (session == nullptr) return fail(kInvalid);
    WireData m;
    // Copied while `session` still points into the parsed object.
    m.session_id = *session;
    // Moved because the parsed object is dropped on return, which spares a copy of a large
    // envelope.
    m.envelope = std::move(object["envelope"]);
    return Wire(std::move(m));
  }
  // An unknown kind is an error, not a message to skip.
  return fail(kInvalid);
}

Result<Wire> decode_wire(std::span<const std::uint8_t> plaintext) {
  return decode_wire(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
}

Status send_wire_now(transport::LanSendHalf& half, const Wire& message, std::optional<transport::Deadline> deadline) {
  // A non-empty `text` is sent exactly as it is, so it must be the complete message and match the
  // other fields, which are not looked at. `written` is then just an empty success.
  const auto* data = message.as<WireData>();
  Result<std::string> written = data != nullptr && !data->text.empty() ? Result<std::string>(std::string())
                                                                       : write_wire(message);
  if (!written) return written.failure();
  // Refers to the message's own text or to `written`; both live until the record has been sent.
  const std::string& text = data != nullptr && !data->text.empty() ? data->text : *written;
  const transport::Deadline due = deadline ? *deadline : transport::lan_transport::after(transport::kLanSendTime);
  auto sent = transport::lan_transport::send_record(
      half, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), due);
  // Whatever made the send fail, a passed deadline included, comes back as this one code, while a
  // message that could not be written keeps its own.
  if (!sent) return fail("lan_connection_closed");
  return {};
}

}  // namespace velto::local_lan
