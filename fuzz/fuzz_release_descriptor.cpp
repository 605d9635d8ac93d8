// fuzz-deps: velto_release_rules
// The signed release document as the release check reads it: the strict reader, the
// file-list rules against targets that agree with the list, the descriptor's rules and
// the release version. An input is the running version, a NUL byte, then the document
// (without a NUL the whole input is the document and the running version is 0.1.165).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "updater/release_check.h"
#include "updater/release_document.h"
#include "updater/release_version.h"

namespace updater = velto::updater;

namespace {

// A version that parses is written back exactly as it was read.
void check_version_text(std::string_view text) {
  auto v = updater::parse_release_version(text);
  if (!v) return;
  char back[32];
  std::snprintf(back, sizeof back, "%u.%u.%u", v->major, v->minor, v->patch);
  if (text != back) __builtin_trap();
}

bool lower_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\0');
  const std::string_view running = cut == std::string_view::npos ? std::string_view("0.1.165") : text.substr(0, cut);
  const std::string_view document = cut == std::string_view::npos ? text : text.substr(cut + 1);
  check_version_text(running);

  auto read = updater::read_release_document(document);
  if (!read) return 0;
  check_version_text(read->descriptor.version);

  // Targets that agree with whatever the list says: what passes is the list's own shape.
  auto agreeing = [&read](std::string_view name) -> std::optional<updater::TargetFacts> {
    for (const auto& f : read->files) {
      if (read->descriptor.version + "/" + f.name == name) return updater::TargetFacts{f.size, f.sha256};
    }
    return std::nullopt;
  };
  if (updater::check_release_files(*read, agreeing)) {
    if (read->files.size() != 3) __builtin_trap();
    const auto names = updater::release_file_names(read->descriptor.version);
    for (const auto& f : read->files) {
      if (f.size < 1 || f.size > updater::kMaxReleaseFileBytes) __builtin_trap();
      if (f.name != names[0] && f.name != names[1] && f.name != names[2]) __builtin_trap();
    }
  }

  auto evaluated = updater::evaluate_release_descriptor(read->descriptor, running, updater::kReleasePlatform);
  if (evaluated && *evaluated) {
    const updater::Descriptor& d = **evaluated;
    auto offered = updater::parse_release_version(d.version);
    auto current = updater::parse_release_version(running);
    if (!offered || !current || !(*offered > *current)) __builtin_trap();
    if (d.schema_version != 1 || d.platform != updater::kReleasePlatform || !lower_hex(d.sha256, 64)) __builtin_trap();
    if (d.name != updater::release_file_names(d.version)[0] || d.size < 1 || d.size > updater::kMaxReleaseFileBytes) {
      __builtin_trap();
    }
  }
  return 0;
}
