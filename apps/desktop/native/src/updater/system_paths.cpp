#include "updater/system_paths.h"

#include "service_origins.h"
#include "updater/update_root.h"
#include "version.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

// VELTO_UPDATE_CA_FILE is a setting of the build (apps/desktop/native/CMakeLists.txt),
// like the trusted root; the hosts are the program's service origins.

namespace velto::updater {
namespace {

SystemPaths built_in() {
  SystemPaths p;
  const service::ServiceOrigins& origins = service::service_origins();
  p.update_host = service::host_of(origins.update);
  p.ca_file = VELTO_UPDATE_CA_FILE;
  p.root_document = std::string(built_in_update_root());
  p.servers = {service::host_of(origins.primary), service::host_of(origins.secondary), service::host_of(origins.web)};
  p.own_version = std::string(app_version());
  return p;
}

#ifdef VELTO_TEST_SEAMS
void apply_seam(SystemPaths& p) {
  const char* file = std::getenv("VELTO_TEST_PATHS");
  if (file == nullptr || *file == '\0') return;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "root_document") {
      std::ifstream doc(value, std::ios::binary);
      std::ostringstream bytes;
      bytes << doc.rdbuf();
      p.root_document = bytes.str();
      continue;
    }
    std::string* field = key == "curl"               ? &p.curl
                         : key == "pkexec"           ? &p.pkexec
                         : key == "apt_get"          ? &p.apt_get
                         : key == "dpkg_query"       ? &p.dpkg_query
                         : key == "systemd_run"      ? &p.systemd_run
                         : key == "id"               ? &p.id
                         : key == "packaged_program" ? &p.packaged_program
                         : key == "desktop_file"     ? &p.desktop_file
                         : key == "root_store"       ? &p.root_store
                         : key == "package_cache"    ? &p.package_cache
                         : key == "update_host"      ? &p.update_host
                         : key == "ca_file"          ? &p.ca_file
                         : key == "server_0"         ? &p.servers[0]
                         : key == "server_1"         ? &p.servers[1]
                         : key == "server_2"         ? &p.servers[2]
                         : key == "own_version"      ? &p.own_version
                                                     : nullptr;
    if (field != nullptr) *field = value;
  }
}
#endif

SystemPaths read_table() {
  SystemPaths p = built_in();
#ifdef VELTO_TEST_SEAMS
  apply_seam(p);
#endif
  return p;
}

SystemPaths& table() {
  static SystemPaths paths = read_table();
  return paths;
}

}  // namespace

const SystemPaths& system_paths() { return table(); }

#ifdef VELTO_TEST_SEAMS
void reload_system_paths() { table() = read_table(); }
#endif

}  // namespace velto::updater
