/*
 * Keeps one private key and a list of pinned peer public keys, in memory and as a JSON record in a
 * private directory. Loading parses an existing record strictly, or generates a key pair and
 * stores it before the store is handed out. A changed pin list goes through serialise and save
 * first and replaces the one in memory only after the write succeeds, so a failed write leaves the
 * two in step.
 */
#include "velto/crypto/peer_trust_store.h"

#include <sodium.h>

#include <algorithm>

#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/platform/private_record.h"

namespace velto::crypto {
namespace {

// The single code for each way parse can fail and for bad arguments to pin; it does not say which
// field was wrong.
constexpr const char kInvalid[] = "peer_store_invalid";

// Wipes a text over its whole allocation, not only its current length.
void wipe_string(std::string& text) {
  // Growing to the capacity cannot reallocate, so this stays in the same buffer and brings bytes
  // left beyond the current length within reach of the wipe.
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

bool has_control_character(std::string_view name) {
  // C0 and DEL are single bytes; C1 (U+0080..U+009F) is C2 followed by 80..9F.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

Result<PeerPin> read_pin(const nlohmann::json& value) {
  auto reader = json::ObjectReader::open(value);
  if (!reader) return fail(kInvalid);
  auto id = reader->required<std::string>("id");
  auto name = reader->required<std::string>("name");
  auto key = reader->required<std::string>("publicKey");
  auto trusted_at = reader->required<std::int64_t>("trustedAt");
  if (!id || !name || !key || !trusted_at || !reader->finish()) return fail(kInvalid);
  auto uuid = Uuid::parse(*id);
  // The name limit counts bytes, not characters.
  if (!uuid || uuid->is_nil() || name->size() > kMaxPinName || key->size() != 64) return fail(kInvalid);
  auto decoded = hex_decode(*key);
  if (!decoded || decoded->size() != noise::kKeyLen) return fail(kInvalid);
  // The key stays as hex text; decoding it above only proves that find_pin can turn it back into
  // bytes later.
  return PeerPin{*uuid, std::move(*name), std::move(*key), *trusted_at};
}

}  // namespace

Result<PeerTrustStore> PeerTrustStore::parse(const std::filesystem::path& dir, std::span<const std::uint8_t> text) {
  // The private key's text never reaches the parser: it is withheld into self-wiping
  // bytes, and the tree holds zeros in its place.
  SecretBytes withheld;
  auto parsed = json::parse_strict_withholding(text, "privateKey", withheld);
  if (!parsed) return fail(kInvalid);
  nlohmann::json& root = *parsed;
  // Kept for a key written with escapes, which the parser then did see.
  struct WipeKeyText {
    // A reference, so the destructor wipes the string inside the tree itself. The tree is declared
    // before this guard and therefore outlives it.
    nlohmann::json& root;
    ~WipeKeyText() {
      if (root.is_object()) {
        auto it = root.find("privateKey");
        if (it != root.end() && it->is_string()) wipe_string(it->get_ref<std::string&>());
      }
    }
  } wipe_key_text{root};

  auto reader = json::ObjectReader::open(root);
  if (!reader) return fail(kInvalid);
  auto version = reader->required<std::uint8_t>("version");
  // Points at the node in the tree instead of taking a string, so there is no further copy of key
  // text for the guard to miss.
  const nlohmann::json* key_text = reader->raw("privateKey");
  auto peers = reader->array("peers");
  auto require = reader->required<bool>("requireFirstUseCode");
  if (!version || key_text == nullptr || !key_text->is_string() || !peers || !require || !reader->finish()) {
    return fail(kInvalid);
  }
  if (*version != 1 || (*peers)->size() > kMaxPins) return fail(kInvalid);

  PeerTrustStore store;
  const std::string& in_tree = key_text->get_ref<const std::string&>();
  // An empty withheld buffer means the text stands in the tree, as with an escaped key, and is
  // read from there.
  const std::string_view hex = withheld.empty()
                                   ? std::string_view(in_tree)
                                   : std::string_view(reinterpret_cast<const char*>(withheld.data()), withheld.size());
  if (hex.size() != 2 * noise::kKeyLen) return fail(kInvalid);
  SecretBytes key_bytes(noise::kKeyLen);
  std::size_t decoded = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin can stop at a character that is not hex and still return
  // 0. The byte count and the end position are what prove that the whole text was decoded.
  if (sodium_hex2bin(key_bytes.data(), key_bytes.size(), hex.data(), hex.size(), nullptr, &decoded, &end) != 0 ||
      decoded != noise::kKeyLen || end != hex.data() + hex.size()) {
    return fail(kInvalid);
  }
  if (sodium_is_zero(key_bytes.data(), key_bytes.size()) == 1) return fail(kInvalid);
  std::copy(key_bytes.span().begin(), key_bytes.span().end(), store.private_key_.data());

  for (const auto& item : **peers) {
    auto pin = read_pin(item);
    if (!pin) return pin.failure();
    // A repeated id fails the whole record: find_pin returns the first match, so a second entry
    // would never be consulted.
    const bool repeated = std::any_of(store.pins_.begin(), store.pins_.end(),
                                      [&](const PeerPin& p) { return p.id == pin->id; });
    if (repeated) return fail(kInvalid);
    store.pins_.push_back(std::move(*pin));
  }
  store.dir_ = dir;
  store.require_first_use_code_ = *require;
  return store;
}

// Only a missing record leads to a new key. A failed read or a malformed record is returned as a
// failure, because starting afresh there would replace the key and drop the pins.
Result<PeerTrustStore> PeerTrustStore::load_or_create(const std::filesystem::path& dir) {
  auto bytes = platform::read_private_record(dir, kTrustStoreName);
  if (!bytes) return bytes.failure();
  if (bytes->has_value()) return parse(dir, (*bytes)->span());

  if (sodium_init() < 0) return fail("peer_key_unavailable");
  PeerTrustStore store;
  {
    noise::KeyPair pair = noise::generate_keypair();
    if (sodium_is_zero(pair.private_key.data(), noise::kKeyLen) == 1) return fail("peer_key_unavailable");
    store.private_key_ = pair.private_key;
  }
  store.dir_ = dir;
  // If this write fails, no caller gets a key that the next start could not find again.
  VELTO_TRY(store.save({}));
  return store;
}

// Derived from the private key on each call, so the record needs no public key of its own that
// could disagree with it.
std::string PeerTrustStore::public_key_hex() const {
  noise::KeyPair pair = noise::keypair_from_private(private_key_.span());
  return hex_encode(pair.public_key);
}

// An unknown id is a success holding nullopt, so callers must test the result first and the
// optional second.
Result<std::optional<noise::PublicKey>> PeerTrustStore::find_pin(const Uuid& id) const {
  for (const auto& pin : pins_) {
    if (pin.id != id) continue;
    auto bytes = hex_decode(pin.public_key);
    if (!bytes || bytes->size() != noise::kKeyLen) return fail(kInvalid);
    noise::PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return std::optional<noise::PublicKey>(key);
  }
  return std::optional<noise::PublicKey>{};
}

Result<std::string> PeerTrustStore::serialise(const std::vector<PeerPin>& pins) const {
  // Everything but the key is written first with an empty key; the key's hex then goes
  // straight into an output sized for it, so no growing buffer ever holds key text.
  static constexpr std::string_view kHead = R"({"version":1,"privateKey":")";
  std::string rest;
  try {
    // ordered_json keeps insertion order, which puts version and privateKey first, as kHead
    // expects. A field placed before them would fail the check below instead of sending the key to
    // the wrong place.
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["version"] = 1;
    root["privateKey"] = "";
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    for (const auto& pin : pins) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["id"] = pin.id.to_string();
      item["name"] = pin.name;
      item["publicKey"] = pin.public_key;
      item["trustedAt"] = pin.trusted_at;
      peers.push_back(std::move(item));
    }
    root["peers"] = std::move(peers);
    root["requireFirstUseCode"] = require_first_use_code_;
    rest = json::write_ordered(root);
  } catch (...) {
    // A name that is not UTF-8 cannot be written as JSON.
    return fail("peer_store_unavailable");
  }
  if (!std::string_view(rest).starts_with(kHead)) return fail("peer_store_unavailable");
  // The extra byte is for the NUL that sodium_bin2hex writes; it is not copied into the text.
  SecretBytes key_hex(2 * noise::kKeyLen + 1);
  sodium_bin2hex(reinterpret_cast<char*>(key_hex.data()), key_hex.size(), private_key_.data(), private_key_.size());
  std::string text;
  // The length of rest already includes the head, so this is the exact final size.
  text.reserve(rest.size() + 2 * noise::kKeyLen);
  text.append(kHead);
  text.append(reinterpret_cast<const char*>(key_hex.data()), 2 * noise::kKeyLen);
  // kHead ends with the opening quote of the key, so this tail begins with the closing one.
  text.append(std::string_view(rest).substr(kHead.size()));
  return text;
}

// Takes the list as an argument so that callers can write a candidate before adopting it; the key,
// directory and flag come from the object.
Status PeerTrustStore::save(const std::vector<PeerPin>& pins) const {
  auto text = serialise(pins);
  if (!text) return text.failure();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  Status written = platform::write_private_record(dir_, kTrustStoreName, std::span(bytes, text->size()));
  // The text holds the private key's digits, so it is wiped whether or not the write succeeded.
  wipe_string(*text);
  return written;
}

Status PeerTrustStore::set_require_first_use_code(bool value) {
  const bool previous = require_first_use_code_;
  // serialise reads the flag from the object, so it has to change before the save and is put back
  // if that fails.
  require_first_use_code_ = value;
  Status saved = save(pins_);
  if (!saved) require_first_use_code_ = previous;
  return saved;
}

// An unknown id is no error: the same list is written again.
Status PeerTrustStore::forget(const Uuid& id) {
  std::vector<PeerPin> kept;
  std::copy_if(pins_.begin(), pins_.end(), std::back_inserter(kept), [&](const PeerPin& p) { return p.id != id; });
  VELTO_TRY(save(kept));
  pins_ = std::move(kept);
  return {};
}

// Pinning the same key again succeeds without a write, so the first name and time stay. A
// different key is refused, and the old pin holds until forget removes it.
Status PeerTrustStore::pin(const Uuid& id, std::string_view name, const noise::PublicKey& key,
                           std::int64_t now_unix) {
  if (id.is_nil() || name.size() > kMaxPinName || has_control_character(name)) return fail(kInvalid);
  VELTO_TRY_ASSIGN(auto existing, find_pin(id));
  if (existing) {
    if (*existing != key) return fail("peer_key_changed");
    return {};
  }
  // Tested after the lookup, so a known peer still gets its answer when the store is full.
  if (pins_.size() >= kMaxPins) return fail("peer_store_full");
  std::vector<PeerPin> next = pins_;
  next.push_back(PeerPin{id, std::string(name), hex_encode(key), now_unix});
  VELTO_TRY(save(next));
  pins_ = std::move(next);
  return {};
}

}  // namespace velto::crypto
