/*
 * Turns signed JSON documents into checked values and counts the valid signatures on them.
 * parse_metadata checks the common envelope and stores the canonical encoding of the `signed`
 * part, read_root takes such a Metadata and pulls out its keys and roles, and verify_role checks
 * signatures over those stored bytes against a Root's keys. The order matters, since verify_role
 * reads members whose presence and type only parse_metadata has checked. Bad input comes back as a
 * failed result with a short code. Target names and times have strict readers of their own.
 */
#include "velto/tuf/metadata.h"

#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/tuf/client.h"

#include <sodium.h>

#include <set>

namespace velto::tuf {

namespace {

// Only the quote and the backslash are escaped; a newline or other control character goes out as
// its raw byte. The output is meant as bytes to sign and need not be valid JSON.
void string_into(const std::string& text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Appends to one buffer while walking the tree, without whitespace, so {"b": 1, "a": [2, 3]}
// becomes {"a":[2,3],"b":1}. Changing the output for a value makes existing signatures over that
// value fail.
void canonical_into(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // nlohmann keeps object members in a std::map ordered by std::string's compare,
      // which orders by unsigned byte values.
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        string_into(key, out);
        out.push_back(':');
        canonical_into(member, out);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        first = false;
        canonical_into(element, out);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      string_into(v.get_ref<const std::string&>(), out);
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    default:
      // Floats have no canonical form; parse_metadata refuses them before this.
      out += v.dump();
      return;
  }
}

}  // namespace

std::string encode_canonical(const nlohmann::json& value) {
  std::string out;
  canonical_into(value, out);
  return out;
}

bool is_valid_target_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  // Taken as unsigned so that UTF-8 bytes from 0x80 up pass; as negative signed chars they would
  // fall under the 0x20 test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  std::size_t start = 0;
  // Compares whole parts between slashes, so "..a" passes and ".." does not. For "a/b" start goes
  // 0, 2, 4, and the loop ends because 4 is past the size of 3.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace detail {

namespace {

bool has_float(const nlohmann::json& v) {
  if (v.is_number_float()) return true;
  if (v.is_object() || v.is_array()) {
    for (const auto& element : v) {
      if (has_float(element)) return true;
    }
  }
  return false;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "1", "1.0" or "1.0.0" and so on: dot-separated numbers whose first is 1.
bool spec_major_is_one(std::string_view text) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part fails here, which refuses "", "1." and "1..0".
    if (!digits(part)) return false;
    // Compared as text, so "01.0" is refused as well as "2.0".
    if (first && part != "1") return false;
    first = false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Counts days from 1970-01-01. The year is taken to begin in March, which puts the leap day at its
// end, and years are grouped into eras of 400, each 146097 days long. For 1970-01-01 y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080, so the result is 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_time(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != 'Z') {
    return std::nullopt;
  }
  // The -1 for a non-digit fails the range tests below, so a sign or a space inside a field is
  // refused.
  auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > month_days) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return std::chrono::sys_seconds(std::chrono::seconds(secs));
}

