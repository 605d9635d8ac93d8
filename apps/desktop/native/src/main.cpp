// Process entry of the velto executable: the command-line roles first, on the raw
// argument bytes and the environment as given, then the text locale, the process
// logging and the single-instance hand-off, and only in the primary instance the
// application.
//
// Compiled a second time with VELTO_PAGES_BUILD into the page-test program velto_pages
// (never installed): the page-test front end with the lab page, the page-test service
// origins, and, with "--automation", a shell that WebKitWebDriver may drive.
#include "app.h"
#include "logging.h"
#include "process_role.h"
#include "startup.h"
#include "velto/tuf/client.h"
#include "velto/webview-shell/assets.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velto::frontend {
const velto::shell::AssetTable& assets();
}

namespace {

// Ends the process without running static destructors: the guard's reader or the
// hand-off thread may still be running.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The start line as the instance hand-off reads it: the page-test build's own
// "--automation" is no file-manager selection.
std::vector<std::string> instance_args(std::vector<std::string> args) {
#ifdef VELTO_PAGES_BUILD
  if (!args.empty()) args.erase(std::remove(args.begin() + 1, args.end(), "--automation"), args.end());
#endif
  return args;
}

velto::app::Automation automation_of([[maybe_unused]] const std::vector<std::string>& args) {
#ifdef VELTO_PAGES_BUILD
  if (args.size() > 1 && std::find(args.begin() + 1, args.end(), "--automation") != args.end()) {
    return velto::app::Automation::allowed;
  }
#endif
  return velto::app::Automation::refused;
}

}  // namespace

int main(int argc, char** argv) {
  // The user's locale for text, "C" for numbers so no formatting depends on it. The
  // desktop application settles a UTF-8 character type after the roles, before any of
  // its threads exists.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  // libcurl's global set-up is not thread-safe: done once here, before any thread.
  velto::tuf::global_init();
  std::vector<std::string> args(argv, argv + argc);
  auto roles = [](const std::vector<std::string>& line) { return velto::app::run_command_line_role(line); };
  end_process(velto::app::run_process(args, roles, [&args] {
    velto::init_logging();
    auto shell_send = velto::app::settle_instance(instance_args(args));
    if (!shell_send) return 0;
    return velto::app::run_desktop_application(velto::frontend::assets(), shell_send, automation_of(args));
  }));
}
