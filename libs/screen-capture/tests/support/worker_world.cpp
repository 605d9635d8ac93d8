/*
 * Builds a temporary folder for capture workers and derives from its paths the variables they
 * need. The same list serves a worker started with an explicit environment and, through ScopedEnv
 * objects kept by the world, this process itself. Destroying the world removes the folder.
 */
#include "support/worker_world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace velto::testing {

namespace fs = std::filesystem;

// A descriptor closed between listing and reading is left out, and a process that cannot be listed
// gives an empty map.
std::map<int, std::string> descriptor_targets(pid_t pid) {
  std::map<int, std::string> out;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(e.path(), link_ec);
    if (!link_ec) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

WorkerWorld::WorkerWorld(bool with_source) {
  char tmpl[] = "/tmp/velto-worker-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  // mkdtemp makes the folder for its owner alone; the mode set next lets a worker under another
  // user in.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  fs::copy_file(VELTO_TEST_CAPTURE_WORKER, dir_ / "capture-worker");
  ::chmod((dir_ / "capture-worker").c_str(), 0755);
  fs::create_directory(dir_ / "plugins");
  ::chmod((dir_ / "plugins").c_str(), 0755);
  if (with_source) {
    fs::copy_file(VELTO_FAKE_PIPEWIRE_PLUGIN, dir_ / "plugins" / "libveltofakepipewire.so");
    ::chmod((dir_ / "plugins" / "libveltofakepipewire.so").c_str(), 0755);
  }
  fs::create_symlink(fs::path(VELTO_GST_SYSTEM_PLUGINS) / "libgstvideoconvertscale.so",
                     dir_ / "plugins" / "libgstvideoconvertscale.so");
  // Open to all for writing, since a worker under another user creates registry.bin here.
  fs::create_directory(dir_ / "registry");
  ::chmod((dir_ / "registry").c_str(), 0777);
}

WorkerWorld::~WorkerWorld() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::string> WorkerWorld::environment(const std::string& steering) const {
  return {
      "PATH=/usr/bin:/bin",
      "GST_PLUGIN_SYSTEM_PATH_1_0=" + (dir_ / "plugins").string(),
      "GST_PLUGIN_PATH_1_0=",
      "GST_REGISTRY_1_0=" + (dir_ / "registry" / "registry.bin").string(),
      "VELTO_FAKE_PIPEWIRESRC=" + steering,
  };
}

void WorkerWorld::apply_to_process(const std::string& steering) {
  // Drops the earlier settings before new ones are made, so the two sets do not overlap.
  env_.clear();
  for (const auto& entry : environment(steering)) {
    if (entry.rfind("PATH=", 0) == 0) continue;
    // Splits at the first "=" only: "VELTO_FAKE_PIPEWIRESRC=stall=1" keeps "stall=1" as its value.
    auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), entry.substr(eq + 1)));
  }
  env_.push_back(std::make_unique<ScopedEnv>("VELTO_TEST_WORKER_UID", std::to_string(kNobody)));
}

}  // namespace velto::testing
