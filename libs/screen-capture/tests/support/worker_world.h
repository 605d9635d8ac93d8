#pragma once
// What a capture worker needs to run in a test: a folder every user can reach holding
// a copy of the test worker program and a GStreamer plugin folder with only the test
// "pipewiresrc" and the system's videoconvert, and the environment that makes GStreamer
// see nothing else.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velto/test-support/xvfb_server.h"

namespace velto::testing {

inline constexpr uid_t kNobody = 65534;

// Descriptor number -> what /proc/<pid>/fd says it is.
std::map<int, std::string> descriptor_targets(pid_t pid);

class WorkerWorld {
 public:
  // with_source false: the plugin folder lacks "pipewiresrc".
  explicit WorkerWorld(bool with_source = true);
  ~WorkerWorld();
  WorkerWorld(const WorkerWorld&) = delete;
  WorkerWorld& operator=(const WorkerWorld&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string program() const { return (dir_ / "capture-worker").string(); }
  // "KEY=value" entries for a worker started with exactly this environment.
  std::vector<std::string> environment(const std::string& steering) const;
  // Sets the same variables in this process (for workers the adapter starts).
  void apply_to_process(const std::string& steering);

 private:
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace velto::testing
