// Process entry of the velto executable: the command-line roles first, on the raw
// argument bytes, before anything else of the program exists.
#include "process_role.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = velto::app::run_command_line_role(args)) {
    // Roles end here without running static destructors: the guard's reader may
    // still be blocked on standard input.
    std::fflush(nullptr);
    std::_Exit(*status);
  }
  std::setlocale(LC_ALL, "");
  return 0;
}
