#pragma once
// Starting another program: every child of this process is started here. The child
// gets its three standard streams (each one given, the null device, or this process's
// own) and nothing else: every other descriptor is closed in it, whether or not it was
// opened close-on-exec (a listening socket, a bus connection), so no child, nor a
// program it leaves running after we end, holds one of ours. Signals start with an
// empty mask and SIGPIPE at its default.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

// For ChildStart's streams, besides a descriptor of this process.
inline constexpr int kNullStream = -1;     // the null device
inline constexpr int kInheritStream = -2;  // this process's own stream of that number

struct ChildStart {
  // An absolute path; with `search_path`, a name looked up on PATH.
  std::string program;
  bool search_path = false;
  // argv[0]; the program when absent.
  std::optional<std::string> arg0;
  std::vector<std::string> args;  // after argv[0]
  int in = kNullStream, out = kNullStream, err = kNullStream;
  bool new_session = false;        // setsid() in the child
  bool new_process_group = false;  // a process group of its own, led by the child
  // "NAME=value" entries the child gets instead of this process's environment.
  std::optional<std::vector<std::string>> environment;
};

// Starts the child; its process id, or -1 with errno set.
pid_t start_child(const ChildStart& start);

// Waits for a child started here, retrying interrupted waits; its wait status, or -1.
int wait_child(pid_t pid);

}  // namespace velto::platform
