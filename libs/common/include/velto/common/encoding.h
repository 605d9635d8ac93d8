#pragma once
// Byte encodings with exactly one accepted text per value where it matters: hex is
// written in lower case and read in either case; base64 is the standard alphabet with
// padding, and decoding refuses every non-canonical text (bad length, stray or
// misplaced '=', characters outside the alphabet, non-zero bits in the padding).
// Errors: "invalid_hex", "invalid_base64".

#include "velto/common/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The length of the padded base64 text of `bytes` bytes.
std::size_t base64_encoded_size(std::size_t bytes) noexcept;
// Writes the padded text, base64_encoded_size(bytes.size()) characters, at `out`.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept;
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same acceptance as base64_decode, for input whose refusal is shown to a peer or
// the front end: the error says what is wrong and where. "Invalid symbol {byte},
// offset {i}." for a byte outside the alphabet or a "=" followed by data, "Invalid
// input length: {n}" for n data symbols that cannot end a text (n % 4 == 1), "Invalid
// padding" for a wrong number of "=", "Invalid last symbol {byte}, offset {i}." for a
// last data symbol whose unused bits are not zero. Checked in that order.
Result<std::vector<std::uint8_t>> base64_decode_detailed(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;
// Length of the well-formed sequence starting text[0], 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) noexcept;
// Appends code point `cp` (at most U+10FFFF, the caller checked it) to `out` as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace velto
