#pragma once
// The updater's fixed places: the programs it runs, the packaged program and its
// desktop file, the installer's root-owned folders, the update host with its CA file and
// trusted root, the network probe's hosts, and the version the installer holds for its
// own. The table is constant in a release build.
// Only a build with the CMake option VELTO_TEST_SEAMS reads replacements from a file of
// "key=value" lines (keys as the member names below; "root_document" names a file whose
// bytes become the document), named by an environment variable of that build.

#include <array>
#include <string>

namespace velto::updater {

struct SystemPaths {
  // Programs, each an absolute path.
  std::string curl = "/usr/bin/curl";
  std::string pkexec = "/usr/bin/pkexec";
  std::string apt_get = "/usr/bin/apt-get";
  std::string dpkg_query = "/usr/bin/dpkg-query";
  std::string systemd_run = "/usr/bin/systemd-run";
  std::string id = "/usr/bin/id";
  // The program the package installs and the desktop file that starts it.
  std::string packaged_program = "/usr/bin/velto-desktop";
  std::string desktop_file = "/usr/share/applications/Velto.desktop";
  // The privileged installer's metadata store and package cache.
  std::string root_store = "/var/lib/velto/update-metadata/linux";
  std::string package_cache = "/var/cache/velto";
  // The update host as host[:port], the CA bundle its certificate is checked against,
  // and the trusted TUF root document (its bytes).
  std::string update_host;
  std::string ca_file;
  std::string root_document;
  // The network probe's hosts by server index: the two service servers and the
  // service's public web site.
  std::array<std::string, 3> servers;
  // The version the privileged installer compares offered releases with: the program's
  // own. (A test that installs the package of this very build stands for an older
  // installed program by replacing it.)
  std::string own_version;
};

// The table of this process, read once.
const SystemPaths& system_paths();

#ifdef VELTO_TEST_SEAMS
// Reads the replacements again (tests that change the file between cases; not safe while
// another thread reads the table).
void reload_system_paths();
#endif

}  // namespace velto::updater
