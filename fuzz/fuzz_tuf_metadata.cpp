// fuzz-deps: velto_tuf velto_common
// TUF metadata on arbitrary bytes: canonical bytes are a fixed point (the canonical text
// of what its own canonical text parses to is the same text, where that text is JSON at
// all: canonical strings carry control characters unescaped), and every document of any
// role is read and checked against a fixed root without fault.

#include "velto/common/encoding.h"
#include "velto/common/json.h"
#include "velto/tuf/client.h"
#include "velto/tuf/metadata.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_tuf_metadata: %s\n", what);
    std::abort();
  }
}

bool plain(const nlohmann::json& v) {
  if (v.is_number_float()) return false;
  if (v.is_string()) {
    for (unsigned char c : v.get_ref<const std::string&>()) {
      if (c < 0x20) return false;
    }
  }
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      for (unsigned char c : key) {
        if (c < 0x20) return false;
      }
      if (!plain(member)) return false;
    }
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!plain(e)) return false;
    }
  }
  return true;
}

// The root every document is checked against: one key, from a fixed seed (32 bytes of
// 0x01), for every role. The corpus holds documents it signed.
const velto::tuf::detail::Root& fixed_root() {
  static const velto::tuf::detail::Root root = [] {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::fill(std::begin(seed), std::end(seed), 0x01);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    const auto pub = velto::hex_encode(std::span<const std::uint8_t>(pk, sizeof pk));
    const nlohmann::json key = {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", pub}}}};
    const std::string id = "k";
    const nlohmann::json role = {{"keyids", {id}}, {"threshold", 1}};
    const nlohmann::json signed_part = {
        {"_type", "root"}, {"spec_version", "1.0.0"}, {"version", 1}, {"expires", "2100-01-01T00:00:00Z"},
        {"consistent_snapshot", true}, {"keys", {{id, key}}},
        {"roles", {{"root", role}, {"timestamp", role}, {"snapshot", role}, {"targets", role}}}};
    const auto bytes = velto::tuf::encode_canonical(signed_part);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    const nlohmann::json doc = {
        {"signatures", {{{"keyid", id}, {"sig", velto::hex_encode(std::span<const std::uint8_t>(sig, sizeof sig))}}}},
        {"signed", signed_part}};
    auto meta = velto::tuf::detail::parse_metadata(doc.dump(), "root");
    if (!meta) std::abort();
    auto r = velto::tuf::detail::read_root(std::move(meta).value());
    if (!r || !velto::tuf::detail::verify_role(*r, "root", r->metadata)) std::abort();
    return std::move(r).value();
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& root = fixed_root();

  auto parsed = velto::json::parse_strict(text);
  if (parsed && plain(*parsed)) {
    const auto once = velto::tuf::encode_canonical(*parsed);
    auto again = velto::json::parse_strict(once);
    check(again.ok(), "canonical text does not parse");
    check(*again == *parsed, "canonical text parses to another value");
    check(velto::tuf::encode_canonical(*again) == once, "canonical text is not a fixed point");
  }

  for (const char* type : {"root", "timestamp", "snapshot", "targets"}) {
    auto meta = velto::tuf::detail::parse_metadata(text, type);
    if (!meta) {
      check(meta.error() == "tuf_malformed", "parse_metadata gave another code");
      continue;
    }
    check(meta->version >= 1, "version below 1");
    check(velto::tuf::detail::parse_time(velto::tuf::detail::format_time(meta->expires)) == meta->expires,
          "expiry does not round-trip");
    const auto verified = velto::tuf::detail::verify_role(root, type, *meta);
    if (!verified) check(verified.error() == "tuf_signature_threshold", "verify_role gave another code");
    if (std::string_view(type) == "root") {
      auto next = velto::tuf::detail::read_root(std::move(meta).value());
      if (next) {
        (void)velto::tuf::detail::verify_role(*next, "root", next->metadata);
      } else {
        check(next.error() == "tuf_malformed", "read_root gave another code");
      }
    }
  }
  (void)velto::tuf::is_valid_target_name(text);
  return 0;
}
