/*
 * Splits the kernel's NUL-separated copy of the command line into strings and offers an exact
 * match over them; if it can't be opened the list is empty.
 */
#include "process_args.h"

#include <fstream>
#include <iterator>

namespace velto::app {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b".
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

bool has_argument(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

}  // namespace velto::app
