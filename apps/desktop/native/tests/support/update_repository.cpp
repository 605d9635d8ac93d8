#include "support/update_repository.h"

#include "velto/common/encoding.h"
#include "velto/test-support/lan_netns.h"
#include "velto/test-support/temp_dir.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace velto::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTools = std::string(VELTO_SOURCE_DIR) + "/libs/tuf/tests/support/";

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

UpdateRepository::UpdateRepository(const fs::path& folder)
    : folder_(folder), repo_(folder / "site" / "downloads" / "tuf" / "linux"), certs_(folder / "certs") {
  fs::create_directories(repo_);
  if (!run_tool({"init", "--dir", repo_.string()})) return;
  const fs::path port_file = folder_ / "port";
  std::vector<std::string> args = {"python3",      kTools + "https_server.py", "--root", (folder_ / "site").string(),
                                   "--cert-dir",   certs_.string(),            "--port-file", port_file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawn(&server_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    server_ = -1;
    return;
  }
  for (int i = 0; i < 1500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (fs::exists(port_file)) port_ = static_cast<unsigned>(std::stoul(read_file(port_file)));
}

UpdateRepository::~UpdateRepository() {
  if (server_ <= 0) return;
  ::kill(server_, SIGKILL);
  int status = 0;
  ::waitpid(server_, &status, 0);
}

bool UpdateRepository::run_tool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/python3", kTools + "tuf_repo.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv) == 0;
}

bool UpdateRepository::publish_release(const std::string& version, const std::string& package) {
  updater::Descriptor d;
  d.schema_version = 1;
  d.platform = "linux-x86_64";
  d.version = version;
  d.source_commit = "0123456789abcdef0123456789ABCDEF01234567";
  d.name = "Velto_" + version + "_amd64.deb";
  d.size = package.size();
  d.sha256 = sha256_hex(package);
  const std::string files[3][2] = {{d.name, package},
                                   {"Velto_" + version + "_amd64_setup.run", "#!/bin/sh\n" + version + "\n"},
                                   {"Velto_" + version + "_amd64_setup.tar.gz", "archive " + version}};
  nlohmann::ordered_json doc;
  doc["schemaVersion"] = d.schema_version;
  doc["platform"] = d.platform;
  doc["version"] = d.version;
  doc["sourceCommit"] = d.source_commit;
  doc["name"] = d.name;
  doc["size"] = d.size;
  doc["sha256"] = d.sha256;
  doc["files"] = nlohmann::ordered_json::array();
  for (const auto& [name, bytes] : files) {
    doc["files"].push_back({{"name", name}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    const fs::path file = folder_ / ("upload-" + name);
    write_file(file, bytes);
    if (!run_tool({"add-target", "--dir", repo_.string(), "--name", version + "/" + name, "--file", file.string()})) {
      return false;
    }
    fs::remove(file);
  }
  const fs::path release = folder_ / "release.json";
  write_file(release, doc.dump());
  if (!run_tool({"add-target", "--dir", repo_.string(), "--name", "release.json", "--file", release.string(),
                 "--publish"})) {
    return false;
  }
  release_ = d;
  return true;
}

std::string UpdateRepository::path_lines() const {
  return "update_host=127.0.0.1:" + std::to_string(port_) + "\nca_file=" + (certs_ / "ca.pem").string() +
         "\nroot_document=" + (repo_ / "metadata" / "1.root.json").string() + "\n";
}

}  // namespace velto::testing
