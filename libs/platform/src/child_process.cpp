#include "velto/platform/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace velto::platform {

pid_t start_child(const ChildStart& start) {
  const std::string& arg0 = start.arg0 ? *start.arg0 : start.program;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(arg0.c_str()));
  for (const auto& a : start.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A descriptor that is itself one of 0..2 would be overwritten by an earlier dup2,
  // and dup2 onto itself keeps its close-on-exec flag: such a descriptor is first
  // moved above the standard streams.
  int moved[3] = {-1, -1, -1};
  const int given[3] = {start.in, start.out, start.err};
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = given[i];
    if (given[i] >= 0 && given[i] <= 2) {
      moved[i] = ::fcntl(given[i], F_DUPFD_CLOEXEC, 3);
      if (moved[i] < 0) {
        const int e = errno;
        for (int j = 0; j < i; ++j) {
          if (moved[j] >= 0) ::close(moved[j]);
        }
        errno = e;
        return -1;
      }
      source[i] = moved[i];
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; ++i) {
    if (source[i] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, source[i], i);
    } else if (source[i] == kNullStream) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (start.new_session) flags |= POSIX_SPAWN_SETSID;
  if (start.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> envp;
  if (start.environment) {
    for (const auto& e : *start.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = start.environment ? envp.data() : environ;
  pid_t pid = -1;
  const int rc = start.search_path ? ::posix_spawnp(&pid, start.program.c_str(), &actions, &attr, argv.data(), env)
                                   : ::posix_spawn(&pid, start.program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int fd : moved) {
    if (fd >= 0) ::close(fd);
  }
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

}  // namespace velto::platform
