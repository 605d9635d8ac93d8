/*
 * Decides whether one JSON message may cross an open LAN session, in either direction.
 * check_envelope tests the session, its deadlines, the session id and the sequence number, then
 * hands the payload to payload_allowed, which finds the row for its type in kRules and applies the
 * sender, permission and key rules. The small readers at the top answer null, empty or false for a
 * missing or mistyped value, so rules can chain them without testing types first. The session is
 * only read, while the link's counter for the direction moves forward once a message proves well
 * formed. The outcome is an error code, false for a well-formed message that is not let through,
 * or true.
 */
#include "local_lan/envelope.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "velto/common/encoding.h"
#include "velto/common/uuid.h"
#include "velto/input/input_event.h"

namespace velto::local_lan {
namespace {

using nlohmann::json;
using Keys = std::span<const std::string_view>;

// ---- reading values -----------------------------------------------------------------

// A number written without sign, fraction or exponent.
std::optional<std::uint64_t> integer_of(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Only values built in code reach here with a sign-capable type: a parsed "-0" or
  // "-5" is refused by the sign test.
  if (v->is_number_integer() && v->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  // Floating-point values end here too, so 5.0 is refused even though it is a whole number.
  return std::nullopt;
}

// Null when the key is absent or `object` is not a JSON object, since find then gives end(). The
// pointer refers into `object` and lasts only while that stays unchanged.
const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool present(const json& object, std::string_view key) { return object.find(key) != object.end(); }

// Points at the string stored inside the JSON value, without a copy. Callers may dereference it
// only after a null test or after a check such as bytes_within has passed.
const std::string* string_of(const json* v) { return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr; }

bool is_bool(const json* v) { return v != nullptr && v->is_boolean(); }

bool is_uuid_text(const json* v) {
  const std::string* s = string_of(v);
  return s != nullptr && Uuid::parse(*s).ok();
}

bool string_one_of(const json* v, std::initializer_list<std::string_view> choices) {
  const std::string* s = string_of(v);
  if (s == nullptr) return false;
  for (std::string_view c : choices) {
    if (*s == c) return true;
  }
  return false;
}

// Both limits are inclusive and count UTF-8 bytes, not characters. A value that is not a string
// fails even when `low` is 0.
bool bytes_within(const json* v, std::size_t low, std::size_t high) {
  const std::string* s = string_of(v);
  return s != nullptr && s->size() >= low && s->size() <= high;
}

bool integer_within(const json* v, std::uint64_t low, std::uint64_t high) {
  auto n = integer_of(v);
  return n && *n >= low && *n <= high;
}

// Walks the code points of well-formed UTF-8; false on a malformed sequence or when
// `visit` refuses one.
template <class Visit>
bool each_code_point(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The loop below reads `len` bytes without a bounds test of its own, so it relies on this
    // length fitting the rest of the text.
    std::size_t len = b0 < 0x80 ? 1 : utf8_sequence_length(text.substr(i));
    if (len == 0) return false;
    char32_t cp = b0;
    if (len > 1) {
      // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
      // three, 0x07 for four. For C3 A9, 0xC3 gives 3, and (3 << 6) | 0x29 is U+00E9.
      cp = b0 & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!visit(cp)) return false;
    i += len;
  }
  return true;
}

// Covers the C0 range, DEL and the C1 range. Tab and line breaks are included, so a caller that
// wants them has to let them through itself, as check_chat_text does.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool no_control_characters(std::string_view text) {
  return each_code_point(text, [](char32_t cp) { return !is_control(cp); });
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Tests the alphabet only. The text is not decoded and '=' is accepted at any position.
bool base64_characters(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// The limits count encoded characters, four for every three bytes: 344 characters carry at most
// 258 bytes.
bool base64_text(const json* v, std::size_t low, std::size_t high) {
  const std::string* s = string_of(v);
  return s != nullptr && s->size() >= low && s->size() <= high && s->size() % 4 == 0 && base64_characters(*s);
}

bool exact_keys(const json& payload, Keys keys) {
  // An equal count plus the presence of every listed key rules out extra keys, because keys in a
  // JSON object are unique. `keys` must therefore hold no duplicates and must include "type".
  if (payload.size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (!present(payload, k)) return false;
  }
  return true;
}

// The canonical decimal text of a number below 2^64 - 1.
bool is_record_counter(const json* v) {
  const std::string* s = string_of(v);
  // The largest 64-bit number has 20 digits, so longer text cannot fit.
  if (s == nullptr || s->empty() || s->size() > 20) return false;
  // "0" itself is fine but "07" is not, which leaves one spelling for each number.
  if (s->size() > 1 && (*s)[0] == '0') return false;
  std::uint64_t value = 0;
  for (char c : *s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // last digit 5 gives exactly the maximum, while 6 is refused here.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // The maximum fits in the type but is still refused, so the highest accepted counter is
  // 18446744073709551614.
  return value != std::numeric_limits<std::uint64_t>::max();
}

// Clamps at the maximum instead of wrapping, so a huge offset plus a size cannot come out small
// and pass a bounds test.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One valid id is enough. The other key is not looked at once "transferId" passes.
bool transfer_or_batch(const json& p) { return has_uuid_key(p, "transferId") || has_uuid_key(p, "batchId"); }

// ---- the rules of each type ---------------------------------------------------------

bool secure_handshake(const json& p, bool by_controller) {
  static constexpr std::array<std::string_view, 3> kKeys = {"type", "step", "data"};
  if (!exact_keys(p, kKeys) || !base64_text(member(p, "data"), 4, 344)) return false;
  auto step = integer_of(member(p, "step"));
  if (!step) return false;
  // The steps alternate between the two ends: the controller sends 1 and 3, the host answers with
  // 2. This is the one rule that uses the sender argument.
  return by_controller ? (*step == 1 || *step == 3) : *step == 2;
}

bool secure_record(const json& p, bool) {
  static constexpr std::array<std::string_view, 3> kKeys = {"type", "counter", "data"};
  return exact_keys(p, kKeys) && base64_text(member(p, "data"), 24, 66000) && is_record_counter(member(p, "counter"));
}

bool chat_hello(const json& p, bool) {
  static constexpr std::array<std::string_view, 1> kKeys = {"type"};
  return exact_keys(p, kKeys);
}

bool chat_ack(const json& p, bool) {
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "id"};
  return exact_keys(p, kKeys) && has_uuid_key(p, "id");
}

bool chat_message(const json& p, bool) {
  static constexpr std::array<std::string_view, 3> kKeys = {"type", "id", "text"};
  const std::string* text = string_of(member(p, "text"));
  return exact_keys(p, kKeys) && has_uuid_key(p, "id") && text != nullptr && check_chat_text(*text);
}

// Shared by "ping" and "pong". Like the other rules without a key list, it ignores additional
// keys.
bool nonce_rule(const json& p, bool) {
  const std::string* nonce = string_of(member(p, "nonce"));
  return nonce != nullptr && is_nonce(*nonce);
}

bool profile(const json& p, bool) { return string_one_of(member(p, "value"), {"good", "speed", "quality", "balanced"}); }

bool input(const json& p, bool) {
  const json* event = member(p, "event");
  if (event == nullptr || !parse_input_event(*event)) return false;
  const json* follow = member(p, "followRequestId");
  // The follow id is optional, but once present it has to fit both the event and the display named
  // in the same payload.
  return follow == nullptr || check_input_follow(p, *follow);
}

bool frame(const json& p, bool) {
  const std::string* display = string_of(member(p, "displayId"));
  const bool all_displays = display != nullptr && display->starts_with("all-displays:");
  // A picture joining all displays may be twice as long on each side, and in exchange its total
  // area is limited below.
  const std::uint64_t largest = all_displays ? 16384 : 8192;
  if (all_displays) {
    for (auto [w_key, h_key] : {std::pair{"width", "height"}, std::pair{"screenWidth", "screenHeight"}}) {
      auto w = integer_of(member(p, w_key));
      auto h = integer_of(member(p, h_key));
      // Missing numbers are skipped here because the range checks further down refuse them
      // wherever they are required.
      if (!w || !h) continue;
      // A product that overflows 64 bits exceeds the limit as well.
      if (*w != 0 && *h > 33554432ULL / *w) return false;
    }
  }
  if (!bytes_within(member(p, "jpegBase64"), 1, 1800000)) return false;
  if (!integer_within(member(p, "width"), 1, largest) || !integer_within(member(p, "height"), 1, largest)) {
    return false;
  }
  if (const json* format = member(p, "format"); format != nullptr && !is_image_format(*format)) return false;

  static constexpr std::array<std::string_view, 7> kPatch = {"screenWidth", "screenHeight", "x", "y",
                                                              "patchWidth",  "patchHeight",  "keyframe"};
  // A frame with none of these keys is a plain full picture. A single one of them makes all seven
  // mandatory.
  bool any = false;
  for (std::string_view k : kPatch) any = any || present(p, k);
  if (!any) return true;
  for (std::string_view k : {"screenWidth", "screenHeight", "patchWidth", "patchHeight"}) {
    if (!integer_within(member(p, k), 1, largest)) return false;
  }
  auto x = integer_of(member(p, "x"));
  auto y = integer_of(member(p, "y"));
  if (!x || !y || !is_bool(member(p, "keyframe"))) return false;
  // The dereferences rely on the loop above having proved that all four are integers within range.
  const std::uint64_t sw = *integer_of(member(p, "screenWidth"));
  const std::uint64_t sh = *integer_of(member(p, "screenHeight"));
  const std::uint64_t pw = *integer_of(member(p, "patchWidth"));
  const std::uint64_t ph = *integer_of(member(p, "patchHeight"));
  // The patch has to lie inside the screen: x 1800 with patchWidth 200 ends at 2000 and is refused
  // on a screen 1920 wide.
  if (saturating_add(*x, pw) > sw || saturating_add(*y, ph) > sh) return false;
  // A keyframe replaces the whole picture, so it must start at the origin and cover the full
  // screen.
  if (member(p, "keyframe")->get<bool>()) return *x == 0 && *y == 0 && pw == sw && ph == sh;
  return true;
}

bool frame_ack(const json& p, bool) { return integer_within(member(p, "frameSequence"), 1, std::numeric_limits<std::uint64_t>::max()); }

bool clipboard(const json& p, bool) {
  const std::string* text = string_of(member(p, "text"));
  // Two limits apply, bytes here and code points below. 4096 two-byte characters fill both
  // exactly, while 3000 three-byte ones take 9000 bytes and fail here. Empty text passes.
  if (text == nullptr || text->size() > 8192) return false;
  std::size_t chars = 0;
  return each_code_point(*text, [&](char32_t) { return ++chars <= 4096; });
}

// The data may be an empty string but the key must be there. Its content is not decoded.
bool clipboard_image(const json& p, bool) {
  const json* format = member(p, "format");
  return format != nullptr && is_image_format(*format) && bytes_within(member(p, "data"), 0, 1600000);
}

bool clipboard_modes(const json& p, bool) {
  return is_bool(member(p, "textEnabled")) && is_bool(member(p, "image")) && is_bool(member(p, "file"));
}

bool file_offer(const json& p, bool) {
  const std::string* name = string_of(member(p, "name"));
  // The size limit is 250 MiB, and an empty file cannot be offered. Refusing both separators keeps
  // the name a single path component on either platform style.
  return has_uuid_key(p, "transferId") && integer_within(member(p, "size"), 1, 262144000) && name != nullptr &&
         !name->empty() && name->size() <= 160 && name->find_first_of("/\\") == std::string::npos;
}

bool file_chunk(const json& p, bool) {
  // Any non-negative integer is accepted as offset, as this rule knows nothing of the offered
  // size. The data limit applies to the text as sent.
  return has_uuid_key(p, "transferId") && integer_of(member(p, "offset")).has_value() &&
         bytes_within(member(p, "data"), 1, 65536);
}

bool file_reference(const json& p, bool) { return transfer_or_batch(p); }

bool audio_mode(const json& p, bool) { return is_bool(member(p, "enabled")); }

bool anything(const json&, bool) { return true; }

bool desktop_state(const json& p, bool) { return string_one_of(member(p, "state"), {"locked", "unlocked"}); }

bool desktop_status(const json& p, bool) {
  if (!is_bool(member(p, "captureAvailable")) || !is_bool(member(p, "inputAvailable"))) return false;
  // The flag may be left out, but then a "monitorFollow" object is refused too, because
  // check_monitor_follow requires the flag to be true.
  if (const json* s = member(p, "monitorFollowSupported"); s != nullptr && !s->is_boolean()) return false;
  const json* follow = member(p, "monitorFollow");
  return follow == nullptr || check_monitor_follow(p, *follow);
}

bool wallpaper_mode(const json& p, bool) { return is_bool(member(p, "visible")); }

bool request_id(const json& p, bool) { return has_uuid_key(p, "requestId"); }

bool secure_attention(const json& p, bool) {
  static constexpr std::array<std::string_view, 1> kKeys = {"type"};
  return exact_keys(p, kKeys);
}

bool secure_attention_status(const json& p, bool) {
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "status"};
  return exact_keys(p, kKeys) &&
         string_one_of(member(p, "status"), {"failed", "requested", "policy_required", "service_required"});
}

bool printers(const json& p, bool) {
  static constexpr std::array<std::string_view, 1> kKeys = {"printers"};
  const json* list = member(p, "printers");
  // keys_allowed rejects unknown keys but not missing ones, so each required key needs a check of
  // its own. The print rules below follow the same pattern.
  return keys_allowed(p, kKeys) && list != nullptr && check_printer_list(*list);
}

bool print_offer(const json& p, bool) {
  static constexpr std::array<std::string_view, 4> kKeys = {"jobId", "printerId", "size", "sha256"};
  const std::string* sha = string_of(member(p, "sha256"));
  return keys_allowed(p, kKeys) && has_uuid_key(p, "jobId") && has_uuid_key(p, "printerId") &&
         integer_within(member(p, "size"), 1, 52428800) && sha != nullptr && is_sha256_hex(*sha);
}

bool print_chunk(const json& p, bool) {
  static constexpr std::array<std::string_view, 3> kKeys = {"jobId", "offset", "data"};
  // The highest offset is the last byte of the largest job print_offer admits, 52428800 bytes.
  if (!keys_allowed(p, kKeys) || !has_uuid_key(p, "jobId") || !integer_within(member(p, "offset"), 0, 52428799) ||
      !bytes_within(member(p, "data"), 1, 65536)) {
    return false;
  }
  // The one payload text that is decoded: its decoded size is what the limit is about.
  auto decoded = base64_decode(*string_of(member(p, "data")));
  // 65536 characters of base64 decode to at most 49152 bytes, so the two limits agree.
  return decoded && !decoded->empty() && decoded->size() <= 49152;
}

bool print_job(const json& p, bool) {
  static constexpr std::array<std::string_view, 1> kKeys = {"jobId"};
  return keys_allowed(p, kKeys) && has_uuid_key(p, "jobId");
}

bool print_result(const json& p, bool) {
  static constexpr std::array<std::string_view, 2> kKeys = {"jobId", "status"};
  return keys_allowed(p, kKeys) && has_uuid_key(p, "jobId") &&
         string_one_of(member(p, "status"), {"queued", "failed", "cancelled"});
}

enum class Sender { either, host, controller };
enum class Need { none, input, text, image, file };

// `keys` also serves as an identity: payload_allowed compares it with the two secure rules to
// recognise their types.
struct PayloadRule {
  std::string_view type;
  Sender sender;
  Need permission;
  bool (*keys)(const json& payload, bool sent_by_controller);
};

// One row per payload type: who may send it, what permission it needs, and the rule
// for its keys and limits.
constexpr PayloadRule kRules[] = {
    {"secure_handshake", Sender::either, Need::none, secure_handshake},
    {"secure_record", Sender::either, Need::none, secure_record},
    {"chat_hello", Sender::either, Need::none, chat_hello},
    {"chat_ack", Sender::either, Need::none, chat_ack},
    {"chat_message", Sender::either, Need::none, chat_message},
    {"ping", Sender::controller, Need::none, nonce_rule},
    {"pong", Sender::host, Need::none, nonce_rule},
    {"profile", Sender::controller, Need::none, profile},
    {"input", Sender::controller, Need::input, input},
    {"frame", Sender::host, Need::none, frame},
    {"frame_ack", Sender::controller, Need::none, frame_ack},
    {"clipboard", Sender::either, Need::text, clipboard},
    {"clipboard_image", Sender::either, Need::image, clipboard_image},
    {"clipboard_modes", Sender::controller, Need::none, clipboard_modes},
    {"file_offer", Sender::either, Need::file, file_offer},
    {"file_chunk", Sender::either, Need::file, file_chunk},
    {"file_accept", Sender::either, Need::file, file_reference},
    {"file_result", Sender::either, Need::file, file_reference},
    {"file_complete", Sender::either, Need::file, file_reference},
    {"file_ack", Sender::either, Need::file, file_reference},
    {"file_cancel", Sender::either, Need::none, file_reference},
    {"audio_mode", Sender::controller, Need::none, audio_mode},
    {"audio_status", Sender::host, Need::none, anything},
    {"desktop_state", Sender::host, Need::none, desktop_state},
    {"desktop_status", Sender::host, Need::none, desktop_status},
    {"wallpaper_mode", Sender::controller, Need::none, wallpaper_mode},
    {"wallpaper_status", Sender::host, Need::none, anything},
    {"input_recovery", Sender::controller, Need::input, request_id},
    {"input_recovery_status", Sender::host, Need::none, request_id},
    {"secure_attention", Sender::controller, Need::input, secure_attention},
    {"secure_attention_status", Sender::host, Need::none, secure_attention_status},
    {"printers", Sender::either, Need::none, printers},
    {"print_offer", Sender::either, Need::none, print_offer},
    {"print_chunk", Sender::either, Need::none, print_chunk},
    {"print_accept", Sender::either, Need::none, print_job},
    {"print_complete", Sender::either, Need::none, print_job},
    {"print_result", Sender::either, Need::none, print_result},
};

const PayloadRule* rule_of(std::string_view type) {
  for (const PayloadRule& rule : kRules) {
    if (rule.type == type) return &rule;
  }
  // A type without a row is refused by payload_allowed, so a new message type needs a row in the
  // table before it can pass.
  return nullptr;
}

bool granted(Need need, const LocalPermissions& p) {
  switch (need) {
    case Need::none: return true;
    case Need::input: return p.input;
    case Need::text: return p.text;
    case Need::image: return p.image;
    case Need::file: return p.file;
  }
  // Reached only for a value outside the enum, which counts as not granted.
  return false;
}

bool display_fields_allowed(const json& p, std::string_view type) {
  const json* display = member(p, "displayId");
  const json* stream = member(p, "streamGeneration");
  // The two keys normally travel together. Since check_input_follow and check_monitor_follow both
  // demand "displayId", such payloads also need a valid "streamGeneration".
  if (display != nullptr && stream != nullptr) {
    return bytes_within(display, 1, 128) && no_control_characters(*string_of(display)) && is_uuid_text(stream);
  }
  // The exception is a "profile" that names a display with a request id and no stream. A stream
  // without a display is refused below.
  if (display != nullptr) return type == "profile" && bytes_within(display, 1, 128) && has_uuid_key(p, "requestId");
  return stream == nullptr;
}

}  // namespace

bool keys_allowed(const json& payload, Keys keys) {
  if (!payload.is_object()) return false;
  for (const auto& [key, value] : payload.items()) {
    // "type" is accepted without being listed, unlike in exact_keys, where the list has to name
    // it.
    if (key == "type") continue;
    bool listed = false;
    for (std::string_view k : keys) listed = listed || key == k;
    if (!listed) return false;
  }
  return true;
}

bool has_uuid_key(const json& payload, std::string_view key) {
  return payload.is_object() && is_uuid_text(member(payload, key));
}

// Upper-case digits are refused, so a digest has one spelling. is_nonce accepts both cases.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_nonce(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_image_format(const json& value) { return string_one_of(&value, {"jpeg", "png"}); }

bool check_chat_text(std::string_view text) {
  if (text.size() > 8192) return false;
  std::size_t units = 0;
  bool visible = false;
  const bool readable = each_code_point(text, [&](char32_t cp) {
    if (is_control(cp) && cp != U'\t' && cp != U'\n' && cp != U'\r') return false;
    // Counts UTF-16 units, in which code points above U+FFFF take two. 2000 emoji make 4000 units
    // in 8000 bytes and pass; one more is refused.
    units += cp > 0xFFFF ? 2 : 1;
    visible = visible || !is_white_space(cp);
    return units <= 4000;
  });
  // Empty or blank text is readable but has nothing visible, so it is refused.
  return readable && visible;
}

bool check_printer_list(const json& printers) {
  if (!printers.is_array() || printers.size() > 16) return false;
  // The views point into the strings of `printers`, which outlives the set, so nothing is copied.
  std::unordered_set<std::string_view> ids;
  for (const json& entry : printers) {
    static constexpr std::array<std::string_view, 2> kKeys = {"id", "name"};
    if (!entry.is_object() || !exact_keys(entry, kKeys)) return false;
    const json* id = member(entry, "id");
    const json* name = member(entry, "name");
    if (!is_uuid_text(id) || !bytes_within(name, 1, 240) || !no_control_characters(*string_of(name))) return false;
    // insert reports false for an id already seen, so a repeated id refuses the whole list. An
    // empty list passes.
    if (!ids.insert(*string_of(id)).second) return false;
  }
  return true;
}

bool check_input_follow(const json& payload, const json& follow_request_id) {
  if (!is_uuid_text(&follow_request_id) || string_of(member(payload, "displayId")) == nullptr) return false;
  const json* event = member(payload, "event");
  if (event == nullptr || !event->is_object()) return false;
  // Only pressing or releasing the left button can carry a follow request; moves, keys and other
  // buttons cannot.
  return string_one_of(member(*event, "button"), {"left"}) &&
         string_one_of(member(*event, "type"), {"mouse_button_down", "mouse_button_up"});
}

bool check_monitor_follow(const json& payload, const json& monitor_follow) {
  const json* supported = member(payload, "monitorFollowSupported");
  if (!is_bool(supported) || !supported->get<bool>()) return false;
  if (string_of(member(payload, "displayId")) == nullptr) return false;
  static constexpr std::array<std::string_view, 2> kKeys = {"requestId", "targetDisplayId"};
  if (!monitor_follow.is_object() || !exact_keys(monitor_follow, kKeys)) return false;
  const std::string* target = string_of(member(monitor_follow, "targetDisplayId"));
  // The target has to be one display, so the joined "all-displays:" form that frames may use is
  // refused.
  return is_uuid_text(member(monitor_follow, "requestId")) && target != nullptr && !target->empty() &&
         target->size() <= 128 && no_control_characters(*target) && !target->starts_with("all-displays:");
}

bool parse_input_event(const json& event) {
  if (!event.is_object()) return false;
  const std::string* type = string_of(member(event, "type"));
  if (type == nullptr) return false;
  auto kind = input::input_event_kind_named(*type);
  if (!kind) return false;
  // The permitted fields depend on the event kind, so a field that belongs to another kind refuses
  // the event.
  const auto fields = input::input_event_field_keys(*kind);
  for (const auto& [key, value] : event.items()) {
    if (key == "type") continue;
    bool listed = false;
    for (std::string_view k : fields) listed = listed || key == k;
    if (!listed) return false;
  }
  if (*kind == input::InputEventKind::mouse_move) {
    for (const char* axis : {"x", "y"}) {
      const json* v = member(event, axis);
      if (v == nullptr || !v->is_number()) return false;
      const double d = v->get<double>();
      // Positions are fractions from 0 to 1 with both ends included. The finite test matters for
      // NaN, which would slip past both comparisons.
      if (!std::isfinite(d) || d < 0.0 || d > 1.0) return false;
    }
  }
  auto dto = input::read_input_event_dto(event);
  // The event that was read is used for validation only and then dropped; the caller learns just
  // whether it is acceptable.
  return dto && input::validate_input_event(std::move(*dto)).ok();
}

bool payload_allowed(const json& payload, bool sent_by_controller, const LocalPermissions& permissions) {
  if (!payload.is_object()) return false;
  const std::string* type = string_of(member(payload, "type"));
  if (type == nullptr) return false;
  const PayloadRule* rule = rule_of(*type);
  if (rule == nullptr) return false;
  const bool secure = rule->keys == secure_handshake || rule->keys == secure_record;
  // The secure types skip this test because their rules fix the exact key set, which already
  // leaves no room for display keys.
  if (!secure && !display_fields_allowed(payload, *type)) return false;
  if (rule->sender == Sender::host && sent_by_controller) return false;
  if (rule->sender == Sender::controller && !sent_by_controller) return false;
  if (!granted(rule->permission, permissions)) return false;
  return rule->keys(payload, sent_by_controller);
}

Result<bool> check_envelope(LanConnection& connection, const json& envelope, Direction direction, Instant now) {
  const auto& session = connection.host_state.session;
  if (!session || session->state != LanSessionState::Active) return fail("lan_permission_denied");
  // The end points are exclusive: a message checked exactly at the deadline is already too late.
  if (!(now < session->deadline) || !(now < session->hard_limit)) return fail("lan_session_expired");
  if (!envelope.is_object()) return fail("lan_session_expired");
  const std::string* session_id = string_of(member(envelope, "sessionId"));
  // A missing or foreign session id gets the same code as an expired session.
  if (session_id == nullptr || *session_id != session->session_id) return fail("lan_session_expired");
  auto sequence = integer_of(member(envelope, "sequence"));
  if (!sequence || *sequence < 1 || *sequence > kMaxSequence) return fail("lan_message_invalid");
  if (!connection.link) return fail("lan_session_expired");
  // Each direction has its own counter. The reference is taken after the link test because it
  // points into the link, and it is written only near the end.
  std::uint64_t& counter = direction == Direction::outgoing ? connection.link->last_sent_sequence
                                                            : connection.link->last_received_sequence;
  // Numbers must rise but may leave gaps: after 7, 9 is accepted and a later 8 or a second 9 is
  // refused.
  if (*sequence <= counter) return fail("lan_message_invalid");
  const bool this_side_controller = session->role == LanRole::Controller;
  // An outgoing message was sent by this side, an incoming one by the other. On a host, an
  // incoming message therefore counts as sent by the controller.
  const bool by_controller = direction == Direction::outgoing ? this_side_controller : !this_side_controller;
  // "sessionId" and "sequence" were found above, so three keys including "payload" leave no room
  // for another.
  if (envelope.size() != 3 || !present(envelope, "payload")) return fail("lan_message_invalid");
  static const json kNull;
  const json* payload = member(envelope, "payload");
  // With every permission granted, a failure here can only mean a wrong form, type or sender. That
  // separates an invalid message, which is an error, from one the session merely does not permit.
  if (!payload_allowed(payload != nullptr ? *payload : kNull, by_controller, LocalPermissions{true, true, true, true})) {
    return fail("lan_message_invalid");
  }
  // Errors above leave the counter alone. From here on the number is used up even when the answer
  // is false, so a message that was not permitted cannot be presented again under the same number.
  counter = *sequence;
  // A valid "audio_mode" is answered with false whatever the permissions are. The dereference is
  // sound because the check above proved that "type" is a string.
  if (*string_of(member(*payload, "type")) == "audio_mode") return false;
  // The same check with the session's real permissions, so false here means the permission for
  // this type is missing.
  return payload_allowed(*payload, by_controller, session->permissions);
}

// Uses the session clock's current time; the overload above takes the time from its caller.
Result<bool> check_envelope(LanConnection& connection, const json& envelope, Direction direction) {
  return check_envelope(connection, envelope, direction, lan_session::Clock::now());
}

}  // namespace velto::local_lan