std::string format_time(std::chrono::sys_seconds time) {
  const auto secs = time.time_since_epoch().count();
  // Rounds down, where plain division would round towards zero. At -1 second this gives day -1 and
  // rem 86399, printed as 1969-12-31T23:59:59Z.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  // civil_from_days
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. For 1970-01-01 doe is 135080, and (135080 - 92
  // + 3 - 0) / 365 gives year 369 of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so doy 306 gives mp 10, which is January. January and February
  // belong to the next civil year, hence the later step on y.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

// `type` is the `_type` the caller expects, so a well-formed document of another role is refused.
// An empty signatures array is accepted at this stage; it is verify_role that turns such a
// document down.
Result<Metadata> parse_metadata(std::string_view bytes, std::string_view type) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return fail("tuf_malformed");
  Metadata m;
  m.document = std::move(parsed).value();
  const auto& doc = m.document;
  if (!doc.is_object() || has_float(doc)) return fail("tuf_malformed");
  const auto sigs = doc.find("signatures");
  const auto sig = doc.find("signed");
  if (sigs == doc.end() || sig == doc.end() || !sigs->is_array() || !sig->is_object()) {
    return fail("tuf_malformed");
  }
  // verify_role reads these members with at() and get_ref, which throw when one is missing or has
  // another type, so a single bad entry fails the whole document here.
  for (const auto& s : *sigs) {
    if (!s.is_object()) return fail("tuf_malformed");
    const auto keyid = s.find("keyid");
    const auto value = s.find("sig");
    if (keyid == s.end() || value == s.end() || !keyid->is_string() || !value->is_string()) {
      return fail("tuf_malformed");
    }
  }
  const auto& body = *sig;
  const auto t = body.find("_type");
  if (t == body.end() || !t->is_string() || *t != type) return fail("tuf_malformed");
  m.type = t->get<std::string>();
  const auto spec = body.find("spec_version");
  if (spec == body.end() || !spec->is_string() || !spec_major_is_one(spec->get_ref<const std::string&>())) {
    return fail("tuf_malformed");
  }
  const auto version = body.find("version");
  if (version == body.end() || !version->is_number_integer()) return fail("tuf_malformed");
  // nlohmann's parser stores non-negative integers as unsigned, so this branch keeps versions
  // above the int64 range.
  if (version->is_number_unsigned()) {
    m.version = version->get<std::uint64_t>();
  } else if (version->get<std::int64_t>() > 0) {
    m.version = static_cast<std::uint64_t>(version->get<std::int64_t>());
  }
  if (m.version == 0) return fail("tuf_malformed");
  const auto expires = body.find("expires");
  if (expires == body.end() || !expires->is_string()) return fail("tuf_malformed");
  const auto when = parse_time(expires->get_ref<const std::string&>());
  if (!when) return fail("tuf_malformed");
  m.expires = *when;
  // Encoded from the parsed value, so spacing and member order in the received bytes have no
  // effect on the signature check.
  m.signed_bytes = encode_canonical(body);
  return m;
}

Result<Root> read_root(Metadata metadata) {
  Root root;
  const auto& body = metadata.signed_part();
  const auto keys = body.find("keys");
  const auto roles = body.find("roles");
  if (keys == body.end() || roles == body.end() || !keys->is_object() || !roles->is_object()) {
    return fail("tuf_malformed");
  }
  const auto consistent = body.find("consistent_snapshot");
  if (consistent == body.end() || !consistent->is_boolean()) return fail("tuf_malformed");
  for (const auto& [keyid, key] : keys->items()) {
    if (!key.is_object()) return fail("tuf_malformed");
    const auto keytype = key.find("keytype");
    const auto scheme = key.find("scheme");
    const auto keyval = key.find("keyval");
    if (keytype == key.end() || scheme == key.end() || keyval == key.end() || !keytype->is_string() ||
        !scheme->is_string() || !keyval->is_object()) {
      return fail("tuf_malformed");
    }
    // A key of another type is left out instead of failing the root. Roles may still list its id,
    // but it cannot count towards a threshold.
    if (*keytype != "ed25519" || *scheme != "ed25519") continue;
    const auto pub = keyval->find("public");
    if (pub == keyval->end() || !pub->is_string()) return fail("tuf_malformed");
    const auto& hex = pub->get_ref<const std::string&>();
    auto bytes = hex_decode(hex);
    if (hex.size() != 64 || !bytes || bytes->size() != 32) return fail("tuf_malformed");
    std::array<std::uint8_t, 32> k{};
    std::copy(bytes->begin(), bytes->end(), k.begin());
    root.keys.emplace(keyid, k);
  }
  for (const char* name : {"root", "timestamp", "snapshot", "targets"}) {
    const auto r = roles->find(name);
    if (r == roles->end() || !r->is_object()) return fail("tuf_malformed");
    const auto ids = r->find("keyids");
    const auto threshold = r->find("threshold");
    // A threshold of 0 would let a document without signatures pass verify_role.
    if (ids == r->end() || threshold == r->end() || !ids->is_array() || !threshold->is_number_unsigned() ||
        threshold->get<std::uint64_t>() < 1) {
      return fail("tuf_malformed");
    }
    Role role;
    role.threshold = threshold->get<std::uint64_t>();
    for (const auto& id : *ids) {
      if (!id.is_string()) return fail("tuf_malformed");
      role.keyids.push_back(id.get<std::string>());
    }
    root.roles.emplace(name, std::move(role));
  }
  // Moved last because body, keys and roles refer into it.
  root.metadata = std::move(metadata);
  return root;
}

// Succeeds when enough different keys that root lists for the role have signed
// metadata.signed_bytes. Entries with an unknown key id, a wrong length or a bad signature are
// skipped and not treated as errors, so a document may also carry signatures by keys this root
// does not have. Expiry and version are not looked at.
Status verify_role(const Root& root, std::string_view role_name, const Metadata& metadata) {
  const auto role = root.roles.find(role_name);
  if (role == root.roles.end()) return fail("tuf_signature_threshold");
  // Holds key bytes and not key ids, so one key listed under two ids counts once.
  std::set<std::array<std::uint8_t, 32>> signers;
  const auto& msg = metadata.signed_bytes;
  for (const auto& s : metadata.document.at("signatures")) {
    const auto& keyid = s.at("keyid").get_ref<const std::string&>();
    if (std::find(role->second.keyids.begin(), role->second.keyids.end(), keyid) == role->second.keyids.end()) {
      continue;
    }
    const auto key = root.keys.find(keyid);
    if (key == root.keys.end()) continue;
    const auto& sig_hex = s.at("sig").get_ref<const std::string&>();
    if (sig_hex.size() != 2 * crypto_sign_BYTES) continue;
    auto sig = hex_decode(sig_hex);
    if (!sig || sig->size() != crypto_sign_BYTES) continue;
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                    key->second.data()) == 0) {
      signers.insert(key->second);
    }
  }
  if (signers.size() < role->second.threshold) return fail("tuf_signature_threshold");
  return {};
}

}  // namespace detail
}  // namespace velto::tuf
