#pragma once
// What the TUF client checks below its workflow: reading one metadata document
// strictly, the root's keys and roles, and counting a role's valid signatures. Used by
// the client itself, and by the fuzz target and tests that check them alone.
//
// Errors: "tuf_malformed", "tuf_signature_threshold".

#include "velto/common/result.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tuf::detail {

// One metadata document: {"signatures": [...], "signed": {...}}, parsed strictly, with
// the common members of "signed" read.
struct Metadata {
  nlohmann::json document;
  std::string type;  // "_type"
  std::uint64_t version = 0;
  // Seconds: a year up to 9999 does not fit the system clock's nanoseconds.
  std::chrono::sys_seconds expires;
  std::string signed_bytes;  // canonical bytes of "signed", what the signatures sign

  const nlohmann::json& signed_part() const { return document.at("signed"); }
};

// Parses `bytes` as a metadata document of `type` ("root", "timestamp", "snapshot",
// "targets"). "tuf_malformed": not strict JSON (a duplicate member included), a number
// that is not an integer anywhere in it, a wrong "_type", a "spec_version" whose major
// version is not 1, a version that is not a positive integer, an "expires" not written
// "YYYY-MM-DDTHH:MM:SSZ", or signatures that are not a list of {keyid, sig} texts.
Result<Metadata> parse_metadata(std::string_view bytes, std::string_view type);

struct Role {
  std::vector<std::string> keyids;
  std::uint64_t threshold = 1;
};

// The trusted part of a root document: its Ed25519 keys by key id and its four roles.
struct Root {
  Metadata metadata;
  std::map<std::string, std::array<std::uint8_t, 32>, std::less<>> keys;
  std::map<std::string, Role, std::less<>> roles;
};

// Reads a root document's keys and roles ("tuf_malformed" when any is missing or of a
// wrong shape). Keys of another type than Ed25519 are kept out: they sign nothing here.
Result<Root> read_root(Metadata metadata);

// "tuf_signature_threshold" unless at least the role's threshold of distinct keys (by
// their public bytes) of that role made valid signatures over `metadata`'s signed part.
Status verify_role(const Root& root, std::string_view role, const Metadata& metadata);

// "YYYY-MM-DDTHH:MM:SSZ" as a time, or nothing when the text has another form.
std::optional<std::chrono::sys_seconds> parse_time(std::string_view text);
std::string format_time(std::chrono::sys_seconds time);

}  // namespace velto::tuf::detail
