#include "updater/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velto::updater {

pid_t start_child(const ChildSpec& spec) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A descriptor that is itself one of 0..2 would be overwritten by an earlier dup2,
  // and dup2 onto itself keeps its close-on-exec flag: such a descriptor is first
  // moved above the standard streams.
  int moved[3] = {-1, -1, -1};
  const int given[3] = {spec.in, spec.out, spec.err};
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
    } else {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Whatever was opened elsewhere without O_CLOEXEC (a listener, the bus) stays here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> envp;
  if (spec.environment) {
    for (const auto& e : *spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), spec.environment ? envp.data() : environ);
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

}  // namespace velto::updater
