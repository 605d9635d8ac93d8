#include "file_transfer/file_name.h"

#include "velto/common/encoding.h"

#include <array>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velto::file_transfer {
namespace {

constexpr const char* kInvalid = "Invalid file name";

// The code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) return {};
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    char32_t cp = n == 1   ? b(0)
                  : n == 2 ? ((b(0) & 0x1f) << 6) | (b(1) & 0x3f)
                  : n == 3 ? ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f)
                           : ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    out.push_back(cp);
    text.remove_prefix(n);
  }
  return out;
}

bool is_reserved_device(const std::vector<char32_t>& name) {
  std::u32string stem;
  for (char32_t c : name) {
    if (c == U'.') break;
    stem.push_back(c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c);
  }
  if (stem.empty()) return false;
  if (stem == U"CON" || stem == U"PRN" || stem == U"AUX" || stem == U"NUL") return true;
  if (stem.size() != 4) return false;
  const auto head = stem.substr(0, 3);
  const char32_t digit = stem[3];
  return (head == U"COM" || head == U"LPT") &&
         ((digit >= U'1' && digit <= U'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3);
}

}  // namespace

Result<std::string> validate_file_name(std::string_view name) {
  if (name.empty() || !is_valid_utf8(name)) return fail(kInvalid);
  const auto cps = code_points(name);
  std::size_t units = 0;
  for (char32_t c : cps) units += c > 0xFFFF ? 2 : 1;
  if (units > kMaxNameUnits) return fail(kInvalid);
  if (name == "." || name == "..") return fail(kInvalid);
  if (cps.back() == U' ' || cps.back() == U'.') return fail(kInvalid);
  for (char32_t c : cps) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return fail(kInvalid);
    if (std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) return fail(kInvalid);
  }
  if (is_reserved_device(cps)) return fail(kInvalid);
  return std::string(name);
}

std::optional<StemAndExtension> stem_and_extension(std::string_view name) {
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (name == "..") return StemAndExtension{std::string(name), std::nullopt};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return StemAndExtension{std::string(name), std::nullopt};
  return StemAndExtension{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::optional<std::string> numbered_name(const StemAndExtension& split, unsigned n) {
  const std::string suffix =
      " (" + std::to_string(n) + ")" + (split.extension ? "." + *split.extension : std::string());
  std::string_view stem = split.stem;
  for (;;) {
    std::string candidate = std::string(stem) + suffix;
    if (candidate.size() <= kMaxNameBytes && validate_file_name(candidate)) return candidate;
    if (stem.empty()) return std::nullopt;
    // Drop the last whole character; a stem that is not well-formed loses a byte.
    std::size_t cut = stem.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace velto::file_transfer
