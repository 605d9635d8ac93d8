// A stand-in for pkexec in the update's end-to-end test. The test installs a copy of it
// setuid root in a root-owned folder next to a link to the executable and the path
// table's seam file. Like pkexec it records the asking user's id in PKEXEC_UID and runs
// the program as root with a clean environment. It runs nothing but the installer role
// of the executable beside it, passes on only that folder's seam file, and writes the
// arguments it was given (NUL-separated) to "pkexec-argv" in that folder.

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[2]) != "--install-verified-update") return 127;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 127;
  std::string dir(self, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/'));
  const std::string program = dir + "/velto";
  if (program != argv[1]) return 127;

  const int log = ::open((dir + "/pkexec-argv").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (log < 0) return 127;
  for (int i = 1; i < argc; ++i) {
    const std::string item = std::string(argv[i]) + '\0';
    if (::write(log, item.data(), item.size()) != static_cast<ssize_t>(item.size())) return 127;
  }
  ::close(log);

  std::string uid = "PKEXEC_UID=" + std::to_string(::getuid());
  std::string paths = "VELTO_TEST_PATHS=" + dir + "/paths";
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path.data(), uid.data(), paths.data(), nullptr};
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
  std::string flag = "--install-verified-update";
  char* args[] = {const_cast<char*>(program.c_str()), flag.data(), argv[3], nullptr};
  ::execve(program.c_str(), args, envp);
  return 127;
}
