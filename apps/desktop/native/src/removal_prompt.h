#pragma once
// The data-removal prompt that package removal runs as root ("--remove-local-data"):
// asks once, in a GTK dialog under a display or on the terminal, whether to delete
// every ordinary user's Velto data, and deletes it when confirmed. Messages go to
// standard error as the bare error code.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velto::app {

struct RemovalEnvironment {
  uid_t euid = 0;
  std::optional<std::string> package_remove;   // VELTO_PACKAGE_REMOVE
  std::optional<std::string> debian_frontend;  // DEBIAN_FRONTEND
  std::optional<std::string> lang;             // LANG
  bool display = false;                        // DISPLAY or WAYLAND_DISPLAY present

  static RemovalEnvironment from_process();
};

// True when the terminal answer (a line without its newline) confirms the deletion:
// after trimming white space, exactly the one letter, in either ASCII case.
bool removal_answer_confirms(const std::string& answer, char letter);

// The whole role; returns the exit status (0: kept, deleted or not asked; 1: refused
// or failed).
int run_removal_prompt(const std::vector<std::string>& args, const RemovalEnvironment& env);

}  // namespace velto::app
