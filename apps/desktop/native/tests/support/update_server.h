#pragma once
// Test support of the updater: the python3 HTTPS file server of the TUF tests on
// 127.0.0.1 with its own CA, and the updater's path table replaced through its test
// seam.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace velto::updater::testing {

// Serves `root()` over HTTPS; faults per URL path through set_faults (read again by the
// server on every request). Stopped with the object.
class UpdateServer {
 public:
  explicit UpdateServer(const std::filesystem::path& dir);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  bool running() const { return port_ != 0; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path ca_file() const { return certs_ / "ca.pem"; }
  // A JSON object text: {"/downloads/1.2.3/x": {"status": 404}}.
  void set_faults(std::string_view json);
  // How many requests for `path` the server has seen.
  int requests_for(std::string_view path) const;

 private:
  std::filesystem::path root_, certs_, faults_, log_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

// Writes the "key=value" file of the path table, points VELTO_TEST_PATHS at it and
// reads the table again.
void use_system_paths(const std::filesystem::path& file, const std::map<std::string, std::string>& entries);

// An executable shell script at `path` (mode 0755).
void write_script(const std::filesystem::path& path, std::string_view body);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velto::updater::testing
