#include "support/update_server.h"

#include "updater/system_paths.h"

#include "velto/common/encoding.h"

#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velto::updater::testing {

namespace fs = std::filesystem;

UpdateServer::UpdateServer(const fs::path& dir)
    : root_(dir / "root"), certs_(dir / "certs"), faults_(dir / "faults.json"), log_(dir / "requests.log") {
  fs::create_directories(root_);
  const fs::path port_file = dir / "port";
  const std::string script = VELTO_SOURCE_DIR "/libs/tuf/tests/support/https_server.py";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl("/usr/bin/python3", "python3", script.c_str(), "--root", root_.c_str(), "--cert-dir", certs_.c_str(),
            "--port-file", port_file.c_str(), "--faults", faults_.c_str(), "--log", log_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1500 && pid_ > 0; ++i) {
    std::ifstream in(port_file);
    unsigned port = 0;
    if (in >> port && port != 0) {
      port_ = port;
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

UpdateServer::~UpdateServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void UpdateServer::set_faults(std::string_view json) {
  const fs::path tmp = faults_.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << json;
  fs::rename(tmp, faults_);
}

int UpdateServer::requests_for(std::string_view path) const {
  std::ifstream in(log_);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line == path ? 1 : 0;
  return n;
}

void use_system_paths(const fs::path& file, const std::map<std::string, std::string>& entries) {
  std::ostringstream text;
  for (const auto& [key, value] : entries) text << key << '=' << value << '\n';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text.str();
  ::setenv("VELTO_TEST_PATHS", file.c_str(), 1);
#ifdef VELTO_TEST_SEAMS
  reload_system_paths();
#endif
}

void write_script(const fs::path& path, std::string_view body) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace velto::updater::testing
