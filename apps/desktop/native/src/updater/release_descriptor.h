#pragma once
// A release as the signed "release.json" describes it, and the offer made from it.

#include <chrono>
#include <cstdint>
#include <string>

namespace velto::updater {

// "release.json" without its "files" member: the Debian package this release installs.
struct Descriptor {
  std::uint8_t schema_version = 0;
  std::string platform;
  std::string version;
  std::string source_commit;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

// One entry of "files".
struct ReleaseFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

// The offer a check leaves for the user to accept, until its expiry.
struct UpdateOffer {
  std::string id;  // UUID v4, lower case
  Descriptor release;
  std::chrono::steady_clock::time_point expiry;
};

}  // namespace velto::updater
