// fuzz-deps: velto_file_names
// An incoming batch's "files" list as the receiving side reads it: the strict JSON,
// the descriptors, the batch limits, the file-name rule, lower-case duplicates and the
// numbered alternatives offered in place of a taken name. Every accepted name and
// every alternative must pass the rule, hold no "/" or NUL and stay within 160 UTF-16
// units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file_transfer/descriptor.h"
#include "file_transfer/file_name.h"
#include "velto/common/encoding.h"
#include "velto/common/json.h"

namespace ft = velto::file_transfer;

namespace {

std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

void check_name(std::string_view name) {
  if (!ft::validate_file_name(name)) std::abort();
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) std::abort();
  if (!velto::is_valid_utf8(name) || utf16_units(name) > ft::kMaxNameUnits) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = velto::json::parse_strict(text, {.max_depth = 16, .max_bytes = 1 << 20});
  if (!parsed) return 0;
  auto files = ft::read_file_descriptors(*parsed);
  if (!files) return 0;
  std::vector<std::uint64_t> sizes;
  for (const auto& f : *files) sizes.push_back(f.size);
  auto total = ft::batch_total(sizes);
  if (total && (*total == 0 || *total > 262144000 || files->empty() || files->size() > 16)) std::abort();

  std::set<std::string> seen;
  for (const auto& f : *files) {
    auto accepted = ft::validate_file_name(f.name);
    if (!accepted) continue;
    check_name(*accepted);
    const std::string lower = ft::lower_case(*accepted);
    if (!velto::is_valid_utf8(lower)) std::abort();
    (void)seen.insert(lower).second;
    auto split = ft::stem_and_extension(*accepted);
    if (!split) std::abort();  // every name that passes the rule has a stem
    for (unsigned n : {1u, 2u, 10u, 999u, 9999u}) {
      auto alternative = ft::numbered_name(*split, n);
      if (alternative) check_name(*alternative);
      if (alternative && alternative->size() > ft::kMaxNameBytes) std::abort();  // it must fit the file system
    }
  }
  return 0;
}
