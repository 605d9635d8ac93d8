#include "file_transfer/received_folder.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "file_transfer/destination.h"
#include "velto/common/thread.h"
#include "velto/platform/child_process.h"

namespace velto::file_transfer {
namespace {

// Collects the child's status once it ends, so that no zombie stays behind; only this
// pid is waited for.
void reap_later(pid_t pid) {
  try {
    std::thread waiter = spawn_named("xdg-open-reap", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    waiter.detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays unreaped, as it would without a waiter.
  }
}

}  // namespace

Status open_received_folder(FileTransferState& state, const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(os_error_text(errno));
  const std::filesystem::path canonical(resolved);
  struct stat st {};
  if (::stat(resolved, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kInvalidReceivedPath);
  {
    auto paths = state.received_paths.lock();
    if (!paths) return fail(kPoisoned);
    if ((*paths)->count(canonical) == 0) return fail(kInvalidReceivedPath);
  }
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return fail(kInvalidReceivedFolder);
  const std::string folder = canonical.parent_path().string();

  platform::ChildStart start;
  start.program = "xdg-open";
  start.search_path = true;
  start.args = {folder};
  start.in = start.out = start.err = platform::kInheritStream;
  const pid_t pid = platform::start_child(start);
  if (pid < 0) return fail(os_error_text(errno));
  reap_later(pid);
  return {};
}

}  // namespace velto::file_transfer
