// Process entry of the velto executable: the command-line roles first, on the raw
// argument bytes, then the process logging and the single-instance hand-off, and only
// in the primary instance the application.
#include "process_role.h"
#include "startup.h"

#include "velto/common/log.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Ends the process without running static destructors: the guard's reader or the
// hand-off thread may still be running.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = velto::app::run_command_line_role(args)) end_process(*status);

  (void)velto::log::install(velto::log::filter_from_env());
  auto shell_send = velto::app::settle_instance(args);
  if (!shell_send) end_process(0);
  end_process(0);
}
