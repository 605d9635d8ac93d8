#pragma once
// A signed update repository for the updater's tests: a TUF repository built with the
// TUF library's test tool and served over HTTPS on 127.0.0.1 by its test server, under
// the update host's path "/downloads/tuf/linux/". Each release published lists
// "release.json" and the release's three files, the package among them.

#include "updater/release_descriptor.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velto::testing {

class UpdateRepository {
 public:
  // Builds the repository and its certificates in `folder` and starts the server;
  // ready() tells whether that worked.
  explicit UpdateRepository(const std::filesystem::path& folder);
  ~UpdateRepository();
  UpdateRepository(const UpdateRepository&) = delete;
  UpdateRepository& operator=(const UpdateRepository&) = delete;

  bool ready() const { return port_ != 0; }

  // Lists a release of `version` whose package holds `package`, signs and publishes it.
  bool publish_release(const std::string& version, const std::string& package);
  // The descriptor of the last release published.
  const updater::Descriptor& release() const { return release_; }

  // The path table's lines for the seam: update_host, ca_file and root_document.
  std::string path_lines() const;

 private:
  bool run_tool(const std::vector<std::string>& args) const;

  std::filesystem::path folder_, repo_, certs_;
  pid_t server_ = -1;
  unsigned port_ = 0;
  updater::Descriptor release_;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace velto::testing
