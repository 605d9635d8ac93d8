#pragma once
// "release.json" as the release check reads it: the strict JSON reader, the rules of
// its file list against the verified targets, and the names of a release's files.
// Pure: no network and no store, so the rules can be fuzzed and tested on their own.

#include "updater/release_descriptor.h"
#include "velto/common/result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::updater {

// The longest "release.json" the check reads, and the largest release file.
inline constexpr std::uint64_t kMaxReleaseDocumentBytes = 16384;
inline constexpr std::uint64_t kMaxReleaseFileBytes = 268435456;

struct ReleaseDocument {
  Descriptor descriptor;
  std::vector<ReleaseFile> files;
};

// Reads the document: a JSON object without duplicate members whose "files" is a list
// of {name, size, sha256} and whose other listed members form the descriptor (members
// not listed are ignored). Any JSON or type error is "update_invalid". The rules of the
// values are left to check_release_files and evaluate_release_descriptor.
Result<ReleaseDocument> read_release_document(std::string_view bytes);

// The three files of a Linux release of `version`: the package first, then the
// installer script and its archive.
std::array<std::string, 3> release_file_names(std::string_view version);

// A target as the verified targets metadata lists it.
struct TargetFacts {
  std::uint64_t length = 0;
  std::string sha256_hex;  // lower case
};
// The target of that name, or nothing when it is not listed or the name breaks the
// repository's target-name rule.
using TargetLookup = std::function<std::optional<TargetFacts>(std::string_view name)>;

// The file list's rules: exactly the three files of the descriptor's version, each once,
// 1 to 268435456 bytes, each listed as the target version + "/" + name with that length
// and SHA-256, and one of them the descriptor's own package. "update_invalid" otherwise.
Status check_release_files(const ReleaseDocument& document, const TargetLookup& targets);

}  // namespace velto::updater
