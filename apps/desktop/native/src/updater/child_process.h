#pragma once
// Starting the updater's programs: always by absolute path, with a fixed argument list,
// standard streams given or on the null device, nothing else inherited but the three
// streams, default signal handling, and on request a session of its own.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velto::updater {

struct ChildSpec {
  std::string program;            // absolute path; also argv[0]
  std::vector<std::string> args;  // after argv[0]
  // Descriptors for the child's 0, 1 and 2; -1 puts the null device there.
  int in = -1, out = -1, err = -1;
  // `relaunch_pre_exec`: setsid() in the child, so that it outlives this process's
  // session. A failure makes the start fail.
  bool new_session = false;
  // "NAME=value" entries the child gets instead of this process's environment.
  std::optional<std::vector<std::string>> environment;
};

// Starts the child; its process id, or -1 with errno set.
pid_t start_child(const ChildSpec& spec);

// Waits for a child started here; its wait status, or -1.
int wait_child(pid_t pid);

}  // namespace velto::updater
