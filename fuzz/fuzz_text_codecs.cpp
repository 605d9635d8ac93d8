// fuzz-deps: velto_common
// The text decoders that take outside input: base64 (sealed records, received
// chunks), hex (keys, tokens) and UUIDs (session and device ids). Each either refuses
// or accepts a text that is canonical up to the case the decoder allows.

#include "velto/common/encoding.h"
#include "velto/common/uuid.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_text_codecs: %s\n", what);
    std::abort();
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hex_digits_of(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Only the canonical text decodes, so encoding gives the input back byte for byte.
  if (auto bytes = velto::base64_decode(text)) {
    check(velto::base64_encode(*bytes) == text, "base64 accepted a non-canonical text");
  } else {
    check(bytes.error() == "invalid_base64", "base64 error code");
  }
  // The detailed decoder accepts exactly the same texts, with the same bytes.
  {
    auto plain = velto::base64_decode(text);
    auto detailed = velto::base64_decode_detailed(text);
    check(plain.ok() == detailed.ok(), "detailed base64 acceptance differs");
    if (plain && detailed) check(*plain == *detailed, "detailed base64 bytes differ");
    if (!detailed) {
      const std::string& e = detailed.error();
      check(e.starts_with("Invalid symbol ") || e.starts_with("Invalid last symbol ") ||
                e.starts_with("Invalid input length: ") || e == "Invalid padding",
            "detailed base64 message");
    }
  }
  check(velto::base64_decode(velto::base64_encode(text)).value() ==
            std::vector<std::uint8_t>(text.begin(), text.end()),
        "base64 round trip");

  if (auto bytes = velto::hex_decode(text)) {
    check(velto::hex_encode(*bytes) == lower(text), "hex accepted something besides digits");
  } else {
    check(bytes.error() == "invalid_hex", "hex error code");
  }

  if (auto id = velto::Uuid::parse(text)) {
    const std::string canonical = id->to_string();
    check(canonical.size() == 36, "uuid text length");
    check(velto::Uuid::parse(canonical).value() == *id, "uuid round trip");
    std::string_view digits_part = text;
    if (text.starts_with("urn:uuid:")) digits_part.remove_prefix(9);
    check(hex_digits_of(digits_part) == hex_digits_of(canonical), "uuid digits changed");
  } else {
    check(id.error() == "invalid_uuid", "uuid error code");
  }

  (void)velto::is_valid_utf8(text);
  return 0;
}
