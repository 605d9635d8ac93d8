// Stands in for a program the application starts (ip, xdg-open, curl, dpkg-query, a
// CUPS tool): writes the numbers of the descriptors it was started with, one a line,
// into the file named after itself in the folder $VELTO_FD_REPORT, reads its standard
// input to its end, and exits with status 0. As "ip" it prints an empty address list.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int, char** argv) {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    list += entry->d_name;
    list += '\n';
  }
  ::closedir(dir);
  const char* name = std::strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  const char* folder = std::getenv("VELTO_FD_REPORT");
  if (folder == nullptr) return 1;
  const std::string path = std::string(folder) + "/" + name;
  const std::string partial = path + ".partial";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return 1;
  std::fputs(list.c_str(), out);
  std::fclose(out);
  // Renamed whole, so that a reader never sees half a list.
  if (std::rename(partial.c_str(), path.c_str()) != 0) return 1;
  char buffer[4096];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  if (std::strcmp(name, "ip") == 0) std::fputs("[]\n", stdout);
  return 0;
}
