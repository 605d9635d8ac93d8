#pragma once
// The TUF client's test world: the python repository tools and the HTTPS test server
// run as child processes, and the tuf_fetch driver run against them.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::tuf::testing {

// The folder of https_server.py, tuf_repo.py and tuf_scenarios.py.
std::filesystem::path support_dir();
// The python the tools run under (the system one, which has their modules).
const char* python();

struct ProcessResult {
  int exit_code = -1;  // -1: did not exit normally
  std::string out;     // stdout
};

// Runs `args` (args[0] searched in PATH) to its end, stdout captured, stderr passed on.
ProcessResult run_process(const std::vector<std::string>& args);
// Starts `args` with stdout and stderr to /dev/null; the pid.
pid_t start_process(const std::vector<std::string>& args);

// https_server.py serving `root` on 127.0.0.1 until destroyed.
class HttpsServer {
 public:
  HttpsServer(const std::filesystem::path& root, const std::filesystem::path& work, const std::string& cert = "good");
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;  // "https://127.0.0.1:PORT" + path
  std::filesystem::path ca_file() const { return cert_dir_ / "ca.pem"; }
  const std::filesystem::path& faults_file() const { return faults_; }
  const std::filesystem::path& log_file() const { return log_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path cert_dir_, faults_, log_;
};

}  // namespace velto::tuf::testing
